// The state functions of a channel's short links to the broker: the join
// link (announces the channel, fetches candidate peers), the report link
// (delivers the channel's peer information) and the quit link (announces the
// end of the run), and the originator's join link, which nothing in this
// system installs.
//
// All have the state-function signature of speer_peer.h with data the
// channel slot. Each call ends by running the link's send pump, so a request
// that had to wait in the send queue goes out on a later call.
#ifndef SPEER_BROKER_H
#define SPEER_BROKER_H

#include <sys/select.h>

#include "datatype.h"

struct speer_tag;

// How long the report and quit links wait for the broker's answer after
// their request went out (ms), however often they are polled: a far broker
// answers after the loop has turned many times. Below the 4.5 s after which
// a channel without peers asks the broker again, which would close the link.
#define SPEER_BROKER_ANSWER_MS 4000u

// Join link. SPEER_FM_START connect under way, SPEER_FM_REQUESTED request
// sent. 0 to go on; -13 the peers list arrived (done); -31 the broker ended
// the stream; -30 refused; -19 an unexpected message; -17 the connect
// failed; -9, -13, -14 from the read; a send's negative code.
int hook_broker_connect(speer_tag* sio, void* data, fd_set* prfds);
// SPEER_FM_START of the join links: completes the connect and sends the
// request (MSG_START_STREAM on the run's first link, else
// MSG_GET_STREAM_PEERSLIST).
int FM_broker_connect_0(speer_tag* sio, speer_data* spdata);
// Report link: SPEER_FM_START connect under way, SPEER_FM_REPORTED report
// sent. 0; -13 answered or given up (done); -31 the broker ended the stream;
// -17; -9, -13, -14.
int hook_broker_put_peer_info(speer_tag* sio, void* data, fd_set* prfds);
// A report the broker answered with a MSG_DENY of reason 0x00010103 (it
// does not know the sender) clears the slot's startStream: the channel
// joins again. Any other answer ends the link and nothing more.
// 1 when sio, a link that has just ended, was a report link and the channel
// is not joined (the broker refused the report, or no join went out yet):
// the caller opens a join link now, which sends MSG_START_STREAM.
int speer_broker_wants_join(const speer_tag* sio, const speer_data* spdata);
// Quit link: SPEER_FM_START, SPEER_FM_REPORTED as the report link; any
// answer ends it with -13.
int hook_broker_send_quit(speer_tag* sio, void* data, fd_set* prfds);
// The originator's join link: -13 on MSG_ACCEPT, -30 on MSG_DENY, -19 on
// anything else.
int hook_sobroker_connect(speer_tag* sio, void* data, fd_set* prfds);

#endif
