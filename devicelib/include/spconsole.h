// The control console of a running channel, reached on the player port.
//
// Once a connection has sent the console key phrase, every byte it sends is
// a one-letter command, run on the channel's stream thread one byte per loop
// iteration. The answers are plain text lines ending in CR LF with fixed-width
// fields (left-aligned, padded with spaces, cut to the width). An answer is
// gathered in an output buffer and written in a few non-blocking sends; a
// client that does not read may lose output.
//
// Commands: h help, p peers, s status, b block maps, P all peers and
// candidates, v variables, k kill a peer, g ask a peer for its peer list,
// c transport report, m memory report, q quit. Other bytes are ignored.
#ifndef SPCONSOLE_H
#define SPCONSOLE_H

#include <stddef.h>
#include <stdint.h>

#include "datatype.h"

struct speer_tag;

// The confirmation text of the g command.
extern const char tipmsg[];

// Output of one answer, written to fd in a few sends.
struct sply_outbuf {
  int fd;
  size_t len;
  char buf[8192];
};
void sply_out_init(sply_outbuf* out, int fd);
void sply_out_write(sply_outbuf* out, const void* data, size_t len);
void sply_out_text(sply_outbuf* out, const char* text);
// Sends what is gathered without waiting; what cannot go out is dropped.
void sply_out_flush(sply_outbuf* out);

// Fixed-width fields.
void printIP(sply_outbuf* out, uint32_t ip);            // network order, width 15
void printPORT(sply_outbuf* out, uint16_t port);        // network order, width 6
void printINT(sply_outbuf* out, uint32_t value, int width, int base);  // base 10 "%u", else "%x"
void printINTfloat(sply_outbuf* out, uint32_t n, int width);          // thousands, one decimal
void printSTR(sply_outbuf* out, const char* text, int width);         // widths above 119 count as 120
void sply_dumphex(sply_outbuf* out, const uint8_t* bytes, int count); // two hex digits per byte

// Runs the command byte cmd[0]: its result (0; -13 for q; -17 when a k or g
// argument did not arrive).
int sply_control_cmd(splayer_tag* sply, speer_data* spdata, const char* cmd);

int sply_control_cmd_help(splayer_tag* sply, speer_data* spdata);
int sply_control_cmd_peers(splayer_tag* sply, speer_data* spdata);
int sply_control_cmd_status(splayer_tag* sply, speer_data* spdata);
int sply_control_cmd_blocks(splayer_tag* sply, speer_data* spdata);
int sply_control_cmd_all_peers(splayer_tag* sply, speer_data* spdata);
int sply_control_cmd_variables(splayer_tag* sply, speer_data* spdata);
int sply_control_cmd_kill(splayer_tag* sply, speer_data* spdata);
int sply_control_get_peerlist(splayer_tag* sply, speer_data* spdata);
int sply_control_rudp_channel_dump(splayer_tag* sply, speer_data* spdata);
int sply_control_memory_dump(splayer_tag* sply, speer_data* spdata);

// One line per connection and block map rows.
void sply_dumppeer(sply_outbuf* out, speer_tag* sio);
void sply_dumpblock_myself(sply_outbuf* out, speer_data* spdata);
void sply_dumpblock(sply_outbuf* out, speer_data* spdata, speer_tag* sio);

// Reads the argument of k or g: up to 17 bytes, a separator and sixteen hex
// digits taken in pairs. 1 with all sixteen digits there, 0 when fewer
// arrived (the missing bytes of id are 0), -17 when nothing was waiting.
int sply_read_peerid(splayer_tag* sply, uint8_t id[8]);

// Formats the outstanding request maps of one connection (or of all, with
// none) into a local buffer; outputs nothing. Returns the bytes formatted.
int sply_control_request_dump(speer_data* spdata, speer_tag* sio);
// Prepares a transport report when the channel's host exists; writes
// nothing. Returns the bytes prepared.
int PrintPeerStatus(speer_data* spdata);

#endif
