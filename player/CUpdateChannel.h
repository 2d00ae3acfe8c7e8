// Channel-list client: fetches the list of channels and channel groups once
// per process from the channel-list server (one HTTP/1.0 POST of a fixed,
// form-encoded XML request document, one XML reply) and keeps it.
#ifndef QEM_CUPDATECHANNEL_H
#define QEM_CUPDATECHANNEL_H

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "XMLParser.h"

// One channel of the list.
struct ChannelNode {
  uint32_t id = 0;          // attribute FCHID shifted right by 12 bits
  uint32_t number = 0;      // NUM: used in the stream address and the list text
  uint32_t band = 0;        // B: shown as a signed decimal
  uint32_t af = 0;          // attribute AF with its four bytes reversed
  bool tFlag = false;       // T: exactly "S"
  bool vpFlag = true;       // VP: anything but exactly "0"
  bool oapFlag = false;     // OAP: exactly "1"
  bool bpFlag = false;      // BP: exactly "1"
  std::string name;         // N
  std::string description;  // D
  std::string cText;        // C
  std::string plText;       // PL
};

// One group of channels. The built-in group "All" has the ID 0xFFFFFFFF and
// lists every channel in reply order; the IDs of a parsed group are sorted.
struct GroupNode {
  uint32_t id = 0;
  std::string name;
  std::vector<uint32_t> channelIds;
};

// Bounds of one fetch, in milliseconds.
struct ChannelFetchLimits {
  int connectMs = 12000;   // connection set-up
  int readMs = 12000;      // each wait for the server (first reply bytes, every later read, send)
  int totalMs = 30000;     // the whole fetch, from the connect on
};

// Results of RequestChannelList.
enum {
  CHLIST_OK = 0,             // the reply was read to its end (accepted and parsed or not)
  CHLIST_ERR_SOCKET = -1,    // no socket, or the connect, a send or a receive failed
  CHLIST_ERR_BUFFER = -2,    // the receive buffer cannot be allocated
  CHLIST_ERR_TIMEOUT = -3,   // the server did not answer within the bounds
};

class CUpdateChannel {
 public:
  // What became of the reply of the last fetch.
  enum ReplyStatus {
    REPLY_NONE,          // no reply was read to its end
    REPLY_REJECTED,      // no "HTTP/1.x 200 OK" or no end of header: not parsed
    REPLY_PARSE_ERROR,   // parsed, and the XML reader reported an error
    REPLY_PARSED,        // parsed; the lists hold the reply
  };

  static const size_t kReceiveBufferSize = 1024000;
  // Groups kept from one reply besides "All": each becomes two pictures in
  // the group bar, and a reply of tiny groups would otherwise make start-up
  // take gigabytes.
  static const size_t kMaxGroups = 256;

  // The one object; the first call constructs it with the channel-list
  // server's host name and port from the settings, which performs the fetch.
  static CUpdateChannel* instance();

  CUpdateChannel(const char* host, unsigned short port);
  CUpdateChannel(const char* host, unsigned short port, const ChannelFetchLimits& limits);
  ~CUpdateChannel();
  CUpdateChannel(const CUpdateChannel&) = delete;
  CUpdateChannel& operator=(const CUpdateChannel&) = delete;

  // One fetch; see the CHLIST_ codes.
  int RequestChannelList();
  // 0 on success, -1 when the XML reader reports an error (lists unchanged).
  int ParseChannelList(const char* body);
  // Fills a group from one G element; false when it lacks N or ID.
  bool ParseGroupNode(XMLNode& element, GroupNode* group);
  void ClearChannelList();
  void ClearGroupList();
  // Writes the call counter into "channel.txt" in the current folder.
  void DumpChannelList();

  // Result of the constructor's fetch and what became of its reply.
  int fetchResult() const { return m_fetchResult; }
  ReplyStatus replyStatus() const { return m_replyStatus; }
  // The line the constructor logged when its fetch left the lists empty
  // (naming the server, its port and why, with its line end); empty when the
  // fetch filled them.
  const std::string& failureLine() const { return m_failureLine; }

 private:
  uint16_t m_serverPort;   // network byte order
  uint32_t m_serverAddr;   // network byte order; 255.255.255.255 when unresolved
  std::string m_request;   // the whole HTTP request; holds the login: never print it

 public:
  // Read directly by the main window.
  std::map<uint32_t, std::unique_ptr<ChannelNode>> channelMap;
  std::vector<std::unique_ptr<GroupNode>> groupList;

 private:
  ChannelFetchLimits m_limits;
  int m_fetchResult = CHLIST_OK;
  ReplyStatus m_replyStatus = REPLY_NONE;
  std::string m_failureLine;  // set by init when the fetch failed

  void init(const char* host, unsigned short port);
};

// Reads a decimal value like strtoul in base 10 on a 32-bit unsigned long:
// leading white space and a sign are taken, reading stops at the first
// character that is not a digit, no digits give 0, and a value too large
// saturates at 0xFFFFFFFF.
uint32_t ChannelListDecimal(const char* text);

// Server-supplied text in a form that is safe on a terminal: printable
// ASCII and well-formed UTF-8 pass; control characters (C0, DEL and the C1
// range), stray bytes and the backslash are written as escapes ("\n",
// "\x1b", "\u009b", "\\").
std::string ChannelListPrintable(const std::string& s);

#endif
