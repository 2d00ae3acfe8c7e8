// Feeds arbitrary message trains to the block-transfer readers of one
// connection, serving and sending what they queue, over a scriptable socket.
//
// Input: byte 0 sets the window size, bytes 1-4 its start; then records of a
// 2-byte length (little-endian) and that many message bytes, each handed to
// the reader its type byte names (the length field is set to the record's
// length, as the socket layer guarantees).
#include <stdio.h>

#include "fuzz_setup.h"
#include "peer_fixture.h"

static void feed(Channel& ch, speer_tag* sio, ScriptSocket* sock, const uint8_t* m, size_t len) {
  Bytes msg(m, m + len);
  if (msg.size() < 4) return;
  be16_put(msg.data(), (uint16_t)msg.size());
  hold_message(sio, msg);
  switch (msg[3]) {
    case MSG_EXCHANGE_BLOCK_INFO: save_msg_exchange_block_info(sio, ch.sp); break;
    case MSG_GET_BLOCK_DATA: save_msg_get_block_data(sio, ch.sp); break;
    case MSG_PUT_BLOCK_DATA: save_msg_put_block_data(sio, ch.sp, sio->pmsg); break;
    case MSG_PUT_BLOCK_DATA_OFFSET: save_msg_put_block_data_offset(sio, ch.sp, sio->pmsg); break;
    case MSG_CANCEL_BLOCK: save_msg_cancel_block(sio, ch.sp); break;
    case MSG_NEW_RESOURCE_HEADER: save_msg_new_resource_header(sio, ch.sp); break;
    case MSG_PUT_PEER_INFO: spso_msg_put_peer_status(sio, ch.sp); break;
    default: break;
  }
  // Send a few packets of whatever got queued, with a room taken from the input.
  sock->sndbuf = 400 + (int)(len * 37 % 1100);
  for (int i = 0; i < 3; ++i) speer_check_sndque(sio, ch.sp);
  sock->sent.clear();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!qem_fuzz_setup(VirtualClock::install)) return 0;
  if (size < 5) return 0;
  Channel ch;
  int n = 2 + data[0] % 100;
  uint32_t start = be32_get(data + 1);
  ch.openWindow(n, start);
  ch.sp->streamCurrent.streamInfo.blockStart = start;
  ch.sp->streamCurrent.streamInfo.blockBufferSize = (uint16_t)n;
  ch.holdBlock(start, Bytes(3000, 0x11));
  ch.holdBlock(start + 1, Bytes());
  ScriptSocket* sock = nullptr;
  speer_tag* sio = ch.addPeer(&sock);
  ch.addPeer();
  size_t pos = 5;
  while (pos + 2 <= size) {
    size_t len = (size_t)data[pos] | ((size_t)data[pos + 1] << 8);
    pos += 2;
    if (len > size - pos) len = size - pos;
    feed(ch, sio, sock, data + pos, len);
    pos += len;
  }
  // Every held block must be whole.
  const block_info* bi = &ch.sp->blockInfo;
  int held = 0;
  for (int i = 0; i < n; ++i)
    if (bi->blockMap[i] & BLOCK_MAP_HELD) {
      ++held;
      const block_data* bd = &bi->blockData[i];
      if (bd->blockSize > 0 && !bd->pdata) __builtin_trap();
      if (bd->blockSize > 0 && bd->blockOff != bd->blockSize && i != (int)((start) % (uint32_t)n)) __builtin_trap();
    }
  if (held != bi->nblockAvailable.load()) __builtin_trap();
  return 0;
}
