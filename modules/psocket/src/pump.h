// The socket layer's way of moving a transport host along.
#pragma once

#include "phost.h"

// Every call into the transport goes through this, so that a lock-checking
// build can assert that the host's mutex is held by the caller.
#define PS_CALL(ph, call) ((ph)->assert_held(#call), (call))

// One zero-time-out service of the host with its lock held. It always does
// the network I/O (a packet that nobody takes cannot stop the host) and
// takes and discards packets on channels other than 1, which nothing reads.
void psocket_pump(PHOST* ph, RudpHost* host);

// Sends what was just queued (the send step of the host), with its lock
// held; what has arrived is read by the next pump, which the readiness
// tests of every turn make.
void psocket_push(PHOST* ph, RudpHost* host);

// Services the host for up to `ms` milliseconds with its lock held; returns
// early when the host hands back an event other than a packet on a channel
// nobody reads (those are discarded and the wait goes on).
void psocket_host_wait(PHOST* ph, RudpHost* host, uint32_t ms);
