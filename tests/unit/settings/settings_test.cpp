/*
 * Checks that defaults fill loopback server names and fixed-length keys, that environment
 * variables replace fields, and that malformed variables make loading fail. Each test fills a
 * struct with qem_settings_defaults first and then lets qem_settings_from_env read variables into
 * it. EnvGuard scopes each variable to one test.
 */
#include "settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

struct EnvGuard {
  std::string name;
  // Overwrite flag 1 replaces any value already set; the destructor unsets the variable rather
  // than restoring an earlier value.
  explicit EnvGuard(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
  ~EnvGuard() { unsetenv(name.c_str()); }
};

TEST(SettingsTest, DefaultsAreLoopbackAndFixedLengths) {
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
  // Two calls yield the same pointer, so one shared instance backs the getter.
  EXPECT_EQ(qem_settings_get(), qem_settings_get());
}

TEST(SettingsTest, EnvironmentOverrides) {
  EnvGuard a("QEM_NAT_SERVERS", "a.example,10.0.0.1");
  EnvGuard b("QEM_CHLIST_PORT", "8080");
  EnvGuard c("QEM_SESS_KEY", "ABCDEFGH");
  EnvGuard d("QEM_CHLIST_PASSWORD", "secret");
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

// A refused value keeps the old one, and its value never reaches the output.
TEST(SettingsTest, MalformedValuesAreRefusedWithoutEchoingThem) {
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
    // Tags any failure with the variable and value of the case being checked.
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    qem_settings before, s;
    qem_settings_defaults(&before);
    s = before;
    EnvGuard g(c.name, c.value);
    // Capturing stderr lets the test see that the message names the variable.
    testing::internal::CaptureStderr();
    EXPECT_EQ(qem_settings_from_env(&s), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.name), std::string::npos);
    // An empty value is skipped because find("") returns 0, a match at any position.
    if (*c.value) {
      EXPECT_EQ(err.find(c.value), std::string::npos);
    }
    EXPECT_EQ(memcmp(&before, &s, sizeof s), 0);
  }
}

}  // namespace
