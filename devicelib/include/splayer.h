// The player port: the local TCP port on which a channel run hands its
// stream to a media player, and on which the control console is reached.
//
// Every connection on the port, the listener included, is a splayer_tag with
// a state function (hook). The channel loop opens the listener with
// sply_listen, calls its hook once per iteration with the loop's read set,
// then runs speer_play, which calls the hook of every accepted connection
// once. Accepted connections live in the slot's players list (by pointer);
// the list owns them and whoever takes one out closes it with sply_close.
//
// A new connection is classified by its first bytes: a play request (first
// byte g or G, the path from byte 4 to the next space) for the slot's play
// path gets "HTTP/1.0 200 OK\r\n\r\n", the stream header and then whole
// packets (spframe.h); the whole console key phrase of the settings record
// opens the console (spconsole.h). Every socket is non-blocking, every poll
// has a zero time-out and every write is MSG_DONTWAIT | MSG_NOSIGNAL, so no
// client can hold up the channel loop or end the process.
//
// Everything runs on the channel's stream thread.
#ifndef SPLAYER_H
#define SPLAYER_H

#include <stddef.h>
#include <stdint.h>
#include <sys/select.h>

#include "datatype.h"

// Address the player-port listener binds: the player opens localhost, and
// the port (stream and console) is for local clients only. sply_listen takes
// the "all local addresses" form as this one.
#define SPLY_LISTEN_HOST "127.0.0.1"
// Accepted connections held at most at once. At the cap a new connection
// takes the place of the one idle longest, when one has been idle at least
// SPLY_EVICT_IDLE; else the new one is closed.
#define SPLY_MAX_PLAYERS 16
#define SPLY_EVICT_IDLE 2000u
// A connection that has sent no request this long after its accept is closed.
#define SPLY_REQUEST_TIMEOUT 10000u
// A play connection keeps up when, over each SPLY_PROGRESS_PERIOD, its
// client took at least half of what the stream brings in that time (by the
// header's rate, but never more than SPLY_KEEP_UP_CAP bytes a second, so a
// header that overstates its rate cannot make a true reader look idle), or
// took everything it was sent. One that does not keep up (a paused player,
// or one that reads a trickle) counts as idle since it last kept up: it is
// never closed for that while the port has room, only made to give way at
// the cap. A console that sent no command for SPLY_CONSOLE_IDLE_TIMEOUT is
// closed.
#define SPLY_PROGRESS_PERIOD 1000u
#define SPLY_KEEP_UP_CAP 4096u
#define SPLY_CONSOLE_IDLE_TIMEOUT 120000u
// Client bytes drained at most per call of the play state.
#define SPLY_DRAIN_MAX 65536
// Listen backlog.
#define SPLY_BACKLOG 10

// The reply that precedes the stream header.
#define SPLY_STATUS_LINE "HTTP/1.0 200 OK\r\n\r\n"
#define SPLY_STATUS_LINE_LEN 19

// Results of the player port.
#define SPLY_EPARTIAL (-10)   // part of the reply sent; continued in the next iteration
#define SPLY_EQUIT (-13)      // the console's quit command
#define SPLY_ENOTNOW (-16)    // not writable now (or no header yet); nothing sent
#define SPLY_ESOCK (-17)      // socket error, end of stream, refused request, time-out
#define SPLY_ERESTART (-32)   // the stream header changed under the connection

// Opens the listening socket on host (dotted IPv4; "0.0.0.0" binds
// SPLY_LISTEN_HOST) and port (network order): address reuse, bind, listen.
// None when one of them fails.
splayer_tag* sply_listen(const char* host, uint16_t port);
// A zeroed record for a socket, made non-blocking; with a slot, packetSize
// from the slot's ASF header (0 without one). None when memory runs out.
splayer_tag* sply_new(int sockfd, speer_data* spdata);
// Closes the socket and frees the record.
void sply_close(splayer_tag* sply);
// Sets dStart and dEnd to -1: the sender seeks the next packet boundary.
void seek_restart(splayer_tag* sply);

// State functions (record, slot as speer_data*, read set).
int hook_sply_listen(splayer_tag* sply, void* spdata, fd_set* rset);
int hook_sply_dispatch(splayer_tag* sply, void* spdata, fd_set* rset);
int hook_sply_play(splayer_tag* sply, void* spdata, fd_set* rset);
int hook_sply_control(splayer_tag* sply, void* spdata, fd_set* rset);

// One attempt at the status line and the header, sent as one sequence with
// one offset (dStart): 0 complete, -10 partial, -16 not writable or no header
// yet, -17 error, -32 the header changed after part of it went out.
int sply_send_header(splayer_tag* sply, speer_data* spdata);

// Connections that are playing: the header went out and packets flow.
int sply_count_playing(const speer_data* spdata);

// Runs every accepted connection once, closing and removing those whose
// state function returns a negative result. 0.
int speer_play(speer_data* spdata);

// Writes bytes without waiting and without SIGPIPE: the count written, 0
// when it would block, -1 on an error.
int sply_write(int fd, const void* buf, size_t len);
// Copies text into out (cap bytes, always terminated) with bytes outside
// printable ASCII, and the backslash, written as \xNN.
void sply_escape(const char* text, char* out, size_t cap);

#endif
