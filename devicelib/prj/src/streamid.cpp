// Stream addresses and stream ids: "dora://host:port/a.b.c.d-..." into its
// parts and the packed ids the channel runs. stream_address_parse is the one
// reader of a stream address; everything else takes its record.

#include "streamid.h"

#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "datatype.h"
#include "spchannel.h"
#include "splog.h"

int scanint(const char* str) {
  if (!str || !isdigit((unsigned char)*str)) return -1;
  int64_t v = 0;
  for (; isdigit((unsigned char)*str); ++str) {
    v = v * 10 + (*str - '0');
    if (v > INT32_MAX) v = INT32_MAX;
  }
  return (int)v;
}

static char* copy_text(const char* s, size_t n) {
  char* p = (char*)malloc(n + 1);
  if (!p) return nullptr;
  memcpy(p, s, n);
  p[n] = 0;
  return p;
}

void URL::release(url_t* url) {
  free(url->scheme);
  free(url->host);
  free(url->path);
  memset(url, 0, sizeof *url);
}

int URL::parse(const char* str, url_t* url) {
  memset(url, 0, sizeof *url);
  if (!str) return -1;
  const char* colon = strchr(str, ':');
  if (!colon || strncmp(colon + 1, "//", 2) != 0) return -1;
  const char* host = colon + 3;
  // The host ends at the first ':' or '/'.
  size_t hostLen = strcspn(host, ":/");
  if (hostLen == 0) return -1;
  const char* after = host + hostLen;
  if (*after == ':') {
    int port = scanint(after + 1);
    if (port < 1 || port > 65535) return -1;
    url->port = port;
  }
  const char* slash = strchr(after, '/');
  url->scheme = copy_text(str, (size_t)(colon - str));
  url->host = copy_text(host, hostLen);
  if (slash) url->path = copy_text(slash, strlen(slash));
  if (!url->scheme || !url->host || (slash && !url->path)) {
    URL::release(url);
    return -1;
  }
  return 0;
}

// A dotted part: a signed decimal number after optional blanks, saturating;
// no digits give 0. The result is taken modulo 2^32.
static uint32_t part_value(const char* s) {
  long v = strtol(s, nullptr, 10);
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  return (uint32_t)(int32_t)v;
}

uint32_t STREAMID::STRtoINT(const char* str, int len) {
  if (!str || len < 0 || len > STREAMID_MAX_TEXT) return 0;
  char text[STREAMID_MAX_TEXT + 1];
  memcpy(text, str, (size_t)len);
  text[len] = 0;
  size_t n = strnlen(text, (size_t)len);
  int dots = 0;
  char* parts[4] = {text, nullptr, nullptr, nullptr};
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == '.') {
      if (dots < 3) parts[dots + 1] = &text[i + 1];
      ++dots;
      if (dots <= 3) text[i] = 0;
    }
  }
  if (dots == 3) {
    uint32_t a = part_value(parts[0]), b = part_value(parts[1]);
    uint32_t c = part_value(parts[2]), d = part_value(parts[3]);
    sp_log("0:1:2:3=%d:%d:%d:%d\n", (int)a, (int)b, (int)c, (int)d);
    return a * 4096u + b * 256u + c * 16u + d;
  }
  if (dots == 2) {
    uint32_t a = part_value(parts[0]), b = part_value(parts[1]), c = part_value(parts[2]);
    return a * 4096u + b * 256u + c;
  }
  if (dots == 0) return (uint32_t)strtoul(text, nullptr, 0);
  return 0;
}

// The packed ids of a path (its one leading '/' skipped) into strmID, at most
// SPEER_MAX_STREAMIDS: the texts joined by '-', and the last one when it
// starts with a digit. The count stored.
static int path_ids(const char* path, uint32_t* strmID) {
  const char* rest = path;
  if (*rest == '/') ++rest;
  sp_log("%s\n", rest);
  int count = 0;
  const char* dash;
  while ((dash = strchr(rest, '-')) != nullptr) {
    size_t n = (size_t)(dash - rest);
    uint32_t id = STREAMID::STRtoINT(rest, n > STREAMID_MAX_TEXT ? STREAMID_MAX_TEXT + 1 : (int)n);
    if (count < SPEER_MAX_STREAMIDS) strmID[count++] = id;
    sp_log("%x\n", id);
    rest = dash + 1;
  }
  if (isdigit((unsigned char)*rest)) {
    size_t n = strlen(rest);
    uint32_t id = STREAMID::STRtoINT(rest, n > STREAMID_MAX_TEXT ? STREAMID_MAX_TEXT + 1 : (int)n);
    if (count < SPEER_MAX_STREAMIDS) strmID[count++] = id;
  }
  return count;
}

