// Deployment settings of the process: server names and addresses, the fixed
// identifiers and keys carried in messages, the console key phrase of the
// player port, and the host names of the channel-list server and the broker.
//
// One record holds them all. It starts with built-in defaults (loopback
// servers, so that everything runs on one machine with the stand-ins), is
// filled by the caller before the core starts, and can be overridden from the
// environment by programs (qem_settings_from_env). Nothing in it is ever
// printed: several fields are secrets.
#ifndef QEM_SETTINGS_H
#define QEM_SETTINGS_H

#include <stddef.h>
#include <stdint.h>

#define QEM_SERVER_LIST_LEN 6   // three host names, then three dotted-decimal addresses
#define QEM_HOST_LEN 256

// The settings, one line each: kind, size, field, environment variable,
// secret (1: its value is never shown, not even its default in the lists),
// built-in default and meaning. This one table declares qem_settings, writes
// the defaults (each parsed as its variable would be), takes the environment
// overrides and is the list in devicelib/README.md (a test compares the two).
//
// Kinds (a value that does not fit its kind is refused):
//   HOSTS  up to QEM_SERVER_LIST_LEN host names or addresses, comma-separated,
//          of fewer than size characters each; an empty entry is skipped
//   HOST   a host name or dotted address, 1 to size-1 characters
//   FIXED  exactly size-1 characters
//   PHRASE 4 to size-1 characters
//   TEXT   0 to size-1 characters
//   PORT   a port number 1..65535 (size unused)
#define QEM_SETTINGS(X)                                                                              \
  X(HOSTS, QEM_HOST_LEN, natServers, "QEM_NAT_SERVERS", 0,                                           \
    "localhost,localhost,localhost,127.0.0.1,127.0.0.1,127.0.0.1", "NAT-probe servers, tried in order") \
  X(HOSTS, QEM_HOST_LEN, timeServers, "QEM_TIME_SERVERS", 0,                                         \
    "localhost,localhost,localhost,127.0.0.1,127.0.0.1,127.0.0.1", "time-sync servers, tried in order") \
  X(PORT, 0, natUdpPortA, "QEM_NAT_UDP_PORT_A", 0, "3951", "first reliable-UDP port of the NAT probe") \
  X(PORT, 0, natUdpPortB, "QEM_NAT_UDP_PORT_B", 0, "3952", "second reliable-UDP port of the NAT probe") \
  X(PORT, 0, natTcpPort, "QEM_NAT_TCP_PORT", 0, "3950", "TCP port of the NAT probe's address exchange (message 71)") \
  X(PORT, 0, timePort, "QEM_TIME_PORT", 0, "3950", "TCP port of the time synchronisation (message 70)") \
  X(FIXED, 9, serverIdent, "QEM_SERVER_IDENT", 0, "QEMPLAYR",                                        \
    "identifier of the client software, in place of the peer id in messages 70 and 71")             \
  X(FIXED, 9, sessKey, "QEM_SESS_KEY", 1, "QEMSESS1", "session key set at login and sent to the broker") \
  X(FIXED, 17, connectKey, "QEM_CONNECT_KEY", 1, "QEMPLAYER-CONN01",                                 \
    "key that ends MSG_CONNECT and MSG_GET_STREAM_HEADER")                                           \
  X(PHRASE, 128, playportkey, "QEM_PLAYPORT_KEY", 1, "open the console, said the viewer to the calm box.", \
    "key phrase of the player port's console")                                                       \
  X(HOST, 64, localTarget, "QEM_LOCAL_TARGET", 0, "198.51.100.1",                                    \
    "routable address the local-address query aims a datagram socket at (nothing is sent)")         \
  X(PORT, 0, localTargetPort, "QEM_LOCAL_TARGET_PORT", 0, "30629", "port of that query")            \
  X(HOST, QEM_HOST_LEN, brokerHost, "QEM_BROKER_HOST", 0, "127.0.0.1",                               \
    "broker named in the stream addresses the player builds")                                       \
  X(HOST, QEM_HOST_LEN, chlistHost, "QEM_CHLIST_HOST", 0, "127.0.0.1", "channel-list server")       \
  X(PORT, 0, chlistPort, "QEM_CHLIST_PORT", 0, "80", "channel-list server's HTTP port")             \
  X(TEXT, 64, chlistUserId, "QEM_CHLIST_USERID", 0, "aa", "user id in the channel-list request")    \
  X(TEXT, 64, chlistUserName, "QEM_CHLIST_USER", 0, "xq", "user name in the channel-list request")  \
  X(TEXT, 64, chlistPassword, "QEM_CHLIST_PASSWORD", 1, "xq", "password in the channel-list request") \
  X(TEXT, 64, loginPassword, "QEM_LOGIN_PASSWORD", 1, "zuql", "login password the player hands the core at start-up")

#define QEM_SETTING_DECL_HOSTS(field, size) char field[QEM_SERVER_LIST_LEN][size];
#define QEM_SETTING_DECL_HOST(field, size) char field[size];
#define QEM_SETTING_DECL_FIXED(field, size) char field[size];
#define QEM_SETTING_DECL_PHRASE(field, size) char field[size];
#define QEM_SETTING_DECL_TEXT(field, size) char field[size];
#define QEM_SETTING_DECL_PORT(field, size) uint16_t field;

struct qem_settings {
#define QEM_SETTING_DECL(kind, size, field, env, secret, def, meaning) QEM_SETTING_DECL_##kind(field, size)
  QEM_SETTINGS(QEM_SETTING_DECL)
#undef QEM_SETTING_DECL
};

enum qem_setting_kind {
  QEM_SETTING_HOSTS,
  QEM_SETTING_HOST,
  QEM_SETTING_FIXED,
  QEM_SETTING_PHRASE,
  QEM_SETTING_TEXT,
  QEM_SETTING_PORT,
};

// One row of the table above.
struct qem_setting_info {
  qem_setting_kind kind;
  size_t size;    // bytes of a text field (of one entry of a HOSTS list)
  size_t offset;  // of the field in qem_settings
  const char* field;
  const char* env;
  int secret;
  const char* def;
  const char* meaning;
};

// The table's rows in field order; *count gets their number.
const qem_setting_info* qem_settings_table(int* count);

// The process-wide record; holds the defaults until someone changes it.
qem_settings* qem_settings_get();

// Writes the built-in defaults into s.
void qem_settings_defaults(qem_settings* s);

// Applies the environment variables of the table to s. A value that does not
// fit its kind is refused: the variable's name (never its value) is written
// to standard error and -1 is returned; the field keeps its old value. 0 when
// all present variables were taken.
int qem_settings_from_env(qem_settings* s);

#endif
