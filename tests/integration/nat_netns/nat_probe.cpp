// Runs the start-up probe and the first time synchronisation once, as the
// channel control start-up does, and prints what they found:
//
//   nat_probe SELF
//   result=R linkType=HEX ipExternal=ADDR ipInternal=ADDR
//
// The servers come from the environment (QEM_NAT_SERVERS, QEM_TIME_SERVERS
// and the port variables of settings.h). Exits 0 when the probe succeeded.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>

#include "settings.h"
#include "speer_na.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: nat_probe SELF\n");
    return 2;
  }
  if (qem_settings_from_env(qem_settings_get()) < 0) return 2;
  speer_global_data* g = (speer_global_data*)calloc(1, sizeof *g);
  if (!g) return 2;
  g->self = argv[1];
  int r = speer_na_init(g);
  stop_time_sync();
  char ext[INET_ADDRSTRLEN], in[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &g->ipExternal, ext, sizeof ext);
  inet_ntop(AF_INET, &g->ipInternal, in, sizeof in);
  printf("result=%d linkType=%x ipExternal=%s ipInternal=%s\n", r, g->linkType, ext, in);
  free(g);
  return r == 0 ? 0 : 1;
}
