// Stream addresses (scheme://host[:port][/path]) and stream ids.
//
// The path lists stream ids joined by '-'; each is written as dotted numbers
// and packed into an unsigned 32-bit integer: a.b.c.d as a*4096 + b*256 +
// c*16 + d, a.b.c as a*4096 + b*256 + c, a number without dots whole (decimal,
// 0x hexadecimal or leading-0 octal), anything else 0.
#ifndef STREAMID_H
#define STREAMID_H

#include <stdint.h>

#define STREAMID_MAX_TEXT 512

struct url_t {
  char* scheme;  // allocated
  char* host;    // allocated
  char* path;    // allocated, from the '/' after the host on; none without one
  int32_t port;  // 0 when the address names none
};

struct URL {
  // 0, or -1 when str is malformed: no "://", an empty host, or a port that
  // is not a number in 1..65535. The caller frees the three texts (free()).
  static int parse(const char* str, url_t* url);
  // Frees the three texts and clears url.
  static void release(url_t* url);
};

struct stream_id {
  int32_t channelID;
  int32_t type;
  int32_t streamID;
  int32_t frameID;
};

struct STREAMID {
  // Number of ids stored in strmID (at most 16), or -1 when the address is
  // malformed, has no path or names no id.
  static int parseURL(const char* urlstr, uint32_t* strmID);
  static uint32_t STRtoINT(const char* str, int len);
  static int parseINT(uint32_t strmID, stream_id* sid);
  static int printINT(uint32_t strmID, char* str, int len);
  static int parseSTR(const char* str, stream_id* sid);
};

// Value of the decimal digits at the start of str (saturating at INT32_MAX),
// or -1 when str does not start with a digit.
int scanint(const char* str);

#endif
