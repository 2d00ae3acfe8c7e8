// The fuzz targets' set-up, once per process: the core's diagnostic lines
// go nowhere (they are not what is tested), and a target on the test's
// clock installs it (installClock, e.g. VirtualClock::install), so that
// runs replay alike.
#pragma once

#include <stdio.h>

// False when standard output cannot be sent away (the input is skipped).
inline bool qem_fuzz_setup(void (*installClock)()) {
  static bool ready = false;
  if (ready) return true;
  if (!freopen("/dev/null", "w", stdout)) return false;
  if (installClock) installClock();
  ready = true;
  return true;
}
