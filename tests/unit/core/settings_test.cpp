// The deployment settings the core carries: every server, identifier and key
// in one record, loopback by default, overridable from the environment; the
// settings table and the tuning-value table against the lists in
// devicelib/README.md.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "datatype.h"
#include "settings.h"

namespace {
struct Env {
  std::string name;
  Env(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
  ~Env() { unsetenv(name.c_str()); }
};
}  // namespace

TEST(CoreSettings, DefaultsAreLoopbackAndFixedLengths) {
  qem_settings s;
  qem_settings_defaults(&s);
  EXPECT_STREQ(s.natServers[0], "localhost");
  EXPECT_STREQ(s.natServers[5], "127.0.0.1");
  EXPECT_STREQ(s.timeServers[3], "127.0.0.1");
  EXPECT_EQ(strlen(s.serverIdent), 8u);
  EXPECT_EQ(strlen(s.sessKey), 8u);
  EXPECT_EQ(strlen(s.connectKey), 16u);
  EXPECT_EQ(strlen(s.playportkey), 50u);
  EXPECT_EQ(s.chlistPort, 80);
  EXPECT_STREQ(s.chlistUserId, "aa");
  EXPECT_STREQ(s.chlistUserName, "xq");
  EXPECT_STREQ(s.chlistPassword, "xq");
  EXPECT_EQ(qem_settings_get(), qem_settings_get());
}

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

TEST(CoreSettings, EnvironmentOverrides) {
  Env a("QEM_NAT_SERVERS", "a.example,10.0.0.1");
  Env b("QEM_CHLIST_PORT", "8080");
  Env c("QEM_SESS_KEY", "ABCDEFGH");
  Env d("QEM_CHLIST_PASSWORD", "secret");
  qem_settings s;
  qem_settings_defaults(&s);
  ASSERT_EQ(qem_settings_from_env(&s), 0);
  EXPECT_STREQ(s.natServers[0], "a.example");
  EXPECT_STREQ(s.natServers[1], "10.0.0.1");
  EXPECT_STREQ(s.natServers[2], "");  // the list is replaced, not merged
  EXPECT_EQ(s.chlistPort, 8080);
  EXPECT_STREQ(s.sessKey, "ABCDEFGH");
  EXPECT_STREQ(s.chlistPassword, "secret");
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

// A refused value keeps the old one, and its value never reaches the output.
TEST(CoreSettings, MalformedValuesAreRefusedWithoutEchoingThem) {
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"QEM_SESS_KEY", "SHORT"},            {"QEM_CONNECT_KEY", "0123456789abcdefX"},
      {"QEM_PLAYPORT_KEY", "abc"},          {"QEM_CHLIST_PORT", "0"},
      {"QEM_CHLIST_PORT", "65536"},         {"QEM_CHLIST_PORT", "80x"},
      {"QEM_NAT_SERVERS", "a,b,c,d,e,f,g"}, {"QEM_BROKER_HOST", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    qem_settings before, s;
    qem_settings_defaults(&before);
    s = before;
    Env g(c.name, c.value);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qem_settings_from_env(&s), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.name), std::string::npos);
    if (*c.value) {
      EXPECT_EQ(err.find(c.value), std::string::npos);
    }
    EXPECT_EQ(memcmp(&before, &s, sizeof s), 0);
  }
}