static void address_clear(stream_address* addr) {
  memset(addr, 0, sizeof *addr);
  addr->nStrmID = -1;
}

int stream_address_parse(const char* url, stream_address* addr) {
  address_clear(addr);
  url_t u;
  if (URL::parse(url, &u) != 0) return -1;
  int n = u.path ? path_ids(u.path, addr->strmIDs) : 0;
  if (n <= 0) {
    URL::release(&u);
    memset(addr->strmIDs, 0, sizeof addr->strmIDs);
    return -1;
  }
  addr->host = u.host;  // taken over
  u.host = nullptr;
  addr->port = (uint16_t)u.port;
  addr->nStrmID = n;
  URL::release(&u);
  return 0;
}

int stream_address_channel(const char* host, uint16_t port, uint32_t number, stream_address* addr) {
  address_clear(addr);
  // Read as its address text "dora://HOST:PORT/NUMBER.0.0.0" reads: a host
  // that carries a ':' ends there and names the port by the digits after it
  // ("name:3941" is port 3941 of name); a '/' would end the host and leave
  // no stream id.
  if (!host || !*host || strchr(host, '/')) return -1;
  size_t hostLen = strcspn(host, ":");
  if (hostLen == 0) return -1;
  if (host[hostLen] == ':') {
    int given = scanint(host + hostLen + 1);
    if (given < 1 || given > 65535) return -1;
    port = (uint16_t)given;
  }
  addr->host = copy_text(host, hostLen);
  if (!addr->host) return -1;
  addr->port = port;
  // The id number.0.0.0, its first part taken as a dotted part is.
  addr->strmIDs[0] = (number > (uint32_t)INT32_MAX ? (uint32_t)INT32_MAX : number) * 4096u;
  addr->nStrmID = 1;
  return 0;
}

int stream_address_copy(stream_address* to, const stream_address* from) {
  address_clear(to);
  if (!from->host) return from->nStrmID > 0 ? -1 : 0;
  to->host = copy_text(from->host, strlen(from->host));
  if (!to->host) return -1;
  to->port = from->port;
  to->nStrmID = from->nStrmID;
  memcpy(to->strmIDs, from->strmIDs, sizeof to->strmIDs);
  return 0;
}

void stream_address_release(stream_address* addr) {
  free(addr->host);
  address_clear(addr);
}

int STREAMID::parseURL(const char* urlstr, uint32_t* strmID) {
  stream_address addr;
  if (stream_address_parse(urlstr, &addr) != 0) return -1;
  memcpy(strmID, addr.strmIDs, (size_t)addr.nStrmID * sizeof *strmID);
  int n = addr.nStrmID;
  stream_address_release(&addr);
  return n;
}

int STREAMID::parseINT(uint32_t strmID, stream_id* sid) {
  sid->channelID = (int32_t)(strmID >> 12);
  sid->type = (int32_t)((strmID >> 8) & 0xf);
  if (sid->type == 1) {
    sid->streamID = (int32_t)((strmID >> 4) & 0xf);
    sid->frameID = (int32_t)(strmID & 0xf);
    return 0;
  }
  if (sid->type == 2) {
    sid->streamID = (int32_t)(strmID & 0xff);
    sid->frameID = 0;
    return 0;
  }
  return -1;
}

int STREAMID::printINT(uint32_t strmID, char* str, int len) {
  stream_id sid;
  if (parseINT(strmID, &sid) != 0 || !str || len <= 0) return -1;
  if (sid.frameID == 0)
    snprintf(str, (size_t)len, "%d.%d.%d", sid.channelID, sid.type, sid.streamID);
  else
    snprintf(str, (size_t)len, "%d.%d.%d.%d", sid.channelID, sid.type, sid.streamID, sid.frameID);
  return 0;
}

int STREAMID::parseSTR(const char* str, stream_id* sid) {
  size_t n = str ? strlen(str) : 0;
  return parseINT(STRtoINT(str, n > STREAMID_MAX_TEXT ? STREAMID_MAX_TEXT + 1 : (int)n), sid);
}
