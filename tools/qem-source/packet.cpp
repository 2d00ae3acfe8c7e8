// The source's check of the ASF data packets it passes on (packet.h).
#include "packet.h"

bool source_asf_packet_times(uint8_t* p, size_t len, const asf_stream_set* streams, uint8_t** send,
                             std::vector<uint8_t*>* pts) {
  pts->clear();
  if (len > SPFRAME_ASF_PACKET_MAX) return false;
  asf_packet_walk w;
  if (asf_walk_packet(p, (int64_t)len, (uint32_t)len, streams, &w) != ASF_WALK_WHOLE) return false;
  // A time the source could not move with the others would run out of step.
  if (w.ptsNarrow > 0) return false;
  *send = p + w.sendAt;
  for (int32_t i = 0; i < w.npts; ++i) pts->push_back(p + w.ptsAt[i]);
  return true;
}
