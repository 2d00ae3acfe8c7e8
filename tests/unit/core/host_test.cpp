// The slot's host object survives slot set-ups with its mutex live.
#include <gtest/gtest.h>

#include <memory>

#include "psocket_udp.h"
#include "spdata_host.h"

TEST(CoreSlotHost, HostObjectOutlivesSlotSetUp) {
  std::unique_ptr<speer_global_data> g(new speer_global_data());
  speer_data& sd = g->spdatas[0];
  spdata_init_sc(&sd, g.get());
  EXPECT_EQ(sd.host, nullptr);
  PHOST* h = spdata_host(&sd);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(spdata_host(&sd), h);  // created once
  EXPECT_EQ(h->m_host, nullptr);

  // A dirty run and a new set-up keep the same object; its mutex still works.
  sd.quit = 1;
  sd.sperrno = -39;
  spdata_init_sc(&sd, g.get());
  EXPECT_EQ(sd.host, h);
  EXPECT_EQ(sd.quit, 0);
  EXPECT_EQ(psmutex_lock(&h->mutex), 0);
  EXPECT_EQ(psmutex_unlock(&h->mutex), 0);

  spdata_host_release(&sd);
  EXPECT_EQ(sd.host, nullptr);
  spdata_host_release(&sd);  // nothing left to release
  spdata_uninit_sc(&sd);
}
