// Feeds arbitrary headers, block cuttings and stream bytes to the two packet
// senders of the player port, reading what they write through a socket pair.
//
// Input: byte 0 picks the stream type (low two bits: 1-4) and options (0x04
// a pending program at a block, 0x08 the header counted as sent, 0x10 a
// reader that pauses); bytes 1-2 (big-endian) the header length, then the
// header; then byte n (number of blocks, 1..64), n cut lengths (2 bytes
// each, big-endian; cut at the bytes that remain), one byte of held-block
// mask per block (bit 0 set: not held), and the rest is the stream cut into blocks.
#include <stdio.h>
#include <unistd.h>

#include "fuzz_setup.h"
#include "frame_rig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!qem_fuzz_setup(nullptr)) return 0;
  if (size < 4) return 0;
  size_t pos = 0;
  uint8_t opt = data[pos++];
  uint32_t type = (opt & 3) + 1;
  size_t hlen = be16_get(data + pos);
  pos += 2;
  if (hlen > size - pos) hlen = size - pos;
  Bytes header(data + pos, data + pos + hlen);
  pos += hlen;
  if (pos >= size) return 0;
  int n = data[pos++] % 64 + 1;
  std::vector<size_t> cuts;
  for (int i = 0; i < n && pos + 2 <= size; ++i) {
    cuts.push_back(be16_get(data + pos));
    pos += 2;
  }
  std::vector<uint8_t> heldMask;
  for (int i = 0; i < (int)cuts.size() && pos < size; ++i) heldMask.push_back(data[pos++]);
  Bytes rest(data + pos, data + size);

  Slot s;
  s.setHeader(header, type);
  const uint32_t ws = 0xFFFFFFF0u;  // block numbers wrap inside the window
  s.openWindow((int)cuts.size() + 3, ws);
  size_t off = 0;
  for (size_t i = 0; i < cuts.size(); ++i) {
    size_t len = cuts[i] < rest.size() - off ? cuts[i] : rest.size() - off;
    bool held = i < heldMask.size() ? (heldMask[i] & 1) == 0 : true;
    if (held) s.hold(ws + (uint32_t)i, Bytes(rest.begin() + (long)off, rest.begin() + (long)(off + len)));
    off += len;
  }
  if (opt & 0x04) {
    s.sp->streamNew.header = (uint8_t*)malloc(1);
    s.sp->streamNew.sizeHeader = 1;
    s.sp->streamNew.streamInfo.blockStart = ws + (uint32_t)(cuts.size() / 2);
  }
  Pipe p(4096);
  if (!p.sply) return 0;
  p.startAt(ws + 1, asf_header_packet_size(s.sp->streamCurrent.header, s.sp->streamCurrent.sizeHeader));
  if (opt & 0x08) {
    p.sply->sentHeader = (uintptr_t)s.sp->streamCurrent.header;
    p.sply->sentHeaderSize = s.sp->streamCurrent.sizeHeader;
  }
  sender_fn send = type <= 2 ? asf_send_block : rm_send_block;
  for (int call = 0; call < 200; ++call) {
    if (send(p.sply, s.sp) < 0) break;
    if (!(opt & 0x10) || call % 3 == 0) p.drain();
    if (call == 100) s.slide(2);  // the window moves under the connection
  }
  p.drain();
  return 0;
}
