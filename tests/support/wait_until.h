// Waits for a condition: true as soon as it holds, false once the bound (a
// generous one: a loaded machine is slow) passes without it.
#pragma once

#include <unistd.h>

#include <chrono>

template <class F>
bool wait_until(F f, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    ::usleep(100);
  }
  return f();
}
