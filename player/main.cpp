// The program qemplayer: main ignores SIGPIPE, takes the deployment settings
// from the environment and runs SDL_main, which starts the one application
// object and its main loop.
#include <signal.h>
#include <stdio.h>

#include "CQemplayerApp.h"
#include "Qem_LoadImage.h"
#include "settings.h"

// On Linux SDL 1.2 leaves main alone, so this is our own entry function.
int SDL_main(int argc, char** argv) {
  Qem_SetAppPath(argc > 0 ? argv[0] : nullptr);
  CQemplayerApp app;
  if (!app.Initelize()) return -1;
  CQemplayerApp::Run();
  app.UnInitlize();
  return 0;
}

int main(int argc, char** argv) {
  // A send to a connection that the other side reset must not end the player.
  signal(SIGPIPE, SIG_IGN);
  if (qem_settings_from_env(qem_settings_get()) != 0) {
    fprintf(stderr, "qemplayer: a setting from the environment was refused\n");
    return 1;
  }
  return SDL_main(argc, argv);
}
