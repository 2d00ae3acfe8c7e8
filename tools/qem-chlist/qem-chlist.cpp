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
// Exit status: 0 fetched and parsed; 1 bad arguments or settings; 2 the
// fetch failed; 3 the reply is not a "200 OK" reply; 4 the reply is not a
// channel list.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "CUpdateChannel.h"
#include "settings.h"

int main(int argc, char** argv) {
  if (argc != 2 || !argv[1][0] || argv[1][0] == '-') {
    fprintf(stderr, "usage: qem-chlist HOST[:PORT]\n");
    return 1;
  }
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
      fprintf(stderr, "qem-chlist: bad server \"%s\" (want HOST or HOST:PORT, PORT 1..65535)\n", argv[1]);
      return 1;
    }
  }

  CUpdateChannel client(host.c_str(), (unsigned short)port);
  fflush(stdout);
  const char* where = argv[1];
  switch (client.fetchResult()) {
    case CHLIST_OK:
      break;
    case CHLIST_ERR_TIMEOUT:
      fprintf(stderr, "qem-chlist: %s did not answer in time\n", where);
      return 2;
    case CHLIST_ERR_BUFFER:
      fprintf(stderr, "qem-chlist: out of memory\n");
      return 2;
    default:
      fprintf(stderr, "qem-chlist: cannot fetch the channel list from %s (connect, send or receive failed)\n",
              where);
      return 2;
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
    printf("group %u %s:", g->id, g->name.c_str());
    for (uint32_t id : g->channelIds) printf(" %u", id);
    printf("\n");
  }
  for (const auto& kv : client.channelMap) {
    const ChannelNode& ch = *kv.second;
    printf("channel %u %u %d %s | %s\n", ch.id, ch.number, (int)ch.band, ch.name.c_str(),
           ch.description.c_str());
  }
  return fflush(stdout) == 0 ? 0 : 1;
}
