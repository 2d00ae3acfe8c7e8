// broker_table: the stand-in broker's table of the peers that joined each
// stream, apart from its sockets so that tests and the fuzzer can drive it.
//
// A member is keyed by stream id and peer id, and belongs to the address the
// broker saw its join come from. A join, report or quit that names a live
// member's id from another address changes nothing of that member: a peer
// cannot move another one's record to itself, keep it alive, or remove it.
//
// The broker is told at its start where its streams' sources are (an
// address and a peer port each). The source mark (the top bit of byte 2 of
// a peer id) goes to a join from there alone: one that comes from the
// source's address and whose record names the source's address and port
// (or, without a public address, the source's port as its own). Such a join
// is the stream's source whatever came before it: it takes its id back from
// a member that joined with it from elsewhere (after a broker restart
// anybody may join first), and replaces the stream's earlier source record
// (a source that started again with a new id). Every other join is listed
// with the mark cleared, and one that names the source's id changes nothing
// of the source's record, even from the source's own address with another
// port. A broker told of no source lists nobody with the mark. While a
// stream lists no source, a report from a source's address for a marked id
// listed without the mark is refused, so that the source joins again and
// takes its id back.
#ifndef QEM_BROKER_TABLE_H
#define QEM_BROKER_TABLE_H

#include <stdint.h>

#include <vector>

#include "datatype.h"

struct BrokerMember {
  uint32_t streamID;
  uint8_t peerID[8];  // the id it joined with (the key)
  peerAddr addr;      // as listed (network order): the reported record, the mark cleared unless held
  uint32_t seenIp;    // network order: where its join came from
  uint16_t seenPort;  // network order
  uint32_t tmLast;    // ms: join or last report
  uint64_t order;     // the place of its first join among the stream's (a join again keeps it)
};

enum BrokerJoin {
  BROKER_JOINED = 0,    // a new member
  BROKER_REJOINED = 1,  // the member's own address joined again: its record replaced
  BROKER_KEPT = 2,      // the id is a live member's at another address, or the source's: nothing changed
  BROKER_FULL = 3,      // the table holds its most members: not listed
};

// Where a stream source is: its address and its peer port (network order).
struct BrokerSource {
  uint32_t ip;
  uint16_t port;
};

class BrokerTable {
 public:
  // forgetMs: a member without a join or report for this long is dropped.
  // maxMembers: the most members of all streams together.
  explicit BrokerTable(uint32_t forgetMs = 300000, size_t maxMembers = 20000)
      : forgetMs_(forgetMs), maxMembers_(maxMembers) {}

  // A source's address and peer port (network order): its joins, and only
  // those, hold the source mark of the stream they join.
  void add_source(uint32_t ip, uint16_t port) { sources_.push_back(BrokerSource{ip, port}); }
  // Whether a join with the record rec, seen from seenIp, is a source's.
  bool from_source(const peerAddr& rec, uint32_t seenIp) const;

  // A join of streamID with the record rec (network order), seen from
  // seenIp:seenPort. A record without a public address takes the seen one
  // (a source's, the source's address and port).
  BrokerJoin join(uint32_t streamID, const peerAddr& rec, uint32_t seenIp, uint16_t seenPort, uint32_t now);
  // A report: true when it comes from a member at its own address (its time
  // is refreshed); false when the broker does not know the sender there, or
  // when, with no source listed for the stream, the sender at a source's
  // address names a marked id whose record does not hold the mark (so that
  // the source joins again).
  bool report(uint32_t streamID, const uint8_t* peerID, uint32_t seenIp, uint32_t now);
  // A quit: the member leaves when the quit comes from its address.
  bool quit(uint32_t streamID, const uint8_t* peerID, uint32_t seenIp);
  // Drops the members silent for forgetMs.
  void forget_silent(uint32_t now);
  // Up to max records of the stream's members other than the requester,
  // the most recent first.
  std::vector<peerAddr> list(uint32_t streamID, const uint8_t* requester, int max) const;
  // For a chain: the record of the member whose first join came just before
  // the requester's (the last member for one that has not joined); none for
  // the first.
  std::vector<peerAddr> chain_list(uint32_t streamID, const uint8_t* requester) const;

  const BrokerMember* find(uint32_t streamID, const uint8_t* peerID) const;
  // The stream's member that holds the source mark (its source, joined
  // from the source's address), none when nobody does.
  const BrokerMember* source(uint32_t streamID) const;
  size_t size() const { return members_.size(); }

 private:
  BrokerMember* find_mut(uint32_t streamID, const uint8_t* peerID);
  bool at_source(uint32_t ip) const;  // a source's address
  void erase(const BrokerMember* m) { members_.erase(members_.begin() + (m - members_.data())); }

  uint32_t forgetMs_;
  size_t maxMembers_;
  std::vector<BrokerSource> sources_;  // where the sources are
  std::vector<BrokerMember> members_;  // oldest first
  uint64_t joins_ = 0;                 // first joins so far
};

// The source mark of a peer id.
inline bool broker_id_marked(const uint8_t* peerID) { return (peerID[2] & 0x80) != 0; }

#endif
