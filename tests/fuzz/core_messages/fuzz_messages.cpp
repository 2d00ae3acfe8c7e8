// Feeds arbitrary bytes to the message readers. The first input byte picks
// the header form (bit 0: broker); the rest is the message, handed over in an
// allocation of exactly its length as the socket layer hands one over. Every
// message that is taken must be written again to the same bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "speer-io.h"

namespace {

int rewrite(const speer_msg& m, uint8_t* buf, size_t cap) {
  const auto& u = m.u;
  if (m.broker) {
    switch (m.type) {
      case MSG_QUIT: return msg_quit_broker_write(buf, cap, m.peerID, &u.quit);
      case MSG_START_STREAM: return msg_start_stream_broker_write(buf, cap, m.peerID, &u.start);
      case MSG_GET_STREAM_PEERSLIST: return msg_get_stream_peerslist_broker_write(buf, cap, m.peerID, &u.getPeers);
      case MSG_SET_STREAM_ORIGINATOR: return msg_set_stream_originator_write(buf, cap, m.peerID, &u.originator);
      case MSG_PUT_PEER_INFO: return msg_put_peer_info_broker_write(buf, cap, m.peerID, &u.peerInfo);
      case MSG_SYNC_TIME: return msg_sync_time_write(buf, cap, m.peerID, &u.syncTime);
      case MSG_EXCHANGE_ADDRESS: return msg_exchange_address_write(buf, cap, m.peerID, &u.exchangeAddress);
    }
    return -2;
  }
  switch (m.type) {
    case MSG_DENY: return msg_deny_write(buf, cap, &u.deny);
    case MSG_CONNECT:
    case MSG_GET_STREAM_HEADER: return msg_connect_write(buf, cap, (uint8_t)m.type, &u.connect);
    case MSG_QUIT: return msg_quit_write(buf, cap, &u.quit);
    case MSG_PUT_PEERID: return msg_put_peerid_write(buf, cap, &u.putPeerID);
    case MSG_START_STREAM: return msg_start_stream_write(buf, cap, &u.start);
    case MSG_GET_STREAM_PEERSLIST: return msg_get_stream_peerslist_write(buf, cap, &u.getPeers);
    case MSG_PUT_RESOURCE_HEADER:
    case MSG_NEW_RESOURCE_HEADER: return msg_put_stream_header_write(buf, cap, (uint8_t)m.type, &u.header);
    case MSG_EXCHANGE_BLOCK_INFO: return msg_exchange_block_info_write(buf, cap, &u.blockInfo);
    case MSG_PUT_PEER_INFO: return msg_put_peer_info_write(buf, cap, &u.peerInfo);
    case MSG_GET_BLOCK_DATA: return msg_get_block_data_write(buf, cap, &u.getBlock);
    case MSG_PUT_BLOCK_DATA: return msg_put_block_data_write(buf, cap, &u.putBlock);
    case MSG_PUT_BLOCK_DATA_OFFSET: return msg_put_block_data_offset_write(buf, cap, &u.putBlockOffset);
    case MSG_PUT_PEERPRIORITY:
    case MSG_PUT_PEERMASTER:
    case MSG_PUT_HAVEMASTER: return msg_peer_master_write(buf, cap, (uint8_t)m.type, &u.master);
    case MSG_CANCEL_BLOCK: return msg_cancel_block_write(buf, cap, &u.cancel);
  }
  return -2;  // forms with optional or ignored bytes are not compared
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int broker = data[0] & 1;
  size_t len = size - 1;
  uint8_t* msg = (uint8_t*)malloc(len ? len : 1);
  if (!msg) return 0;
  if (len) memcpy(msg, data + 1, len);

  (void)msg_type(msg, len);
  (void)msg_type_broker(msg, len);
  speer_msg m;
  if (speer_msg_parse(msg, len, broker, &m) == 0) {
    if (m.type == MSG_PUT_STREAM_PEERSLIST) {
      peerAddr a;
      for (int i = 0; i < m.u.putPeers.count; ++i) {
        if (msg_put_stream_peerslist_record(&m.u.putPeers, i, &a) != 0) abort();
      }
      if ((size_t)m.u.putPeers.count * PEER_ADDR_SIZE >
          len - (broker ? MSG_PUT_STREAM_PEERSLIST_BROKER_HEAD : MSG_PUT_STREAM_PEERSLIST_HEAD))
        abort();
    }
    std::vector<uint8_t> out(len + 1);
    int n = rewrite(m, out.data(), out.size());
    if (n >= 0) {
      // The writers put msgLen in network order and version 1 (which no
      // reader keeps); the rest must match the input up to the fixed
      // layout's length.
      size_t v = broker ? 10 : 2;
      if ((size_t)n > v) out[v] = msg[v];
      if ((size_t)n > len || memcmp(out.data() + 2, msg + 2, (size_t)n - 2) != 0) abort();
    }
  }
  free(msg);
  return 0;
}
