// The core's list: a doubly linked list with a counted head, holding untyped
// payload pointers with a length. The caller chooses at insertion whether the
// list keeps its pointer or a private copy of the bytes. Elements are freed by
// whoever unlinks them; payloads are never freed by the list (copies made with
// QUEUE_COPY are malloc'd and are released with free()).
#ifndef SPEER_QUEUE_H
#define SPEER_QUEUE_H

#include <stdint.h>

#include "spatomic.h"

// Bits of the flag argument.
#define QUEUE_COPY 0x01    // insert: store a private copy of len payload bytes
#define QUEUE_HEAD 0x02    // insert at / take the head
#define QUEUE_TAIL 0x04    // insert at (wins over head) / take the tail
#define QUEUE_CURSOR 0x08  // get: return the element under the cursor and advance
#define QUEUE_PEEK 0x10    // get with head or tail: leave the element in place

struct queue_elm {
  queue_elm* prev;  // none at the head
  queue_elm* next;  // none at the tail
  int32_t datalen;  // payload length given at insertion
  void* pdata;      // the payload
};

struct queue {
  // Number of elements. Written by the owning thread only; other threads may
  // read it (the status snapshot counts the peer connections).
  sp_atomic_i32 size;
  queue_elm* head;
  queue_elm* tail;
  queue_elm* next;  // cursor for stepwise reading
};

// Clears the four fields of que and returns it; with none, allocates a new
// head (release it with free()) or returns none when memory runs out.
queue* queue_init(queue* que);

// 0 on success; -1 when an allocation fails or neither head nor tail is asked
// for (nothing is inserted then). The cursor is not changed.
int32_t queue_insert(queue* que, void* pdata, int32_t len, int32_t flag);

// Takes (or peeks at) an element and returns its payload, storing its length
// through len when len is given; none when the list is empty or the requested
// element does not exist.
void* queue_get(queue* que, int32_t* len, int32_t flag);

// Unlinks pqelm and frees the element, not its payload. When the cursor is on
// pqelm it moves to pqelm's successor.
void queue_del(queue* que, queue_elm* pqelm);

int32_t queue_size(queue* que);

// Diagnostic hook for a byte buffer; prints nothing.
void dumphex(const void* buf, int len);

#endif
