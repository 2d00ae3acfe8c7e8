// Channel-list client: the request, the bounded fetch and the parse of the XML reply into channel and group records.
#include "CUpdateChannel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "URLCoder.h"
#include "settings.h"
#include "splog.h"

namespace {

const char kListPath[] = "/list/all";
const char kResponseTag[] = "X_GET_CHANNEL_LIST_RESPONSE";
const uint32_t kAllGroupId = 0xFFFFFFFFu;

// Text of an XML element: the three characters that would end or break it
// are written as references (the login values come from the settings).
std::string xmlText(const char* s) {
  // Each input byte is copied once or replaced by its reference, so "a<b" becomes "a&lt;b"; quotes
  // pass unchanged because these values only go into element text, not attributes.
  std::string out;
  for (; *s; ++s) {
    switch (*s) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += *s;
    }
  }
  return out;
}

// Builds the complete request: the XML document with the login values, form-encoded as the xmltext
// field, behind a header whose Content-Length is the byte count of that encoded body. init stores
// it in m_request, and RequestChannelList sends it unchanged.
std::string buildRequest(const char* host) {
  const qem_settings* s = qem_settings_get();
  std::string doc =
      "<X_GET_CHANNEL_LIST peer_id=\" \" version=\"0\" language=\"en\" class=\"\" "
      "event=\"getChannelList\" docver=\"3.1\">"
      "<APP>QemPlayer</APP><APPVER>2.3.0</APPVER><AFF>100</AFF>"
      "<LOCALE><COUNTRY>CN</COUNTRY></LOCALE> ";
  doc += "<FULL_USER_ID>" + xmlText(s->chlistUserId) + "</FULL_USER_ID>";
  doc += "<USERNAME>" + xmlText(s->chlistUserName) + "</USERNAME>";
  doc += "<PASSWORD>" + xmlText(s->chlistPassword) + "</PASSWORD>";
  doc += " </X_GET_CHANNEL_LIST>";

  std::string body = "xmltext=" + URLEncoder::encode(doc);
  static const char fmt[] =
      "POST %s HTTP/1.0\r\nUser-Agent: Java/1.4.2_04\r\nHost: %s\r\nAccept: text/html;\r\n"
      "Connection: Keep-Alive\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: %d\r\n\r\n";
  // The first snprintf only measures: with a null buffer it returns the length the header needs.
  // The string gets one more byte for snprintf's terminating zero, and the resize then drops that
  // zero so it is not sent.
  int n = snprintf(nullptr, 0, fmt, kListPath, host, (int)body.size());
  std::string header((size_t)n + 1, '\0');
  snprintf(&header[0], header.size(), fmt, kListPath, host, (int)body.size());
  header.resize((size_t)n);
  return header + body;
}

// Numeric address first, then the resolver; 255.255.255.255 when neither
// gives an address.
uint32_t resolveHost(const char* host) {
  // inet_aton takes dotted numeric forms without the resolver; its s_addr is already in network
  // byte order, as is the address getaddrinfo returns.
  struct in_addr a;
  if (inet_aton(host, &a)) return a.s_addr;
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  uint32_t addr = INADDR_NONE;
  // Only the first IPv4 result is used; a failed lookup leaves INADDR_NONE, which init stores and
  // the connect then aims at.
  if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
    addr = ((const struct sockaddr_in*)res->ai_addr)->sin_addr.s_addr;
  }
  if (res) freeaddrinfo(res);
  return addr;
}

typedef std::chrono::steady_clock Clock;

// Waits for events on fd, at most stepMs and never past the deadline.
// 1 ready, 0 time-out, -1 error.
int waitFor(int fd, short events, int stepMs, Clock::time_point deadline) {
  // Each pass recomputes the time left, so neither a poll cut short by a signal nor a short last
  // step goes past the deadline. Example: stepMs 12000 with 5000 ms left polls 5000 ms; on
  // time-out ms differs from stepMs, so the loop runs again, finds no time left and returns 0.
  // With 20000 ms left, a 12000 ms poll that times out returns 0 at once.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    int ms = (int)std::min<long long>(left, stepMs);
    struct pollfd p = {fd, events, 0};
    int r = poll(&p, 1, ms);
    if (r > 0) return 1;
    if (r == 0) {
      if (ms == stepMs) return 0;
      continue;   // loop re-checks the deadline
    }
    // EINTR retries with the time that remains; any other poll error gives -1 with errno kept for
    // the caller.
    if (errno != EINTR) return -1;
  }
}

