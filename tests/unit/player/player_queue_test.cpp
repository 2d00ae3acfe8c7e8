// Packet and picture queues: order and byte counts, the abort rule, and a
// blocked taker and a blocked producer released by abort and condSigal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "CPacketQueue.h"
#include "CVideoPictureQueue.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

// The packet owns size bytes, all set to fill, so the first byte identifies the packet when it
// comes out.
AVPacket* makePacket(int size, uint8_t fill) {
  AVPacket* p = av_packet_alloc();
  EXPECT_EQ(0, av_new_packet(p, size));
  memset(p->data, fill, (size_t)size);
  return p;
}

// Waits up to 10 s for the flag, returning as soon as it is set.
bool waitFor(const std::atomic<bool>& flag) {
  // The loop makes 1000 checks 10 ms apart, for at most about 10 s.
  for (int i = 0; i < 1000 && !flag.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return flag.load();
}

TEST(PacketQueue, KeepsOrderAndCountsBytes) {
  CPacketQueue q;
  for (int i = 1; i <= 3; i++) {
    AVPacket* p = makePacket(100 * i, (uint8_t)i);
    ASSERT_EQ(0, q.put_packet(p));
    // put_packet takes over the data, leaving an empty shell that the caller still frees; the byte
    // count is 100 + 200 + 300 = 600.
    EXPECT_EQ(nullptr, p->data);  // moved into the queue
    av_packet_free(&p);
  }
  EXPECT_EQ(3, q.count());
  EXPECT_EQ(600, q.byte_size());
  AVPacket* out = av_packet_alloc();
  for (int i = 1; i <= 3; i++) {
    // A second argument of 0 means non-blocking, and 1 means a packet was taken; packets come out
    // in the order they were put in.
    ASSERT_EQ(1, q.get_packet(out, 0));
    EXPECT_EQ(100 * i, out->size);
    EXPECT_EQ(i, out->data[0]);
    av_packet_unref(out);
  }
  EXPECT_EQ(0, q.byte_size());
  // An empty queue with a non-blocking take returns 0 at once rather than waiting.
  EXPECT_EQ(0, q.get_packet(out, 0));  // empty, non-blocking: at once
  av_packet_free(&out);
}

TEST(PacketQueue, BorrowedDataIsCopiedOnEntry) {
  CPacketQueue q;
  uint8_t buf[16];
  memset(buf, 7, sizeof buf);
  AVPacket* p = av_packet_alloc();
  // The data points into a stack buffer with no reference attached, so the queue must copy it;
  // zeroing buf afterwards does not change the 7s that come out.
  p->data = buf;
  p->size = sizeof buf;
  ASSERT_EQ(0, q.put_packet(p));
  memset(buf, 0, sizeof buf);
  AVPacket* out = av_packet_alloc();
  ASSERT_EQ(1, q.get_packet(out, 1));
  ASSERT_NE(buf, out->data);
  EXPECT_EQ(7, out->data[15]);
  av_packet_free(&out);
  av_packet_free(&p);
}

TEST(PacketQueue, AbortedQueueTakesNothingAndStillAccepts) {
  CPacketQueue q;
  AVPacket* p = makePacket(10, 1);
  ASSERT_EQ(0, q.put_packet(p));
  q.abort();
  AVPacket* out = av_packet_alloc();
  // After abort, takes return -1 whether blocking or not, remove nothing and leave out empty. Puts
  // are still accepted, and the count rises to 2.
  EXPECT_EQ(-1, q.get_packet(out, 1));
  EXPECT_EQ(-1, q.get_packet(out, 0));
  EXPECT_EQ(nullptr, out->data);
  EXPECT_EQ(1, q.count());
  av_packet_free(&p);
  p = makePacket(10, 2);
  EXPECT_EQ(0, q.put_packet(p));  // freed with the queue
  EXPECT_EQ(2, q.count());
  av_packet_free(&p);
  av_packet_free(&out);
}

// A taker blocked on an empty queue stays blocked until a packet comes (it
// gets it: 1) or the queue is aborted (-1).
TEST(PacketQueue, BlockedTakerGetsAPacketOrTheAbort) {
  // Each case is an action that should release the blocked taker, with the result get_packet is
  // then expected to return.
  struct Case {
    const char* name;
    std::function<void(CPacketQueue&)> release;
    int result;
  };
  const Case cases[] = {
      {"a packet",
       [](CPacketQueue& q) {
         AVPacket* p = makePacket(5, 1);
         EXPECT_EQ(0, q.put_packet(p));
         av_packet_free(&p);
       },
       1},
      {"the abort", [](CPacketQueue& q) { q.abort(); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CPacketQueue q;
    std::atomic<bool> got{false};
    std::atomic<int> result{0};
    std::thread taker([&] {
      AVPacket* out = av_packet_alloc();
      // A second argument of 1 blocks while the queue is empty.
      result = q.get_packet(out, 1);
      got = true;
      av_packet_free(&out);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The 50 ms wait shows only that the taker had not returned by then, not that it is blocked
    // forever.
    EXPECT_FALSE(got.load());
    c.release(q);
    EXPECT_TRUE(waitFor(got));
    taker.join();
    EXPECT_EQ(c.result, result.load());
  }
}

AVFrame* makeFrame(int w, int h) {
  AVFrame* f = av_frame_alloc();
  f->width = w;
  f->height = h;
  f->format = AV_PIX_FMT_YUV420P;
  EXPECT_EQ(0, av_frame_get_buffer(f, 0));
  // The frame has Y set to 100 and both chroma planes set to 128; the chroma planes have (h + 1) /
  // 2 rows.
  for (int p = 0; p < 3; p++)
    memset(f->data[p], p ? 128 : 100, (size_t)f->linesize[p] * (p ? (h + 1) / 2 : h));
  return f;
}

TEST(PictureQueue, ProducerWaitsForAFreeSlotUntilAbortAndWake) {
  CVideoPictureQueue pq;
  CPacketQueue videoq;
  AVFrame* f = makeFrame(32, 24);
  // The fourth queue_picture blocks because the queue already holds three pictures and none is
  // displayed.
  for (int i = 0; i < 3; i++) ASSERT_EQ(0, pq.queue_picture(nullptr, &videoq, f, i * 0.04));
  EXPECT_EQ(3, pq.get_size());
  EXPECT_DOUBLE_EQ(0.0, pq.get_current_pts());
  std::atomic<bool> returned{false};
  std::atomic<int> result{1};
  std::thread producer([&] {
    result = pq.queue_picture(nullptr, &videoq, f, 0.12);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  // The packet queue is aborted before condSigal, so the producer sees the abort once it wakes. It
  // returns -1 and the queue still holds three pictures.
  videoq.abort();
  pq.condSigal();
  EXPECT_TRUE(waitFor(returned));
  producer.join();
  EXPECT_EQ(-1, result.load());
  EXPECT_EQ(3, pq.get_size());
  av_frame_free(&f);
}

TEST(PictureQueue, NoPacketQueueIsAFailure) {
  CVideoPictureQueue pq;
  AVFrame* f = makeFrame(16, 16);
  // Without a packet queue, queue_picture fails at once with -1, queues nothing, and leaves the
  // current pts at 0.0.
  EXPECT_EQ(-1, pq.queue_picture(nullptr, nullptr, f, 0));
  EXPECT_EQ(0, pq.get_size());
  EXPECT_DOUBLE_EQ(0.0, pq.get_current_pts());
  av_frame_free(&f);
}

}  // namespace
