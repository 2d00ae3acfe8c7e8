// Packet queue between the player's demultiplexing thread and a decoder (the
// audio callback or the video thread): a locked FIFO of compressed packets
// with a byte count that bounds how far the demultiplexer reads ahead.
#ifndef QEM_CPACKETQUEUE_H
#define QEM_CPACKETQUEUE_H

#include <atomic>

#include <SDL/SDL.h>

extern "C" {
#include <libavcodec/packet.h>
}

class CPacketQueue {
 public:
  CPacketQueue();
  virtual ~CPacketQueue();

  // Queues the packet. Its data is moved into the queue (the caller's packet
  // is left blank); data that is not reference-counted is copied first.
  // 0 when queued, -1 when the data cannot be kept or no node can be had (the
  // caller still owns the packet and frees it).
  int put_packet(AVPacket* packet);
  // 1 with the head packet moved into `packet` (the taker unreferences it when
  // done); 0 when empty and `block` is 0; -1 once aborted, queued or not.
  int get_packet(AVPacket* packet, int block);
  // Marks the queue aborted for good and wakes a waiting taker.
  void abort();

  bool aborted() const { return abort_request.load() != 0; }
  int count() const { return nb_packets.load(); }
  // Sum of the queued packets' sizes; read without the lock as a fill level.
  int byte_size() const { return size.load(); }

 private:
  struct Node {
    AVPacket* pkt;  // owned packet, holding a reference to its data
    Node* next;
  };

  CPacketQueue(const CPacketQueue&) = delete;
  CPacketQueue& operator=(const CPacketQueue&) = delete;

  Node* first_pkt = nullptr;
  Node* last_pkt = nullptr;
  std::atomic<int> nb_packets{0};
  std::atomic<int> size{0};
  std::atomic<int> abort_request{0};
  SDL_mutex* mutex;
  SDL_cond* cond;
};

#endif
