// The list against a model under random operations, plus its edge cases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <list>
#include <random>
#include <vector>

#include "queue.h"

namespace {

void checkInvariants(queue* q) {
  int n = 0;
  queue_elm* prev = nullptr;
  for (queue_elm* e = q->head; e; e = e->next) {
    ASSERT_EQ(e->prev, prev);
    prev = e;
    ++n;
  }
  ASSERT_EQ(q->tail, prev);
  ASSERT_EQ(queue_size(q), n);
  ASSERT_EQ(q->head == nullptr, q->tail == nullptr);
}

std::vector<intptr_t> contents(queue* q) {
  std::vector<intptr_t> v;
  for (queue_elm* e = q->head; e; e = e->next) v.push_back((intptr_t)e->pdata);
  return v;
}

void* tag(intptr_t v) { return (void*)v; }

}  // namespace

TEST(CoreQueue, EdgeCases) {
  queue q;
  queue_init(&q);
  int32_t len = -1;
  EXPECT_EQ(queue_get(&q, &len, QUEUE_HEAD), nullptr);
  EXPECT_EQ(len, -1);  // no length stored on an empty list

  ASSERT_EQ(queue_insert(&q, tag(1), 1, QUEUE_TAIL), 0);
  EXPECT_EQ(q.head, q.tail);
  ASSERT_EQ(queue_insert(&q, tag(2), 2, QUEUE_HEAD), 0);
  EXPECT_EQ(q.tail->pdata, tag(1));
  EXPECT_EQ(q.tail->prev, q.head);
  EXPECT_EQ(queue_insert(&q, tag(3), 3, 0), -1);           // neither head nor tail
  EXPECT_EQ(queue_insert(&q, tag(3), 3, QUEUE_CURSOR), -1);
  ASSERT_EQ(queue_insert(&q, tag(3), 3, QUEUE_HEAD | QUEUE_TAIL), 0);  // 0x06: tail wins
  EXPECT_EQ(contents(&q), (std::vector<intptr_t>{2, 1, 3}));

  // Peek at the head, then cursor reads walk the rest.
  EXPECT_EQ(queue_get(&q, &len, QUEUE_HEAD | QUEUE_PEEK), tag(2));
  EXPECT_EQ(len, 2);
  EXPECT_EQ(queue_get(&q, &len, QUEUE_CURSOR), tag(1));
  EXPECT_EQ(queue_get(&q, &len, QUEUE_CURSOR), tag(3));
  EXPECT_EQ(queue_get(&q, &len, QUEUE_CURSOR), nullptr);
  EXPECT_EQ(queue_size(&q), 3);
  EXPECT_EQ(queue_get(&q, &len, 0x20), nullptr);  // no position asked for

  // Take everything; the list is empty again.
  EXPECT_EQ(queue_get(&q, &len, QUEUE_TAIL), tag(3));
  EXPECT_EQ(queue_get(&q, &len, QUEUE_HEAD), tag(2));
  EXPECT_EQ(queue_get(&q, &len, QUEUE_HEAD), tag(1));
  EXPECT_EQ(q.head, nullptr);
  EXPECT_EQ(q.tail, nullptr);
  EXPECT_EQ(queue_size(&q), 0);

  // Peek at the head of a one-element list leaves the cursor none.
  queue_insert(&q, tag(4), 4, QUEUE_TAIL);
  EXPECT_EQ(queue_get(&q, &len, QUEUE_HEAD | QUEUE_PEEK), tag(4));
  EXPECT_EQ(q.next, nullptr);
  queue_get(&q, &len, QUEUE_HEAD);

  // A copy is a private allocation of len bytes.
  char text[] = "peer";
  ASSERT_EQ(queue_insert(&q, text, 5, QUEUE_COPY | QUEUE_TAIL), 0);
  text[0] = 'X';
  char* copy = (char*)queue_get(&q, &len, QUEUE_HEAD);
  ASSERT_NE(copy, text);
  EXPECT_STREQ(copy, "peer");
  EXPECT_EQ(len, 5);
  free(copy);

  queue* fresh = queue_init(nullptr);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(queue_size(fresh), 0);
  free(fresh);
}

