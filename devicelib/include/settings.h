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

#include <stdint.h>

#define QEM_SERVER_LIST_LEN 6   // three host names, then three dotted-decimal addresses
#define QEM_HOST_LEN 256

struct qem_settings {
  // NAT-probe and time-sync servers, tried in order; an empty entry is skipped.
  char natServers[QEM_SERVER_LIST_LEN][QEM_HOST_LEN];
  char timeServers[QEM_SERVER_LIST_LEN][QEM_HOST_LEN];
  // Their ports: the NAT probe's two reliable-UDP ports and its TCP port
  // (message 71), and the time-sync TCP port (message 70).
  uint16_t natUdpPortA;
  uint16_t natUdpPortB;
  uint16_t natTcpPort;
  uint16_t timePort;

  // Fixed 8-character identifier of the client software, carried in place of
  // the peer id in the two messages to the NAT-probe and time-sync servers.
  char serverIdent[9];
  // Fixed 8-character session key set at login and sent to the broker.
  char sessKey[9];
  // Fixed 16-character key that ends MSG_CONNECT and MSG_GET_STREAM_HEADER.
  char connectKey[17];
  // Key phrase of the player port's console (at least four characters).
  char playportkey[128];

  // Routable public IPv4 address that the local-address query "connects" a
  // datagram socket to (nothing is sent to it).
  char localTarget[64];
  uint16_t localTargetPort;

  // Broker named in the stream addresses the player builds.
  char brokerHost[QEM_HOST_LEN];

  // Channel-list server and the fixed login of its request document.
  char chlistHost[QEM_HOST_LEN];
  uint16_t chlistPort;
  char chlistUserId[64];
  char chlistUserName[64];
  char chlistPassword[64];
};

// The process-wide record; holds the defaults until someone changes it.
qem_settings* qem_settings_get();

// Writes the built-in defaults into s.
void qem_settings_defaults(qem_settings* s);

// Applies the environment variables below to s. A value that is too long or
// malformed is refused: the variable's name (never its value) is written to
// standard error and -1 is returned; the field keeps its old value. 0 when all
// present variables were taken.
//
//   QEM_NAT_SERVERS, QEM_TIME_SERVERS   comma-separated, up to six entries
//   QEM_SERVER_IDENT (8 chars), QEM_SESS_KEY (8 chars), QEM_CONNECT_KEY (16 chars)
//   QEM_NAT_UDP_PORT_A, QEM_NAT_UDP_PORT_B, QEM_NAT_TCP_PORT, QEM_TIME_PORT (1..65535)
//   QEM_PLAYPORT_KEY (4..127 chars), QEM_LOCAL_TARGET, QEM_LOCAL_TARGET_PORT (1..65535)
//   QEM_BROKER_HOST, QEM_CHLIST_HOST, QEM_CHLIST_PORT (1..65535)
//   QEM_CHLIST_USERID, QEM_CHLIST_USER, QEM_CHLIST_PASSWORD
int qem_settings_from_env(qem_settings* s);

#endif
