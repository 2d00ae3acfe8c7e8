// qem-chlist: fetches the channel list from a channel-list server the way the
// player does and prints it.
//
//   qem-chlist HOST[:PORT]
//
// One line per group, "group ID NAME: ID ID ...", then one per channel,
// "channel ID NUMBER BAND NAME | DESCRIPTION". PORT defaults to the
// channel-list port of the settings; the login of the request document comes
// from the settings and their environment overrides (QEM_CHLIST_USERID,
// QEM_CHLIST_USER, QEM_CHLIST_PASSWORD).
//
// Names and descriptions come from the server, so they are printed with
// control characters escaped ("\n", "\x1b", ...; a backslash as "\\"): no
// text of theirs can move the terminal or start an output line of its own.
// Standard output carries only the list; the client's diagnostic lines
// ("parse error", "exception:...") and every error go to standard error.
//
// Exit status: 0 fetched and parsed; 1 a refused setting; 2 bad arguments;
// 3 the reply is not a "200 OK" reply; 4 the reply is not a channel list; 5
// the fetch failed.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "CUpdateChannel.h"
#include "qem_tool.h"
#include "settings.h"

namespace {

const char kUsage[] =
    "usage: qem-chlist HOST[:PORT]\n"
    "  fetches the channel list from the channel-list server HOST as the player does and prints it:\n"
    "  a line \"group ID NAME: ID ID ...\" a group, then \"channel ID NUMBER BAND NAME | DESCRIPTION\" a channel\n"
    "  PORT   the server's port (default the settings' channel-list port, QEM_CHLIST_PORT)\n"
    "  the request's login comes from QEM_CHLIST_USERID, QEM_CHLIST_USER and QEM_CHLIST_PASSWORD\n"
    "  -h, --help  this text\n"
    "  exit status: 0 listed, 1 a refused setting, 2 bad arguments, 3 not a \"200 OK\" reply,\n"
    "  4 not a channel list, 5 the fetch failed\n";

}  // namespace

int main(int argc, char** argv) {
  if (qem_tool_help(argc, argv, kUsage)) return 0;
  if (argc < 2) return qem_tool_bad("qem-chlist", "no server given", nullptr);
  if (argc > 2) return qem_tool_bad("qem-chlist", "unexpected argument", argv[2]);
  if (!argv[1][0] || argv[1][0] == '-') return qem_tool_bad("qem-chlist", "bad server", argv[1]);
  qem_settings* settings = qem_settings_get();
  if (qem_settings_from_env(settings) != 0) {
    fprintf(stderr, "qem-chlist: a setting from the environment was refused\n");
    return 1;
  }

  std::string host = argv[1];
  unsigned long port = settings->chlistPort;
  size_t colon = host.rfind(':');
  if (colon != std::string::npos) {
    std::string p = host.substr(colon + 1);
    char* end = nullptr;
    port = strtoul(p.c_str(), &end, 10);
    host.erase(colon);
    if (p.empty() || *end || port == 0 || port > 65535 || host.empty()) {
      return qem_tool_bad("qem-chlist", "bad server (want HOST or HOST:PORT, PORT 1..65535)", argv[1]);
    }
  }

  // The client writes its diagnostic lines to standard output while it
  // fetches and parses; they go to standard error here, so that standard
  // output holds the list alone.
  fflush(stdout);
  int out = dup(STDOUT_FILENO);
  if (out < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    fprintf(stderr, "qem-chlist: cannot redirect standard output: %s\n", strerror(errno));
    return 1;
  }
  CUpdateChannel client(host.c_str(), (unsigned short)port);
  fflush(stdout);
  if (dup2(out, STDOUT_FILENO) < 0) {
    fprintf(stderr, "qem-chlist: cannot restore standard output: %s\n", strerror(errno));
    return 1;
  }
  close(out);
  const char* where = argv[1];
  switch (client.fetchResult()) {
    case CHLIST_OK:
      break;
    case CHLIST_ERR_TIMEOUT:
      fprintf(stderr, "qem-chlist: %s did not answer in time\n", where);
      return 5;
    case CHLIST_ERR_BUFFER:
      fprintf(stderr, "qem-chlist: out of memory\n");
      return 5;
    default:
      fprintf(stderr, "qem-chlist: cannot fetch the channel list from %s (connect, send or receive failed)\n",
              where);
      return 5;
  }
  switch (client.replyStatus()) {
    case CUpdateChannel::REPLY_PARSED:
      break;
    case CUpdateChannel::REPLY_PARSE_ERROR:
      fprintf(stderr, "qem-chlist: the reply from %s is not a channel list\n", where);
      return 4;
    default:
      fprintf(stderr, "qem-chlist: the reply from %s is not a \"200 OK\" HTTP reply\n", where);
      return 3;
  }

  for (const auto& g : client.groupList) {
    printf("group %u %s:", g->id, ChannelListPrintable(g->name).c_str());
    for (uint32_t id : g->channelIds) printf(" %u", id);
    printf("\n");
  }
  for (const auto& kv : client.channelMap) {
    const ChannelNode& ch = *kv.second;
    printf("channel %u %u %d %s | %s\n", ch.id, ch.number, (int)ch.band, ChannelListPrintable(ch.name).c_str(),
           ChannelListPrintable(ch.description).c_str());
  }
  return fflush(stdout) == 0 ? 0 : 1;
}