// Every default is a value its own variable takes, so defaults and overrides
// cannot disagree; each variable reaches its own field and no other.
TEST(CoreSettings, EveryDefaultIsTakenFromItsVariable) {
  int n = 0;
  const qem_setting_info* t = qem_settings_table(&n);
  ASSERT_EQ(n, 19);
  // Variables set outside the test stay out of it.
  std::vector<std::pair<std::string, std::string>> outside;
  for (int i = 0; i < n; ++i)
    if (const char* v = getenv(t[i].env)) {
      outside.emplace_back(t[i].env, v);
      unsetenv(t[i].env);
    }
  qem_settings defaults;
  qem_settings_defaults(&defaults);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(t[i].field);
    Env e(t[i].env, t[i].def);
    qem_settings s;
    memset(&s, 0, sizeof s);
    ASSERT_EQ(qem_settings_from_env(&s), 0);
    // Only this row's field is set, and it holds the default.
    size_t len = t[i].kind == QEM_SETTING_PORT ? 2 : t[i].kind == QEM_SETTING_HOSTS ? t[i].size * QEM_SERVER_LIST_LEN
                                                                                    : t[i].size;
    EXPECT_EQ(memcmp((const char*)&s + t[i].offset, (const char*)&defaults + t[i].offset, len), 0);
    qem_settings zero;
    memset(&zero, 0, sizeof zero);
    memcpy((char*)&zero + t[i].offset, (const char*)&s + t[i].offset, len);
    EXPECT_EQ(memcmp(&zero, &s, sizeof s), 0);
  }
  for (auto& o : outside) setenv(o.first.c_str(), o.second.c_str(), 1);
}

namespace {

std::string readme() {
  std::ifstream f(std::string(QEM_SOURCE_DIR) + "/devicelib/README.md");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The lines between "<!-- NAME begin -->" and "<!-- NAME end -->".
std::string block(const std::string& doc, const std::string& name) {
  std::string b = "<!-- " + name + " begin -->\n", e = "<!-- " + name + " end -->";
  size_t i = doc.find(b), j = doc.find(e);
  if (i == std::string::npos || j == std::string::npos || j < i) return "(no block " + name + ")";
  return doc.substr(i + b.size(), j - i - b.size());
}

std::string unitOf(const qem_setting_info& r) {
  switch (r.kind) {
    case QEM_SETTING_HOSTS: return "up to " + std::to_string(QEM_SERVER_LIST_LEN) + " hosts, comma-separated";
    case QEM_SETTING_HOST: return "host name or address";
    case QEM_SETTING_FIXED: return std::to_string(r.size - 1) + " characters";
    case QEM_SETTING_PHRASE: return "4 to " + std::to_string(r.size - 1) + " characters";
    case QEM_SETTING_TEXT: return "up to " + std::to_string(r.size - 1) + " characters";
    case QEM_SETTING_PORT: return "port";
  }
  return "?";
}

}  // namespace

// The lists in devicelib/README.md are the tables, row for row. On a
// mismatch the expected list is printed, ready to paste.
TEST(CoreSettings, TheReadmeListsAreTheTables) {
  std::string doc = readme();
  ASSERT_FALSE(doc.empty()) << "devicelib/README.md not found";

  int n = 0;
  const qem_setting_info* t = qem_settings_table(&n);
  std::string want = "| field | environment | kind | default | meaning |\n|---|---|---|---|---|\n";
  for (int i = 0; i < n; ++i) {
    std::string def = t[i].secret ? "(secret)" : std::string("`") + t[i].def + "`";
    want += std::string("| `") + t[i].field + "` | `" + t[i].env + "` | " + unitOf(t[i]) + " | " + def + " | " +
            t[i].meaning + " |\n";
  }
  EXPECT_EQ(block(doc, "settings"), want) << "expected:\n" << want;

  const global_config_info* c = global_config_table(&n);
  ASSERT_EQ(n, 59);
  want = "| field | default | unit | meaning |\n|---|---|---|---|\n";
  for (int i = 0; i < n; ++i)
    want += std::string("| `") + c[i].field + "` | " + std::to_string(c[i].def) + " | " + c[i].unit + " | " +
            c[i].meaning + " |\n";
  EXPECT_EQ(block(doc, "tuning"), want) << "expected:\n" << want;

  // The table gives the defaults a slot gets.
  global_config cfg;
  memset(&cfg, 0xA5, sizeof cfg);
  global_config_default(&cfg);
  int32_t raw[sizeof(global_config) / sizeof(int32_t)];
  memcpy(raw, &cfg, sizeof raw);
  for (int i = 0; i < n; ++i) EXPECT_EQ((int64_t)raw[i], c[i].def) << c[i].field;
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
