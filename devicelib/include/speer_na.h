// NAT probe and time synchronisation of the process: the link-type probe over
// the reliable UDP transport (two probe ports per NAT-probe server) with the
// address exchange over TCP as its fallback, the time samples (message 70)
// with their combination into one clock offset, and the time-sync thread that
// measures again whenever the time base asks for it.
//
// Results go into the process record handed in: linkType, ipExternal and
// ipInternal (network order), self, and slot 0's sperrno. The servers and
// their ports come from the settings record (settings.h). Every line printed
// goes to standard output.
//
// Link types: bit 0x20 UDP works, bit 0x10 only TCP works; 0x700 no NAT (the
// public address is the internal one), 0x100 the same public port on both
// probe ports, 0x200 a different one.
#ifndef SPEER_NA_H
#define SPEER_NA_H

#include <stdint.h>

#include "datatype.h"

class PSOCKET;

// Results of speer_na_init and time_sync.
enum {
  SPEER_NA_ENOPROBE = -101,   // neither probe found a NAT-probe server
  SPEER_NA_ENOTIME_UDP = -102, // no time sample, on a link where UDP works
  SPEER_NA_ENOTIME_TCP = -103, // no time sample, on a TCP-only link
};

// Codes left in slot 0's sperrno.
enum {
  SPEER_NA_ERR_UDP = -49,                    // the UDP probe failed (the TCP probe was tried)
  SPEER_NA_ERR_PROBE = SPEER_ERR_PROBE,      // both probes failed (-50)
  SPEER_NA_ERR_TIME = SPEER_ERR_FIRST_SYNC,  // the first time synchronisation failed (-51)
};

#define SPEER_LINK_UDP 0x20
#define SPEER_LINK_TCP 0x10
#define SPEER_LINK_OPEN 0x700       // public address = internal address
#define SPEER_LINK_SAME_PORT 0x100  // both probe ports saw the same public port
#define SPEER_LINK_NEW_PORT 0x200   // they saw different public ports

// A message-71 reply must hold the two addresses read from it.
#define MSG_EXCHANGE_ADDRESS_REPLY_MIN 22

// Start-up: UDP probe, else TCP probe; the local address text; the first
// time synchronisation, which also starts the time-sync thread. 0, -101,
// -102 or -103.
int speer_na_init(speer_global_data* spglb);

// The probes: 0 when a link type was found, else -1. They set linkType,
// ipExternal and ipInternal.
int speer_na_linktype_udp(speer_global_data* spglb);
int speer_na_linktype_tcp(speer_global_data* spglb);

// Offer message 71 (the address exchange) / message 70 (a time sample) on
// sock, retrying every 20 ms up to 200 times while the connection is being
// set up; gives up at once when the connection failed or closed. 0 / -1.
int speer_send_exchange_address(PSOCKET* sock, speer_global_data* spglb);
int speer_send_sync_time(PSOCKET* sock, speer_global_data* spglb);

// A synchronisation. One round asks every listed time server (by address)
// at once for one sample over TCP; the first listed server that answered
// gives two samples more, combined into its offset, and each other server
// that answered gives one offset to check it against. What is applied is
// chosen by speer_na_choose_offset against the run's reference (the local
// clock at start-up); an offset the others disagree with, and one that is
// not applied, is logged. The first call of a start-up waits for the other
// servers only as long again as the first answer took (at least 500 ms), so
// a server that never answers costs the start-up no more than that; it
// applies the offset at once, stops any time-sync thread still running and
// starts a new one, and, when a server was not heard, has the thread
// measure again (that one waits for every server). When sample 2 or 3
// fails, what came is applied and the time base is asked for a new
// measurement. 0, -102 or -103.
int time_sync(speer_global_data* spglb, bool firsttime);

// One time sample from the first time-sync server that answers; proto 6 is
// TCP, 17 the reliable UDP transport. The offset (server time minus local
// time, modulo 2^32) goes to *Tdiff. 0 / -1.
int speer_na_sync_time(speer_global_data* spglb, int proto, uint32_t* Tdiff);

// Body of the time-sync thread: once a second, a new synchronisation when
// the time base asks for one; ends when stop_time_sync asks it to.
void* time_thread(void* spglb);

// Stops the time-sync thread, if one runs, and waits until it has ended. A
// synchronisation it had under way is cut short and applies nothing. Call
// it before the process record the thread was given is cleared or freed
// (before a second start-up clears the record, and at shutdown).
void stop_time_sync();

// ---- the arithmetic, for the callers above and for tests -------------------

// Two offsets agree within this many ms, and a later synchronisation that
// no other server backs may move the clock by at most this much: the drift
// at which a channel deems its own clock wrong (tmTimeDriftMax).
#define SPEER_NA_TIME_BOUND 5000u
// Distance of two offsets modulo 2^32, in ms.
uint32_t speer_na_offset_distance(uint32_t a, uint32_t b);
// Which offset to apply: offsets[0] is the combined samples of the first
// listed server that answered, the others one sample from each other server
// that answered. The offset that the most offsets agree with (within the
// bound) is chosen; between offsets with as many behind them, the one
// nearest `ref` (on a tie of distance, the earlier one). The choice goes to
// *out and the number of offsets that agree with it to *backing. With
// `bounded` (every synchronisation but the first of a start-up), a choice
// that no second offset backs may not lie more than the bound from `ref`:
// 0 then (nothing may be applied), else 1.
int speer_na_choose_offset(const uint32_t* offsets, int n, uint32_t ref, bool bounded, uint32_t* out,
                           int* backing);

// Sets the reference that a later synchronisation which no second server
// backs is held to: the clock's offset where a channel's run starts
// (spchannel_schedule_sc_init), or the offset that two servers agreed on.
void speer_na_time_reference(speer_global_data* spglb, uint32_t offset);

// Offset of one sample: T2/2 + T3/2 - T1/2 - T4/2, each term halved on its
// own, modulo 2^32.
uint32_t speer_na_sample_offset(uint32_t T1, uint32_t T2, uint32_t T3, uint32_t T4);
// The least of n samples compared modulo 2^32, plus the mean of the
// distances above it (summed in 64 bits). n >= 1.
uint32_t speer_na_combine(const uint32_t* samples, int n);
// Link type of a UDP probe of one server: okA / okB say which probe port
// answered; the addresses and ports are those the answering ports saw (port
// values compared as given). 0 when neither answered.
uint32_t speer_na_udp_linktype(int okA, int okB, uint32_t ipExternal, uint32_t ipInternal,
                               uint16_t portA, uint16_t portB);
// Link type of a TCP probe reply.
uint32_t speer_na_tcp_linktype(uint32_t ipExternal, uint32_t ipInternal);
// 1 when a NAT-probe server at `server` may name ip as this host's own
// address (both network order), else 0: never an address of the zero
// network, a multicast, reserved or broadcast one (224.0.0.0 and above), nor
// a loopback one unless the server itself is on loopback. A reply that names
// another counts as no reply.
int speer_na_own_address_ok(uint32_t ip, uint32_t server);

#endif
