#include "settings.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Copies src into a field of size cap; refuses (returns false) when it does
// not fit, or when exact is non-zero and the length differs from it.
bool setField(char* dst, size_t cap, const char* src, size_t exact = 0, size_t minLen = 0) {
  size_t n = strlen(src);
  if (n >= cap || (exact && n != exact) || n < minLen) return false;
  memcpy(dst, src, n + 1);
  return true;
}

bool setList(char (*list)[QEM_HOST_LEN], const char* src) {
  char tmp[QEM_SERVER_LIST_LEN][QEM_HOST_LEN];
  memset(tmp, 0, sizeof tmp);
  int count = 0;
  const char* p = src;
  while (*p) {
    const char* end = strchr(p, ',');
    size_t n = end ? (size_t)(end - p) : strlen(p);
    if (count >= QEM_SERVER_LIST_LEN || n >= QEM_HOST_LEN) return false;
    memcpy(tmp[count], p, n);
    ++count;
    if (!end) break;
    p = end + 1;
  }
  memcpy(list, tmp, sizeof tmp);
  return true;
}

void refuse(const char* name, int* rc) {
  fprintf(stderr, "settings: %s refused (too long or malformed)\n", name);
  *rc = -1;
}

}  // namespace

void qem_settings_defaults(qem_settings* s) {
  memset(s, 0, sizeof *s);
  static const char* const servers[QEM_SERVER_LIST_LEN] = {
      "localhost", "localhost", "localhost", "127.0.0.1", "127.0.0.1", "127.0.0.1"};
  for (int i = 0; i < QEM_SERVER_LIST_LEN; ++i) {
    setField(s->natServers[i], QEM_HOST_LEN, servers[i]);
    setField(s->timeServers[i], QEM_HOST_LEN, servers[i]);
  }
  setField(s->serverIdent, sizeof s->serverIdent, "QEMPLAYR");
  setField(s->sessKey, sizeof s->sessKey, "QEMSESS1");
  setField(s->connectKey, sizeof s->connectKey, "QEMPLAYER-CONN01");
  setField(s->playportkey, sizeof s->playportkey, "open the console, said the viewer to the calm box.");
  setField(s->localTarget, sizeof s->localTarget, "198.51.100.1");
  s->localTargetPort = 30629;
  s->natUdpPortA = 3951;
  s->natUdpPortB = 3952;
  s->natTcpPort = 3950;
  s->timePort = 3950;
  setField(s->brokerHost, sizeof s->brokerHost, "127.0.0.1");
  setField(s->chlistHost, sizeof s->chlistHost, "127.0.0.1");
  s->chlistPort = 80;
  setField(s->chlistUserId, sizeof s->chlistUserId, "aa");
  setField(s->chlistUserName, sizeof s->chlistUserName, "xq");
  setField(s->chlistPassword, sizeof s->chlistPassword, "xq");
}

qem_settings* qem_settings_get() {
  // Set up on the first call, once even when two threads arrive together.
  static qem_settings* const record = [] {
    static qem_settings r;
    qem_settings_defaults(&r);
    return &r;
  }();
  return record;
}

int qem_settings_from_env(qem_settings* s) {
  int rc = 0;
  const char* v;
  struct Text {
    const char* name;
    char* field;
    size_t cap;
    size_t exact;
    size_t minLen;
  } texts[] = {
      {"QEM_SERVER_IDENT", s->serverIdent, sizeof s->serverIdent, 8, 0},
      {"QEM_SESS_KEY", s->sessKey, sizeof s->sessKey, 8, 0},
      {"QEM_CONNECT_KEY", s->connectKey, sizeof s->connectKey, 16, 0},
      {"QEM_PLAYPORT_KEY", s->playportkey, sizeof s->playportkey, 0, 4},
      {"QEM_LOCAL_TARGET", s->localTarget, sizeof s->localTarget, 0, 1},
      {"QEM_BROKER_HOST", s->brokerHost, sizeof s->brokerHost, 0, 1},
      {"QEM_CHLIST_HOST", s->chlistHost, sizeof s->chlistHost, 0, 1},
      {"QEM_CHLIST_USERID", s->chlistUserId, sizeof s->chlistUserId, 0, 0},
      {"QEM_CHLIST_USER", s->chlistUserName, sizeof s->chlistUserName, 0, 0},
      {"QEM_CHLIST_PASSWORD", s->chlistPassword, sizeof s->chlistPassword, 0, 0},
  };
  for (const Text& t : texts) {
    if ((v = getenv(t.name)) && !setField(t.field, t.cap, v, t.exact, t.minLen)) refuse(t.name, &rc);
  }
  if ((v = getenv("QEM_NAT_SERVERS")) && !setList(s->natServers, v)) refuse("QEM_NAT_SERVERS", &rc);
  if ((v = getenv("QEM_TIME_SERVERS")) && !setList(s->timeServers, v)) refuse("QEM_TIME_SERVERS", &rc);
  struct Port {
    const char* name;
    uint16_t* field;
  } ports[] = {
      {"QEM_CHLIST_PORT", &s->chlistPort},       {"QEM_NAT_UDP_PORT_A", &s->natUdpPortA},
      {"QEM_NAT_UDP_PORT_B", &s->natUdpPortB},   {"QEM_NAT_TCP_PORT", &s->natTcpPort},
      {"QEM_TIME_PORT", &s->timePort},           {"QEM_LOCAL_TARGET_PORT", &s->localTargetPort},
  };
  for (const Port& p : ports) {
    if (!(v = getenv(p.name))) continue;
    char* end = nullptr;
    unsigned long port = strtoul(v, &end, 10);
    if (!*v || *end || port < 1 || port > 65535)
      refuse(p.name, &rc);
    else
      *p.field = (uint16_t)port;
  }
  return rc;
}
