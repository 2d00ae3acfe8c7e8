// The sink of the core's diagnostic lines: where sp_log_open points it for
// each kind of setting, and that a line lands there whole.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "splog.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct SinkTest : ::testing::Test {
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/qem-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    FILE* f = sp_log_file();
    sp_log_set(nullptr);
    if (f != stdout && f != stderr) fclose(f);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    unsetenv("XDG_CACHE_HOME");
  }
};

TEST_F(SinkTest, EachSettingPointsTheSinkWhereItSays) {
  struct Case {
    const char* name;
    std::string setting;   // "" leaves the setting empty
    std::string cache;     // XDG_CACHE_HOME, "" for unset
    std::string want;      // the path reported, "-" for standard error
  } cases[] = {
      {"dash is standard error", "-", "", "-"},
      {"a path is that file, its folders made", dir + "/a/b/peer.log", "", dir + "/a/b/peer.log"},
      {"no setting: the cache folder", "", dir + "/cache", dir + "/cache/qemplayer/qem-peer.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.cache.empty()) setenv("XDG_CACHE_HOME", c.cache.c_str(), 1);
    char where[512] = "";
    ASSERT_EQ(sp_log_open(c.setting.empty() ? nullptr : c.setting.c_str(), "qem-peer", where, sizeof where), 0);
    EXPECT_EQ(std::string(where), c.want);
    if (c.want == "-") {
      EXPECT_EQ(sp_log_file(), stderr);
    } else {
      sp_log("localaddr:\t%x:%d\n", 0x7f000001, 3902);
      EXPECT_EQ(slurp(c.want), "localaddr:\t7f000001:3902\n");
      FILE* f = sp_log_file();
      sp_log_set(nullptr);
      fclose(f);
    }
    EXPECT_EQ(sp_log_file() == stdout || sp_log_file() == stderr, true);
    sp_log_set(nullptr);
  }
}

TEST_F(SinkTest, AFileThatCannotBeOpenedFallsBackToStandardErrorAndSaysWhy) {
  std::string blocker = dir + "/file";
  std::ofstream(blocker) << "x";
  std::string bad = blocker + "/under-a-file.log";
  char where[512] = "";
  EXPECT_EQ(sp_log_open(bad.c_str(), "qemplayer", where, sizeof where), -1);
  EXPECT_EQ(sp_log_file(), stderr);
  EXPECT_NE(std::string(where).find(bad + ": "), std::string::npos) << where;
}

TEST_F(SinkTest, UnsetSinkIsStandardOutput) {
  sp_log_set(nullptr);
  EXPECT_EQ(sp_log_file(), stdout);
  testing::internal::CaptureStdout();
  sp_log("SO_QUIT\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SO_QUIT\n");
}

}  // namespace
