// The deployment settings the core carries: every server, identifier and key
// in one record, loopback by default, overridable from the environment.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>

#include "settings.h"

namespace {
struct Env {
  std::string name;
  Env(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
  ~Env() { unsetenv(name.c_str()); }
};
}  // namespace

TEST(CoreSettings, ServersAreLoopbackWithTheProtocolPorts) {
  qem_settings s;
  qem_settings_defaults(&s);
  for (int i = 0; i < QEM_SERVER_LIST_LEN; ++i) {
    EXPECT_TRUE(!strcmp(s.natServers[i], "localhost") || !strcmp(s.natServers[i], "127.0.0.1")) << i;
    EXPECT_TRUE(!strcmp(s.timeServers[i], "localhost") || !strcmp(s.timeServers[i], "127.0.0.1")) << i;
  }
  EXPECT_EQ(s.natUdpPortA, 3951);
  EXPECT_EQ(s.natUdpPortB, 3952);
  EXPECT_EQ(s.natTcpPort, 3950);
  EXPECT_EQ(s.timePort, 3950);
  EXPECT_EQ(s.localTargetPort, 30629);
  EXPECT_STREQ(s.brokerHost, "127.0.0.1");
  EXPECT_STREQ(s.chlistHost, "127.0.0.1");
  EXPECT_GT(strlen(s.localTarget), 0u);
  EXPECT_EQ(strlen(s.serverIdent), 8u);
  EXPECT_EQ(strlen(s.sessKey), 8u);
  EXPECT_EQ(strlen(s.connectKey), 16u);
  EXPECT_GE(strlen(s.playportkey), 4u);
}

TEST(CoreSettings, PortsFromTheEnvironment) {
  {
    Env a("QEM_NAT_UDP_PORT_A", "23951"), b("QEM_NAT_UDP_PORT_B", "23952"), c("QEM_NAT_TCP_PORT", "23950"),
        d("QEM_TIME_PORT", "23960"), e("QEM_LOCAL_TARGET_PORT", "9");
    qem_settings s;
    qem_settings_defaults(&s);
    ASSERT_EQ(qem_settings_from_env(&s), 0);
    EXPECT_EQ(s.natUdpPortA, 23951);
    EXPECT_EQ(s.natUdpPortB, 23952);
    EXPECT_EQ(s.natTcpPort, 23950);
    EXPECT_EQ(s.timePort, 23960);
    EXPECT_EQ(s.localTargetPort, 9);
  }
  for (const char* bad : {"0", "65536", "39x", ""}) {
    Env a("QEM_TIME_PORT", bad);
    qem_settings s;
    qem_settings_defaults(&s);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qem_settings_from_env(&s), -1) << bad;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("QEM_TIME_PORT"), std::string::npos);
    EXPECT_EQ(s.timePort, 3950);
  }
}

// The first use may come from two threads at once (the start-up thread and
// the time-sync thread ask for server names): both get the one record, set
// up once. The ThreadSanitizer run of these tests checks it for a race.
TEST(CoreSettings, FirstUseFromTwoThreads) {
  qem_settings* seen[2] = {nullptr, nullptr};
  std::thread a([&] { seen[0] = qem_settings_get(); });
  std::thread b([&] { seen[1] = qem_settings_get(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(strlen(seen[0]->sessKey), 8u);
}