// Body length announced by a header line "Content-Length:" (any case), or
// -1 when the header holds none that can be read.
long long contentLength(const char* header, size_t len) {
  // The header is walked line by line; a line counts only when it starts with the name and has at
  // least one character after the colon.
  static const char name[] = "content-length:";
  const size_t nameLen = sizeof name - 1;
  size_t i = 0;
  while (i < len) {
    const char* eol = (const char*)memchr(header + i, '\n', len - i);
    size_t end = eol ? (size_t)(eol - header) : len;
    if (end - i > nameLen && strncasecmp(header + i, name, nameLen) == 0) {
      size_t j = i + nameLen;
      while (j < end && (header[j] == ' ' || header[j] == '\t')) ++j;
      // v stays -1 until a digit is seen, so "Content-Length: abc" gives -1 and the caller reads
      // until the server closes. "Content-Length: 512\r" gives 512, the carriage return ending the
      // digits. Values past 2^40 also give -1.
      long long v = -1;
      while (j < end && header[j] >= '0' && header[j] <= '9') {
        if (v < 0) v = 0;
        if (v > (1LL << 40)) return -1;
        v = v * 10 + (header[j] - '0');
        ++j;
      }
      return v;
    }
    i = end + 1;
  }
  return -1;
}

// The children of a CH element that fill its record (names compared exactly).
bool isChannelChild(const char* name) {
  // Matching is exact and case-sensitive: "n" or "Num" is reported as unknown and skipped by the
  // parser.
  static const char* const kNames[] = {"N", "D", "NUM", "T", "B", "C", "PL", "VP", "OAP", "BP"};
  for (const char* n : kNames)
    if (strcmp(name, n) == 0) return true;
  return false;
}

CUpdateChannel* g_instance = nullptr;

// Registered with atexit by instance, so the object and its lists are destroyed at normal process
// exit.
void destroyInstance() {
  delete g_instance;
  g_instance = nullptr;
}

}  // namespace

// Accumulates in 64 bits and stops adding once above 0xFFFFFFFF; later digits are consumed but
// cannot overflow. Examples: "  +42x" gives 42, "-1" gives 0xFFFFFFFF, "-2" gives 0xFFFFFFFE, and
// both "99999999999" and "-99999999999" give 0xFFFFFFFF, the sign ignored.
uint32_t ChannelListDecimal(const char* text) {
  if (!text) return 0;
  // The skipped characters are space and tab through carriage return, the white-space set of the C
  // locale.
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  uint64_t v = 0;
  bool overflow = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (!overflow) {
      v = v * 10 + (uint64_t)(*p - '0');
      if (v > 0xFFFFFFFFull) overflow = true;
    }
  }
  if (overflow) return 0xFFFFFFFFu;
  uint32_t r = (uint32_t)v;
  return negative ? (uint32_t)(0u - r) : r;
}

// The first call fetches synchronously inside the constructor, so it can block up to totalMs;
// later calls return the same object whether or not that fetch succeeded.
CUpdateChannel* CUpdateChannel::instance() {
  if (!g_instance) {
    const qem_settings* s = qem_settings_get();
    g_instance = new CUpdateChannel(s->chlistHost, s->chlistPort);
    atexit(destroyInstance);
  }
  return g_instance;
}

CUpdateChannel::CUpdateChannel(const char* host, unsigned short port) { init(host, port); }

CUpdateChannel::CUpdateChannel(const char* host, unsigned short port, const ChannelFetchLimits& limits)
    : m_limits(limits) {
  init(host, port);
}

// The request and address must be set before RequestChannelList reads them; the port is stored in
// network byte order, ready for sockaddr_in.
void CUpdateChannel::init(const char* host, unsigned short port) {
  m_request = buildRequest(host);
  m_serverAddr = resolveHost(host);
  m_serverPort = htons(port);
  m_fetchResult = RequestChannelList();
  // A fetch that left the lists empty says so, with the server it asked.
  std::string why;
  // strerror reads errno as RequestChannelList left it, which that method restores after its
  // cleanup. A status of REPLY_PARSED leaves why empty, so nothing is logged and m_failureLine
  // stays empty.
  if (m_fetchResult == CHLIST_ERR_SOCKET)
    why = std::string("no connection: ") + strerror(errno);
  else if (m_fetchResult == CHLIST_ERR_BUFFER)
    why = "no memory for the reply";
  else if (m_fetchResult == CHLIST_ERR_TIMEOUT)
    why = "no answer within the time bounds";
  else if (m_replyStatus == REPLY_REJECTED)
    why = "the reply is not \"HTTP/1.x 200 OK\" with a header end";
  else if (m_replyStatus == REPLY_PARSE_ERROR)
    why = "the reply's XML cannot be read";
  if (!why.empty()) {
    m_failureLine = "Channel list: the fetch from " + ChannelListPrintable(host ? host : "") + ":" +
                    std::to_string((unsigned)port) + " failed (" + why + "); the list stays empty\n";
    // The host passes through ChannelListPrintable, so a host name from the settings cannot put
    // control characters on the terminal.
    sp_log("%s", m_failureLine.c_str());
  }
}

