// broker_table: joins, reports, quits and peers lists of the stand-in
// broker's member table (see broker_table.h for the rules).
#include "broker_table.h"

#include <string.h>

#include <algorithm>

BrokerMember* BrokerTable::find_mut(uint32_t streamID, const uint8_t* peerID) {
  for (BrokerMember& m : members_)
    if (m.streamID == streamID && memcmp(m.peerID, peerID, 8) == 0) return &m;
  return nullptr;
}

const BrokerMember* BrokerTable::find(uint32_t streamID, const uint8_t* peerID) const {
  return const_cast<BrokerTable*>(this)->find_mut(streamID, peerID);
}

const BrokerMember* BrokerTable::source(uint32_t streamID) const {
  for (const BrokerMember& m : members_)
    if (m.streamID == streamID && broker_id_marked(m.addr.peerID)) return &m;
  return nullptr;
}

bool BrokerTable::at_source(uint32_t ip) const {
  for (const BrokerSource& s : sources_)
    if (s.ip == ip) return true;
  return false;
}

bool BrokerTable::from_source(const peerAddr& rec, uint32_t seenIp) const {
  for (const BrokerSource& s : sources_) {
    if (seenIp != s.ip) continue;
    // The record names the source's own address and port; one that does
    // not know its public address names the port as its local one.
    if (rec.ipExternal != 0 ? rec.ipExternal == s.ip && rec.portExternal == s.port : rec.portInternal == s.port)
      return true;
  }
  return false;
}

BrokerJoin BrokerTable::join(uint32_t streamID, const peerAddr& rec, uint32_t seenIp, uint16_t seenPort, uint32_t now) {
  bool src = from_source(rec, seenIp);
  bool marked = src && broker_id_marked(rec.peerID);
  BrokerMember* old = find_mut(streamID, rec.peerID);
  // Another address naming a live member's id is not that member, and a
  // join that names the source's id is the source's only from the source.
  if (old && !src && (old->seenIp != seenIp || broker_id_marked(old->addr.peerID))) return BROKER_KEPT;
  // The stream's earlier source record under another id gives way to this one.
  const BrokerMember* before = marked ? source(streamID) : nullptr;
  if (before == old) before = nullptr;
  if (members_.size() - (old ? 1 : 0) - (before ? 1 : 0) >= maxMembers_) return BROKER_FULL;
  BrokerJoin result = BROKER_JOINED;
  uint64_t order = ++joins_;
  if (old) {
    // The source takes its id back from whoever joined with it elsewhere,
    // and keeps that member's place.
    if (old->seenIp == seenIp) result = BROKER_REJOINED;
    order = old->order;
  }
  // The later of the two goes first, so that the other stays where it is.
  const BrokerMember* first = old && before ? std::min<const BrokerMember*>(old, before) : nullptr;
  const BrokerMember* last = old && before ? std::max<const BrokerMember*>(old, before) : old ? old : before;
  if (last) erase(last);
  if (first) erase(first);
  BrokerMember m;
  memset(&m, 0, sizeof m);
  m.streamID = streamID;
  memcpy(m.peerID, rec.peerID, 8);
  m.addr = rec;
  if (m.addr.ipExternal == 0) {  // a peer that does not know its public address
    m.addr.ipExternal = seenIp;
    m.addr.portExternal = src ? rec.portInternal : seenPort;
  }
  // The mark is the source's alone.
  if (!marked) m.addr.peerID[2] &= 0x7f;
  m.seenIp = seenIp;
  m.seenPort = seenPort;
  m.tmLast = now;
  m.order = order;
  members_.push_back(m);
  return result;
}

bool BrokerTable::report(uint32_t streamID, const uint8_t* peerID, uint32_t seenIp, uint32_t now) {
  BrokerMember* m = find_mut(streamID, peerID);
  if (!m || m->seenIp != seenIp) return false;
  // A marked id listed without its mark, reported from a source's address
  // while the stream lists no source: the source may not know that
  // somebody else holds its id here (the broker was restarted), and joins
  // again on the refusal. With the source listed, such a sender is another
  // marked peer that shares the source's address (a cache behind its NAT).
  if (broker_id_marked(peerID) && !broker_id_marked(m->addr.peerID) && at_source(seenIp) && !source(streamID))
    return false;
  m->tmLast = now;
  return true;
}

bool BrokerTable::quit(uint32_t streamID, const uint8_t* peerID, uint32_t seenIp) {
  BrokerMember* m = find_mut(streamID, peerID);
  if (!m || m->seenIp != seenIp) return false;
  erase(m);
  return true;
}

void BrokerTable::forget_silent(uint32_t now) {
  for (size_t i = 0; i < members_.size();) {
    if (now - members_[i].tmLast >= forgetMs_)
      members_.erase(members_.begin() + (long)i);
    else
      ++i;
  }
}

std::vector<peerAddr> BrokerTable::list(uint32_t streamID, const uint8_t* requester, int max) const {
  std::vector<peerAddr> v;
  for (auto it = members_.rbegin(); it != members_.rend() && (int)v.size() < max; ++it) {
    if (it->streamID != streamID || memcmp(it->peerID, requester, 8) == 0) continue;
    v.push_back(it->addr);
  }
  return v;
}

std::vector<peerAddr> BrokerTable::chain_list(uint32_t streamID, const uint8_t* requester) const {
  const BrokerMember* self = find(streamID, requester);
  const BrokerMember* before = nullptr;
  for (const BrokerMember& m : members_) {
    if (m.streamID != streamID || &m == self || (self && m.order > self->order)) continue;
    if (!before || m.order > before->order) before = &m;
  }
  std::vector<peerAddr> v;
  if (before) v.push_back(before->addr);
  return v;
}
