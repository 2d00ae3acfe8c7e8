// The process start-up, spchannel_init_sc, against the stand-in NAT-probe
// and time server: the peer id it makes from the public address the probe
// learned (its first four bytes, with the top bit of the third cleared, then
// two random 16-bit numbers), the login it records, and its failure line and
// -1 when the network service is not there.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "natd.h"
#include "settings.h"
#include "spchannel.h"
#include "spdata_host.h"
#include "speer-io.h"
#include "speer_na.h"

namespace {

class ChannelInit : public ::testing::Test {
 protected:
  std::unique_ptr<speer_global_data> g{new speer_global_data()};
  qem_settings saved;

  void SetUp() override {
    saved = *qem_settings_get();
    memset((void*)g.get(), 0, sizeof *g);
  }
  void TearDown() override {
    stop_time_sync();
    for (int i = 0; i < SPEER_MAX_CHANNELS; ++i) {
      spdata_host_release(&g->spdatas[i]);
      spdata_uninit_sc(&g->spdatas[i]);
    }
    *qem_settings_get() = saved;
  }
  // The settings name this stand-in as the one NAT and time server.
  void use(const Natd& n) {
    qem_settings* s = qem_settings_get();
    memset(s->natServers, 0, sizeof s->natServers);
    memset(s->timeServers, 0, sizeof s->timeServers);
    snprintf(s->natServers[0], QEM_HOST_LEN, "%s", n.addr.c_str());
    snprintf(s->timeServers[0], QEM_HOST_LEN, "%s", n.addr.c_str());
    s->natUdpPortA = n.portA;
    s->natUdpPortB = n.portB;
    s->natTcpPort = n.tcp;
    s->timePort = n.tcp;
  }
  // spchannel_init_sc with standard output captured into *out.
  int init(std::string* out) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    int r = spchannel_init_sc(g.get(), "127.0.0.1", "user", "secret", 0x0102030405060708ull, "", "", 0);
    fflush(stdout);
    *out = testing::internal::GetCapturedStdout();
    return r;
  }
};

struct IdCase {
  const char* external;  // what the stand-in reports as the public address
  uint8_t head[4];       // the peer id's first four bytes
};

// The first four bytes are the public address as it is on the wire, the
// third with its top bit cleared; the last four are random.
TEST_F(ChannelInit, PeerIdFromThePublicAddress) {
  const IdCase cases[] = {
      {"198.51.100.7", {198, 51, 100, 7}},  // third byte below 128: kept
      {"10.20.200.7", {10, 20, 72, 7}},     // 200 = 0xc8 becomes 0x48
      {"1.2.128.3", {1, 2, 0, 3}},
      {"1.2.255.3", {1, 2, 127, 3}},
  };
  std::set<std::string> tails;
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.external);
    Natd natd;
    // With the probe ports silent the public address is the one the TCP
    // probe's answer names.
    ASSERT_TRUE(natd.start("127.0.0.1", {"-s", "a,b", "-e", c.external}));
    use(natd);
    std::string out;
    ASSERT_EQ(0, init(&out)) << out;
    EXPECT_EQ(inet_addr(c.external), g->ipExternal);
    EXPECT_EQ(0, memcmp(g->peerID, c.head, 4)) << std::hex << (int)g->peerID[0] << "." << (int)g->peerID[1] << "."
                                               << (int)g->peerID[2] << "." << (int)g->peerID[3];
    tails.insert(std::string((const char*)g->peerID + 4, 4));
    // The login: the user id in network order, the session key of the
    // settings, this core's version; every slot prepared for a run.
    EXPECT_EQ(0, memcmp(g->userID, "\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    EXPECT_EQ(0, memcmp(g->sessKey, qem_settings_get()->sessKey, sizeof g->sessKey));
    EXPECT_EQ(SPEER_VERSION, g->version);
    EXPECT_EQ(g.get(), g->spdatas[SPEER_MAX_CHANNELS - 1].spglb);
    stop_time_sync();
  }
  // The random part differs between start-ups (they are seeded by the time).
  EXPECT_GT(tails.size(), 1u);
}

TEST_F(ChannelInit, NoNetworkServiceFailsWithItsLine) {
  Natd natd;
  ASSERT_TRUE(natd.start("127.0.0.1", {"-s", "a,b", "-r", "tcp"}));
  use(natd);
  std::string out;
  EXPECT_EQ(-1, init(&out));
  // The line says which servers did not answer, and at which ports.
  EXPECT_NE(out.find("Service not available, must quit (no NAT-probe server answered: 127.0.0.1 at reliable-UDP "
                     "ports "),
            std::string::npos)
      << out;
  // No peer id, and no slot prepared.
  static const uint8_t zero[8] = {0};
  EXPECT_EQ(0, memcmp(g->peerID, zero, 8));
  EXPECT_EQ(nullptr, g->spdatas[0].spglb);
}

}  // namespace