CUpdateChannel::~CUpdateChannel() {
  ClearChannelList();
  ClearGroupList();
}

int CUpdateChannel::RequestChannelList() {
  // Reset first, so a fetch that fails before a complete reply reports REPLY_NONE rather than an
  // earlier fetch's status.
  m_replyStatus = REPLY_NONE;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return CHLIST_ERR_SOCKET;
  // The buffer size bounds the reply: anything past kReceiveBufferSize - 1 bytes is never read.
  char* buf = (char*)malloc(kReceiveBufferSize);
  if (!buf) {
    close(fd);
    return CHLIST_ERR_BUFFER;
  }

  int result = CHLIST_OK;
  // One deadline covers connect, send and receive; connectMs and readMs only bound each single
  // wait inside it.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_limits.totalMs);
  size_t got = 0;

  // do/while(false) lets every failure break to the one cleanup below, which frees the buffer and
  // closes the socket on all paths.
  do {
    // Connect without blocking, bounded.
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
      result = CHLIST_ERR_SOCKET;
      break;
    }
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = m_serverAddr;
    sa.sin_port = m_serverPort;
    // A connect that succeeds at once skips the wait. EINPROGRESS, and EINTR on a non-blocking
    // socket, leave the connection completing in the background, so writability is awaited and
    // SO_ERROR then tells whether it succeeded.
    if (connect(fd, (const struct sockaddr*)&sa, sizeof sa) < 0) {
      if (errno != EINPROGRESS && errno != EINTR) {
        result = CHLIST_ERR_SOCKET;
        break;
      }
      int w = waitFor(fd, POLLOUT, m_limits.connectMs, deadline);
      if (w <= 0) {
        result = w == 0 ? CHLIST_ERR_TIMEOUT : CHLIST_ERR_SOCKET;
        break;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) {
        // errno takes the connection's own error, so init's message names it rather than the
        // getsockopt result.
        if (err != 0) errno = err;
        result = CHLIST_ERR_SOCKET;
        break;
      }
    }

    // Send the whole request; a short send is continued.
    size_t sent = 0;
    while (sent < m_request.size() && result == CHLIST_OK) {
      // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE. A zero return
      // falls into the last branch and counts as a socket failure.
      ssize_t n = send(fd, m_request.data() + sent, m_request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += (size_t)n;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Waits for writability, bounded by readMs and the deadline; the loop then retries the
        // unsent rest of the request.
        int w = waitFor(fd, POLLOUT, m_limits.readMs, deadline);
        if (w <= 0) result = w == 0 ? CHLIST_ERR_TIMEOUT : CHLIST_ERR_SOCKET;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        result = CHLIST_ERR_SOCKET;
      }
    }
    if (result != CHLIST_OK) break;

    // Read until the server closes, the announced body has arrived or the
    // buffer is full (one byte stays free for the terminating zero).
    memset(buf, 0, kReceiveBufferSize);
    // Keeping one byte free puts buf[got] = 0 below inside the buffer, so strstr sees a terminated
    // string.
    const size_t cap = kReceiveBufferSize - 1;
    size_t headerEnd = 0;        // offset of the body once the header end was seen
    long long bodyLength = -1;   // announced body length
    while (got < cap) {
      int w = waitFor(fd, POLLIN, m_limits.readMs, deadline);
      if (w <= 0) {
        result = w == 0 ? CHLIST_ERR_TIMEOUT : CHLIST_ERR_SOCKET;
        break;
      }
      ssize_t n = recv(fd, buf + got, cap - got, 0);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        result = CHLIST_ERR_SOCKET;
        break;
      }
      // The search restarts three bytes back, so a "\r\n\r\n" split across two reads is still
      // found. Example: with 10 bytes held and 5 new, bytes 7 to 14 are searched.
      size_t from = got > 3 ? got - 3 : 0;
      got += (size_t)n;
      if (!headerEnd) {
        const char* e = (const char*)memmem(buf + from, got - from, "\r\n\r\n", 4);
        if (e) {
          headerEnd = (size_t)(e - buf) + 4;
          // Content-Length is looked for only up to and including the header's blank line, so the
          // same words in the body are not read as a length.
          bodyLength = contentLength(buf, headerEnd);
        }
      }
      // Stops as soon as the announced body is complete, without waiting for the server to close
      // the connection. Example: header end at 200 and Content-Length 512 stop once got reaches
      // 712.
      if (headerEnd && bodyLength >= 0 && got - headerEnd >= (unsigned long long)bodyLength) break;
    }
    // A time-out or error while reading discards whatever arrived; the reply is neither accepted
    // nor parsed.
    if (result != CHLIST_OK) break;
    buf[got] = 0;

    // Accept and parse; the reply is text up to its first zero byte.
    if ((strstr(buf, "HTTP/1.1 200 OK") || strstr(buf, "HTTP/1.0 200 OK")) && strstr(buf, "\r\n\r\n")) {
      // The status text and the blank line are searched anywhere in the zero-terminated reply; the
      // body starts after the first blank line.
      const char* body = strstr(buf, "\r\n\r\n") + 4;
      m_replyStatus = ParseChannelList(body) == 0 ? REPLY_PARSED : REPLY_PARSE_ERROR;
    } else {
      m_replyStatus = REPLY_REJECTED;
    }
  } while (false);

  // free, shutdown and close may change errno, so it is saved and restored for init's strerror.
  int err = errno;  // the failure's reason, for the line that reports it
  free(buf);
  shutdown(fd, SHUT_RDWR);
  close(fd);
  errno = err;
  return result;
}

