// The core's counted doubly linked list: append, insert, take from either end,
// remove, and a cursor that survives removal of the element under it.

#include "queue.h"

#include <stdlib.h>
#include <string.h>

// With a null que a new record is allocated; otherwise the given record is reset in place, without
// freeing any elements it still links.
queue* queue_init(queue* que) {
  if (!que) {
    que = (queue*)malloc(sizeof(queue));
    if (!que) return nullptr;
  }
  que->size.store(0);
  que->head = nullptr;
  que->tail = nullptr;
  que->next = nullptr;
  return que;
}

int32_t queue_insert(queue* que, void* pdata, int32_t len, int32_t flag) {
  if (!que || !(flag & (QUEUE_HEAD | QUEUE_TAIL))) return -1;
  void* payload = pdata;
  if (flag & QUEUE_COPY) {
    if (len < 0) return -1;
    // A copy of zero bytes still allocates one byte, so the element gets a pointer of its own that
    // can be freed; without QUEUE_COPY the element points at the caller's data.
    payload = malloc(len > 0 ? (size_t)len : 1);
    if (!payload) return -1;
    if (len > 0) memcpy(payload, pdata, (size_t)len);
  }
  queue_elm* e = (queue_elm*)malloc(sizeof(queue_elm));
  if (!e) {
    if (flag & QUEUE_COPY) free(payload);
    return -1;
  }
  e->datalen = len;
  e->pdata = payload;
  // QUEUE_TAIL is checked first, so a flag with both ends set appends.
  if (flag & QUEUE_TAIL) {
    e->next = nullptr;
    e->prev = que->tail;
    if (que->tail)
      que->tail->next = e;
    else
      que->head = e;
    que->tail = e;
  } else {
    e->prev = nullptr;
    e->next = que->head;
    if (que->head)
      que->head->prev = e;
    else
      que->tail = e;
    que->head = e;
  }
  ++que->size;
  return 0;
}

// Unlinks e, keeping head, tail and the cursor valid.
static void unlink_elm(queue* que, queue_elm* e) {
  if (e->prev)
    e->prev->next = e->next;
  else
    que->head = e->next;
  if (e->next)
    e->next->prev = e->prev;
  else
    que->tail = e->prev;
  // Moving the cursor on keeps a walk going when the element under it is removed.
  if (que->next == e) que->next = e->next;
  --que->size;
}

void* queue_get(queue* que, int32_t* len, int32_t flag) {
  if (!que || que->size.load() <= 0) return nullptr;
  queue_elm* e;
  // QUEUE_HEAD is checked before QUEUE_TAIL and QUEUE_CURSOR. Peeking the head points the cursor
  // at the second element; taking the head points it at the new head.
  if (flag & QUEUE_HEAD) {
    e = que->head;
    if (!e) return nullptr;
    if (flag & QUEUE_PEEK) {
      que->next = e->next;
    } else {
      unlink_elm(que, e);
      que->next = que->head;
    }
  } else if (flag & QUEUE_TAIL) {
    e = que->tail;
    if (!e) return nullptr;
    if (!(flag & QUEUE_PEEK)) unlink_elm(que, e);
  } else if (flag & QUEUE_CURSOR) {
    e = que->next;
    if (!e) return nullptr;
    que->next = e->next;
    if (len) *len = e->datalen;
    return e->pdata;
  } else {
    return nullptr;
  }
  if (len) *len = e->datalen;
  void* p = e->pdata;
  // Only the element is freed; the returned payload now belongs to the caller.
  if (!(flag & QUEUE_PEEK)) free(e);
  return p;
}

// The payload is not freed, only the element.
void queue_del(queue* que, queue_elm* pqelm) {
  if (!que || !pqelm) return;
  unlink_elm(que, pqelm);
  free(pqelm);
}

int32_t queue_size(queue* que) { return que ? que->size.load() : 0; }

void dumphex(const void*, int) {}
