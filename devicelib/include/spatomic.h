// A word that two threads share, kept inside the core's plain records.
//
// The records of the core are plain structures that are cleared byte by byte
// when a channel slot is set up again, so the shared words cannot be
// std::atomic members (those make a record non-trivially-copyable). sp_atomic
// holds the plain value and reads and writes it only through the compiler's
// atomic operations: loads acquire, stores release, read-modify-write
// operations are acquire-release. It converts to and from its value type, so
// code can use it like the plain field it replaces.
#ifndef SPATOMIC_H
#define SPATOMIC_H

#include <stdint.h>

template <typename T>
struct sp_atomic {
  T v;

  T load() const { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
  void store(T x) { __atomic_store_n(&v, x, __ATOMIC_RELEASE); }
  T exchange(T x) { return __atomic_exchange_n(&v, x, __ATOMIC_ACQ_REL); }
  bool compare_exchange(T& expected, T desired) {
    return __atomic_compare_exchange_n(&v, &expected, desired, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
  }
  T fetch_add(T x) { return __atomic_fetch_add(&v, x, __ATOMIC_ACQ_REL); }
  T fetch_sub(T x) { return __atomic_fetch_sub(&v, x, __ATOMIC_ACQ_REL); }

  operator T() const { return load(); }
  sp_atomic& operator=(T x) {
    store(x);
    return *this;
  }
  T operator++() { return fetch_add(1) + 1; }
  T operator--() { return fetch_sub(1) - 1; }
  T operator++(int) { return fetch_add(1); }
  T operator--(int) { return fetch_sub(1); }
  T operator+=(T x) { return fetch_add(x) + x; }
  T operator-=(T x) { return fetch_sub(x) - x; }
};

typedef sp_atomic<int32_t> sp_atomic_i32;
typedef sp_atomic<uint32_t> sp_atomic_u32;
typedef sp_atomic<uint64_t> sp_atomic_u64;

#endif