int CUpdateChannel::ParseChannelList(const char* body) {
  XMLResults results;
  // An error returns before the lists are cleared, so a reply that cannot be read leaves them as
  // they were.
  XMLNode response = XMLNode::parseString(body, kResponseTag, &results);
  if (results.error != eXMLErrorNone) {
    printf("parse error\n");
    return -1;
  }

  ClearChannelList();
  ClearGroupList();
  // "All" is always groupList[0]; the CH branch appends to it by that index, so it gets every
  // channel in reply order.
  std::unique_ptr<GroupNode> all(new GroupNode);
  all->id = kAllGroupId;
  all->name = "All";
  groupList.push_back(std::move(all));

  // Children are handled in reply order. A G element keeps only IDs of channels parsed before it,
  // so a group that precedes its channels ends up without their IDs.
  const int count = response.nChildNode();
  size_t groupsLeftOut = 0;
  for (int i = 0; i < count; ++i) {
    XMLNode element = response.getChildNode(i);
    const char* name = element.getName();
    if (strcmp(name, "CH") == 0) {
      std::unique_ptr<ChannelNode> ch(new ChannelNode);
      const int nattr = element.nAttribute();
      for (int a = 0; a < nattr; ++a) {
        const char* an = element.getAttributeName(a);
        const char* av = element.getAttributeValue(a);   // "" is a value; only a missing one is skipped
        // Without FCHID the id stays 0, so channels lacking it share ID 0 and only the first is
        // kept in channelMap.
        if (strcmp(an, "FCHID") == 0) {
          if (av) ch->id = ChannelListDecimal(av) >> 12;
        } else if (strcmp(an, "AF") == 0) {
          if (av) ch->af = __builtin_bswap32(ChannelListDecimal(av));
        } else {
          printf("exception:CH unknown attribution:%s\n", ChannelListPrintable(an).c_str());
        }
      }
      const int nchild = element.nChildNode();
      for (int c = 0; c < nchild; ++c) {
        XMLNode child = element.getChildNode(c);
        const char* cn = child.getName();
        if (!isChannelChild(cn)) {
          printf("exception:CH unknown child:%s\n", ChannelListPrintable(cn).c_str());
          continue;
        }
        const char* text = child.getText(0);
        if (!text) continue;   // a known child without text changes nothing
        // Numeric fields use ChannelListDecimal, so "12abc" gives 12 and "abc" gives 0. Flags
        // compare the whole text: T is true only for "S", VP false only for "0", OAP and BP true
        // only for "1".
        if (strcmp(cn, "N") == 0) ch->name = text;
        else if (strcmp(cn, "D") == 0) ch->description = text;
        else if (strcmp(cn, "C") == 0) ch->cText = text;
        else if (strcmp(cn, "PL") == 0) ch->plText = text;
        else if (strcmp(cn, "NUM") == 0) ch->number = ChannelListDecimal(text);
        else if (strcmp(cn, "B") == 0) ch->band = ChannelListDecimal(text);
        else if (strcmp(cn, "T") == 0) ch->tFlag = strcmp(text, "S") == 0;
        else if (strcmp(cn, "VP") == 0) ch->vpFlag = strcmp(text, "0") != 0;
        else if (strcmp(cn, "OAP") == 0) ch->oapFlag = strcmp(text, "1") == 0;
        else if (strcmp(cn, "BP") == 0) ch->bpFlag = strcmp(text, "1") == 0;
      }
      const uint32_t id = ch->id;
      channelMap.emplace(id, std::move(ch));   // an ID already present keeps its first record
      // The ID is appended even when emplace kept an earlier record, so "All" can list one ID more
      // than once.
      groupList[0]->channelIds.push_back(id);
    } else if (strcmp(name, "G") == 0) {
      // groupList already holds "All", so the vector may grow to kMaxGroups + 1 and each later G
      // is counted as left out. A G that ParseGroupNode refuses takes no place.
      if (groupList.size() > kMaxGroups) {
        ++groupsLeftOut;
        continue;
      }
      std::unique_ptr<GroupNode> group(new GroupNode);
      if (ParseGroupNode(element, group.get())) {
        // Repeated GC elements leave duplicate IDs; the sort only orders them.
        std::sort(group->channelIds.begin(), group->channelIds.end());
        groupList.push_back(std::move(group));
      }
    } else if (strcmp(name, "CHS") == 0) {
      // accepted and ignored
    } else {
      printf("exception:unknown node:%s\n", ChannelListPrintable(name).c_str());
    }
  }
  if (groupsLeftOut > 0)
    printf("channel list: more than %zu groups; %zu left out\n", kMaxGroups, groupsLeftOut);
  return 0;
}

