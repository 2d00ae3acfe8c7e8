// free_port: a port on 127.0.0.1 that nothing is bound to right now, for
// tests that have to name a port before the program that binds it starts.
#ifndef QEM_TEST_FREE_PORT_H
#define QEM_TEST_FREE_PORT_H

#include <stdint.h>
#include <sys/socket.h>

// Binds a socket of the given type (SOCK_STREAM or SOCK_DGRAM) to port 0 on
// loopback, reads the port the system chose and closes the socket. Returns 0
// when no socket could be bound. Another program may take the port between
// this call and the bind that follows, so callers that can bind port 0
// themselves should do that instead.
uint16_t free_port(int type = SOCK_STREAM);

// A loopback port free for TCP and for UDP alike, for a program that binds
// both on one port (a channel's peer port, the stand-in broker). Each try
// starts from a new pick of the system; a pick whose UDP port is taken stays
// bound until the end, so that the next pick differs. 0 when 20 tries found
// none.
uint16_t free_port_both();

#endif