// Removing the element under the cursor moves the cursor to its successor;
// the tail take and queue_del never leave it on a freed element.
TEST(CoreQueue, CursorSurvivesRemoval) {
  queue q;
  queue_init(&q);
  for (intptr_t i = 1; i <= 4; ++i) queue_insert(&q, tag(i), 0, QUEUE_TAIL);
  int32_t len;
  queue_get(&q, &len, QUEUE_HEAD | QUEUE_PEEK);  // cursor on 2
  queue_del(&q, q.head->next);                   // delete 2
  EXPECT_EQ(queue_get(&q, &len, QUEUE_CURSOR), tag(3));
  EXPECT_EQ(q.next, q.tail);                      // cursor on 4
  EXPECT_EQ(queue_get(&q, &len, QUEUE_TAIL), tag(4));
  EXPECT_EQ(q.next, nullptr);
  EXPECT_EQ(queue_get(&q, &len, QUEUE_CURSOR), nullptr);
  while (queue_get(&q, &len, QUEUE_HEAD)) {
  }
}

TEST(CoreQueue, MatchesModelUnderRandomOperations) {
  std::mt19937 rng(4242);
  queue q;
  queue_init(&q);
  std::list<intptr_t> model;
  // Model cursor: an index into the model, or -1 for none.
  int cursor = -1;
  intptr_t nextTag = 1;
  for (int step = 0; step < 20000; ++step) {
    int op = (int)(rng() % 8);
    int32_t len = -7;
    switch (op) {
      case 0:
      case 1: {  // insert at head, tail, or both bits (tail wins)
        int flag = op == 0 ? QUEUE_HEAD : ((rng() & 1) ? QUEUE_TAIL : QUEUE_HEAD | QUEUE_TAIL);
        intptr_t t = nextTag++;
        ASSERT_EQ(queue_insert(&q, tag(t), (int32_t)t, flag), 0);
        if (flag & QUEUE_TAIL) {
          model.push_back(t);
        } else {
          model.push_front(t);
          if (cursor >= 0) ++cursor;
        }
        break;
      }
      case 2: {  // take head
        void* p = queue_get(&q, &len, QUEUE_HEAD);
        if (model.empty()) {
          ASSERT_EQ(p, nullptr);
        } else {
          ASSERT_EQ(p, tag(model.front()));
          ASSERT_EQ(len, (int32_t)model.front());
          model.pop_front();
          cursor = model.empty() ? -1 : 0;
        }
        break;
      }
      case 3: {  // take tail
        void* p = queue_get(&q, &len, QUEUE_TAIL);
        if (model.empty()) {
          ASSERT_EQ(p, nullptr);
        } else {
          ASSERT_EQ(p, tag(model.back()));
          if (cursor == (int)model.size() - 1) cursor = -1;
          model.pop_back();
        }
        break;
      }
      case 4: {  // peek head
        void* p = queue_get(&q, &len, QUEUE_HEAD | QUEUE_PEEK);
        if (model.empty()) {
          ASSERT_EQ(p, nullptr);
        } else {
          ASSERT_EQ(p, tag(model.front()));
          cursor = model.size() > 1 ? 1 : -1;
        }
        break;
      }
      case 5: {  // cursor read
        void* p = queue_get(&q, &len, QUEUE_CURSOR);
        if (model.empty() || cursor < 0) {
          ASSERT_EQ(p, nullptr);
        } else {
          auto it = model.begin();
          std::advance(it, cursor);
          ASSERT_EQ(p, tag(*it));
          cursor = cursor + 1 < (int)model.size() ? cursor + 1 : -1;
        }
        break;
      }
      case 6: {  // delete a random element
        if (model.empty()) break;
        int idx = (int)(rng() % model.size());
        queue_elm* e = q.head;
        for (int i = 0; i < idx; ++i) e = e->next;
        queue_del(&q, e);
        auto it = model.begin();
        std::advance(it, idx);
        model.erase(it);
        if (cursor == idx && cursor >= (int)model.size()) cursor = -1;
        else if (cursor > idx) --cursor;
        break;
      }
      case 7: {  // peek tail
        void* p = queue_get(&q, &len, QUEUE_TAIL | QUEUE_PEEK);
        if (model.empty()) ASSERT_EQ(p, nullptr);
        else ASSERT_EQ(p, tag(model.back()));
        break;
      }
    }
    checkInvariants(&q);
    ASSERT_EQ(contents(&q), std::vector<intptr_t>(model.begin(), model.end())) << "step " << step;
    if (cursor < 0) {
      ASSERT_EQ(q.next, nullptr) << "step " << step;
    } else {
      auto it = model.begin();
      std::advance(it, cursor);
      ASSERT_NE(q.next, nullptr) << "step " << step;
      ASSERT_EQ(q.next->pdata, tag(*it)) << "step " << step;
    }
  }
  int32_t len;
  while (queue_get(&q, &len, QUEUE_HEAD)) {
  }
}