// Length of the well-formed UTF-8 sequence at s[i] (2 to 4 bytes, no
// overlong forms, no surrogates, nothing above U+10FFFF), 0 when there is
// none; *cp gets its code point.
static size_t utf8Sequence(const std::string& s, size_t i, unsigned* cp) {
  // Lead bytes C0, C1 and F5 to FF are refused outright, as they can only start overlong or
  // out-of-range sequences. Example: E2 82 AC gives v = 0x20AC and length 3; ED A0 80 decodes to
  // 0xD800, a surrogate, and gives 0.
  unsigned char c = (unsigned char)s[i];
  size_t n;
  unsigned v, min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string gives 0, so the caller escapes its lead byte
  // alone.
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char t = (unsigned char)s[i + k];
    if ((t & 0xC0) != 0x80) return 0;
    v = (v << 6) | (t & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

std::string ChannelListPrintable(const std::string& s) {
  std::string out;
  char hex[16];
  for (size_t i = 0; i < s.size();) {
    unsigned char c = (unsigned char)s[i];
    if (c >= 0x20 && c < 0x7F) {
      if (c == '\\') out += '\\';
      out += (char)c;
      ++i;
      continue;
    }
    const char* named = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
    if (named) {
      out += named;
      ++i;
      continue;
    }
    unsigned cp = 0;
    size_t n = c >= 0x80 ? utf8Sequence(s, i, &cp) : 0;
    if (n > 0 && cp >= 0xA0) {
      out.append(s, i, n);
    } else if (n > 0) {
      snprintf(hex, sizeof hex, "\\u%04x", cp);
      out += hex;
    } else {
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
      n = 1;
    }
    i += n;
  }
  return out;
}

bool CUpdateChannel::ParseGroupNode(XMLNode& element, GroupNode* group) {
  // A G without ID is refused after its N was already copied; the caller discards the group either
  // way.
  const char* name = element.getAttribute("N");
  if (!name) return false;
  group->name = name;
  const char* id = element.getAttribute("ID");
  if (!id) return false;
  group->id = ChannelListDecimal(id);
  const int n = element.nChildNode();
  for (int i = 0; i < n; ++i) {
    XMLNode child = element.getChildNode(i);
    if (strcmp(child.getName(), "GC") != 0) continue;
    const char* text = child.getText(0);
    if (!text) continue;
    const uint32_t cid = ChannelListDecimal(text);
    // Only IDs already in channelMap are kept; a GC naming an unknown channel is dropped without a
    // message.
    if (channelMap.count(cid)) group->channelIds.push_back(cid);
  }
  return true;
}

void CUpdateChannel::ClearChannelList() { channelMap.clear(); }

void CUpdateChannel::ClearGroupList() { groupList.clear(); }

void CUpdateChannel::DumpChannelList() {
  // The counter is static, so it counts calls across all objects; mode "w" replaces the file each
  // time.
  static int times = 0;
  ++times;
  FILE* f = fopen("channel.txt", "w");
  if (!f) return;
  fprintf(f, "%d\n", times);
  for (auto it = channelMap.begin(); it != channelMap.end(); ++it) {
  }
  fclose(f);
}
