// Feeds arbitrary bytes to the message readers. The first input byte picks
// the header form (bit 0: broker); the rest is the message, handed over in an
// allocation of exactly its length as the socket layer hands one over. Every
// message that is taken must be written again (speer_msg_write) to the same
// bytes, up to its fixed layout's length.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "speer-io.h"

namespace {

// Forms in which the reader keeps less than the message holds, so that
// writing it again cannot give the same bytes.
bool writtenAgainAsRead(const speer_msg& m) {
  if (m.broker) return m.type != MSG_DENY;  // four skipped bytes
  return m.type != MSG_ACCEPT || m.u.accept.hasPeerID;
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
    std::vector<uint8_t> out(len + MSG_ACCEPT_SIZE);  // room for a short accept written whole
    int n = speer_msg_write(out.data(), out.size(), &m);
    if (n < 0) abort();  // every parsed message has a writer
    if (writtenAgainAsRead(m)) {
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
