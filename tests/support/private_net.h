// private_net: moves the calling test process into a network namespace of
// its own with loopback up, so a test that binds the system's fixed ports
// cannot meet a socket another test happens to have on one of them.
#ifndef QEM_TEST_PRIVATE_NET_H
#define QEM_TEST_PRIVATE_NET_H

// Call first in the test, before any thread or child is started (both keep
// the namespace they were started in). Returns false where the process may
// not make namespaces (not root); the test then shares the machine's ports.
bool private_net();

#endif
