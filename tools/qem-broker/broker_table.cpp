// broker_table: joins, reports, quits and peers lists of the stand-in
// broker's member table (see broker_table.h for the rules).
#include "broker_table.h"

#include <string.h>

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

BrokerJoin BrokerTable::join(uint32_t streamID, const peerAddr& rec, uint32_t seenIp, uint16_t seenPort,
                             uint32_t now) {
  BrokerJoin result = BROKER_JOINED;
  uint64_t order = ++joins_;
  if (BrokerMember* old = find_mut(streamID, rec.peerID)) {
    // Another address naming a live member's id is not that member.
    if (old->seenIp != seenIp) return BROKER_KEPT;
    order = old->order;
    members_.erase(members_.begin() + (old - members_.data()));
    result = BROKER_REJOINED;
  } else if (members_.size() >= maxMembers_) {
    return BROKER_FULL;
  }
  BrokerMember m;
  memset(&m, 0, sizeof m);
  m.streamID = streamID;
  memcpy(m.peerID, rec.peerID, 8);
  m.addr = rec;
  if (m.addr.ipExternal == 0) {  // a peer that does not know its public address
    m.addr.ipExternal = seenIp;
    m.addr.portExternal = seenPort;
  }
  // The mark stays with the stream's first marked member while it lives.
  if (broker_id_marked(rec.peerID) && source(streamID)) m.addr.peerID[2] &= 0x7f;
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
  m->tmLast = now;
  return true;
}

bool BrokerTable::quit(uint32_t streamID, const uint8_t* peerID, uint32_t seenIp) {
  BrokerMember* m = find_mut(streamID, peerID);
  if (!m || m->seenIp != seenIp) return false;
  members_.erase(members_.begin() + (m - members_.data()));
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
