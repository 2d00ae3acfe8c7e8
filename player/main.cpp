// The program qemplayer: main ignores SIGPIPE, takes the deployment settings
// from the environment, points the core's diagnostic lines at the log file
// (QEM_LOG) and runs SDL_main, which starts the one application object and
// its main loop.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "CQemplayerApp.h"
#include "Qem_LoadImage.h"
#include "settings.h"
#include "splog.h"

// On Linux SDL 1.2 leaves main alone, so this is our own entry function.
int SDL_main(int argc, char** argv) {
  Qem_SetAppPath(argc > 0 ? argv[0] : nullptr);
  CQemplayerApp app;
  if (!app.Initelize()) return 1;
  CQemplayerApp::Run();
  app.UnInitlize();
  return 0;
}

static const char kUsage[] =
    "usage: qemplayer\n"
    "  the player: the channel list, a double click on a channel plays it; a double click in the video\n"
    "  area gives full screen, Escape the window again\n"
    "  it takes no arguments; its deployment settings (the channel-list server, the broker, the NAT and\n"
    "  time servers, their ports) come from the QEM_* environment variables that README.md lists\n"
    "  -h, --help  this text\n";

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      fputs(kUsage, stdout);
      return 0;
    }
  }
  if (argc > 1) {
    fprintf(stderr, "qemplayer: unexpected argument: \"%s\"\nqemplayer --help prints the usage\n", argv[1]);
    return 2;
  }
  // A send to a connection that the other side reset must not end the player.
  signal(SIGPIPE, SIG_IGN);
  // The core's lines are many a second while a channel runs; they go to the
  // log, opened before anything is read, and the terminal keeps the player's
  // own lines and warnings. The log's path is said once.
  char where[512];
  if (sp_log_open(getenv("QEM_LOG"), "qemplayer", where, sizeof where) != 0)
    fprintf(stderr, "qemplayer: cannot open the log %s; the core's lines go to standard error\n", where);
  else if (strcmp(where, "-") == 0)
    fprintf(stderr, "qemplayer: the core's lines go to standard error\n");
  else
    fprintf(stderr, "qemplayer: the core's lines are in %s\n", where);
  if (qem_settings_from_env(qem_settings_get()) != 0) {
    fprintf(stderr, "qemplayer: a setting from the environment was refused\n");
    return 1;
  }
  return SDL_main(argc, argv);
}
