// Packet queue between the demultiplexing thread and a decoder: nodes are
// appended under the queue's mutex and taken from the head, the taker
// waiting on the condition variable while the queue is empty.
#include "CPacketQueue.h"

#include <new>

CPacketQueue::CPacketQueue() : mutex(SDL_CreateMutex()), cond(SDL_CreateCond()) {}

CPacketQueue::~CPacketQueue() {
  Node* n = first_pkt;
  while (n) {
    Node* next = n->next;
    av_packet_free(&n->pkt);
    delete n;
    n = next;
  }
  first_pkt = last_pkt = nullptr;
  if (cond) SDL_DestroyCond(cond);
  if (mutex) SDL_DestroyMutex(mutex);
}

int CPacketQueue::put_packet(AVPacket* packet) {
  if (!packet || !mutex || !cond) return -1;
  // The queued packet must own its data: make a reference-counted copy of
  // data that only borrows its buffer.
  if (!packet->buf && packet->size > 0 && av_packet_make_refcounted(packet) < 0) return -1;
  Node* node = new (std::nothrow) Node;
  if (!node) return -1;
  node->pkt = av_packet_alloc();
  if (!node->pkt) {
    delete node;
    return -1;
  }
  av_packet_move_ref(node->pkt, packet);
  node->next = nullptr;
  int bytes = node->pkt->size;

  SDL_mutexP(mutex);
  if (!last_pkt)
    first_pkt = node;
  else
    last_pkt->next = node;
  last_pkt = node;
  nb_packets.fetch_add(1);
  size.fetch_add(bytes);
  SDL_CondSignal(cond);
  SDL_mutexV(mutex);
  return 0;
}

int CPacketQueue::get_packet(AVPacket* packet, int block) {
  if (!mutex || !cond) return -1;
  int ret;
  SDL_mutexP(mutex);
  for (;;) {
    if (abort_request.load()) {
      ret = -1;
      break;
    }
    Node* node = first_pkt;
    if (node) {
      first_pkt = node->next;
      if (!first_pkt) last_pkt = nullptr;
      nb_packets.fetch_sub(1);
      size.fetch_sub(node->pkt->size);
      av_packet_move_ref(packet, node->pkt);
      av_packet_free(&node->pkt);
      delete node;
      ret = 1;
      break;
    }
    if (!block) {
      ret = 0;
      break;
    }
    SDL_CondWait(cond, mutex);
  }
  SDL_mutexV(mutex);
  return ret;
}

void CPacketQueue::abort() {
  if (!mutex || !cond) {
    abort_request.store(1);
    return;
  }
  SDL_mutexP(mutex);
  abort_request.store(1);
  SDL_CondSignal(cond);
  SDL_mutexV(mutex);
}
