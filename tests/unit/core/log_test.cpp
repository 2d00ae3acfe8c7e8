// The sink of the diagnostic lines: where sp_log_open points it for each kind
// of setting, the time and process id in front of each line of an opened log
// with the line's own text whole after it (also when threads and processes
// write at once), the bound on the file's size, and the transport's and
// socket layer's lines arriving there through their hook.
#include <gtest/gtest.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rudp/log.h"
#include "splog.h"

namespace {

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

long size_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

// Splits a line of an opened log into the process id of its stamp
// "YYYY-MM-DD HH:MM:SS.mmm [PID] " and the text after it; false when the
// line does not begin with such a stamp.
bool stamped(const std::string& line, std::string* pid, std::string* text) {
  static const char kForm[] = "dddd-dd-dd dd:dd:dd.ddd [";
  if (line.size() < sizeof kForm) return false;
  for (size_t i = 0; i + 1 < sizeof kForm; ++i)
    if (kForm[i] == 'd' ? !isdigit((unsigned char)line[i]) : line[i] != kForm[i]) return false;
  size_t close = line.find("] ", sizeof kForm - 1);
  if (close == std::string::npos || close == sizeof kForm - 1) return false;
  *pid = line.substr(sizeof kForm - 1, close - (sizeof kForm - 1));
  if (pid->find_first_not_of("0123456789") != std::string::npos) return false;
  *text = line.substr(close + 2);
  return true;
}

// Reads "proc T line N ..." or "thread T line N end" back: T and N.
bool numbered(const std::string& text, const char* form, int* a, int* b) {
  char rest[64] = "";
  return sscanf(text.c_str(), form, a, b, rest) == 3;
}

struct SinkTest : ::testing::Test {
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/qem-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    sp_log_close();
    sp_log_set_limit(SP_LOG_LIMIT);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    unsetenv("XDG_CACHE_HOME");
  }
  std::string open_log(const std::string& name) {
    std::string path = dir + "/" + name;
    char where[512] = "";
    EXPECT_EQ(sp_log_open(path.c_str(), "qem-peer", where, sizeof where), 0) << where;
    return path;
  }
};

TEST_F(SinkTest, EachSettingPointsTheSinkWhereItSays) {
  struct Case {
    const char* name;
    std::string setting;  // "" leaves the setting empty
    std::string cache;    // XDG_CACHE_HOME, "" for unset
    std::string want;     // the path reported, "-" for standard error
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
      EXPECT_EQ(sp_log_where(), SP_LOG_TO_STDERR);
    } else {
      EXPECT_EQ(sp_log_where(), SP_LOG_TO_FILE);
      sp_log("localaddr:\t%x:%d\n", 0x7f000001, 3902);
      std::vector<std::string> got = lines_of(c.want);
      ASSERT_EQ(got.size(), 1u);
      std::string pid, text;
      ASSERT_TRUE(stamped(got[0], &pid, &text)) << got[0];
      EXPECT_EQ(pid, std::to_string(getpid()));
      EXPECT_EQ(text, "localaddr:\t7f000001:3902");
    }
    sp_log_close();
    EXPECT_EQ(sp_log_where(), SP_LOG_TO_STDOUT);
  }
}

TEST_F(SinkTest, AFileThatCannotBeOpenedFallsBackToStandardErrorAndSaysWhy) {
  std::string blocker = dir + "/file";
  std::ofstream(blocker) << "x";
  std::string bad = blocker + "/under-a-file.log";
  char where[512] = "";
  EXPECT_EQ(sp_log_open(bad.c_str(), "qemplayer", where, sizeof where), -1);
  EXPECT_EQ(sp_log_where(), SP_LOG_TO_STDERR);
  EXPECT_NE(std::string(where).find(bad + ": "), std::string::npos) << where;
}

TEST_F(SinkTest, UnsetSinkIsStandardOutputWithLinesAsTheyAre) {
  sp_log_set(nullptr);
  EXPECT_EQ(sp_log_where(), SP_LOG_TO_STDOUT);
  testing::internal::CaptureStdout();
  sp_log("SO_QUIT\n");
  rudp_log("PING keepalive\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SO_QUIT\nPING keepalive\n");
}

// Lines printed in pieces by several threads at once: each line of the file
// is one stamp and one thread's whole line.
TEST_F(SinkTest, PiecesOfOneThreadStayOneLineWhileThreadsWriteAtOnce) {
  std::string path = open_log("threads.log");
  const int kThreads = 4, kLines = 300;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        sp_log("thread %d ", t);
        sp_log("line %d", i);
        sp_log(" end\n");
      }
    });
  for (auto& t : ts) t.join();
  sp_log_close();
  std::vector<std::string> got = lines_of(path);
  ASSERT_EQ(got.size(), (size_t)(kThreads * kLines));
  std::set<std::string> seen;
  for (const std::string& l : got) {
    std::string pid, text;
    int t = -1, i = -1;
    ASSERT_TRUE(stamped(l, &pid, &text)) << l;
    ASSERT_TRUE(numbered(text, "thread %d line %d %63s", &t, &i)) << l;
    ASSERT_EQ(text, "thread " + std::to_string(t) + " line " + std::to_string(i) + " end") << l;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), got.size());
}

TEST_F(SinkTest, TransportAndSocketLinesReachTheLog) {
  std::string path = open_log("layers.log");
  rudp_log("rudp_host_create:MTU=%d\n", 1300);
  errno = ECONNREFUSED;
  testing::internal::CaptureStderr();
  rudp_log_perror("Error receiving incoming packets", "reliable-UDP host on port 3902");
  std::string err = testing::internal::GetCapturedStderr();
  sp_log_close();
  const std::string perror_line = "Error receiving incoming packets: Connection refused (reliable-UDP host on port 3902)";
  // The system-error line stays on standard error, and the log has it too.
  EXPECT_EQ(err, perror_line + "\n");
  std::vector<std::string> got = lines_of(path);
  ASSERT_EQ(got.size(), 2u);
  std::string pid, text;
  ASSERT_TRUE(stamped(got[0], &pid, &text)) << got[0];
  EXPECT_EQ(text, "rudp_host_create:MTU=1300");
  ASSERT_TRUE(stamped(got[1], &pid, &text)) << got[1];
  EXPECT_EQ(text, perror_line);
}

// The size bound: a file at its limit moves to the one earlier file, which
// replaces the one before, and a new file starts; no line is cut or lost on
// the way, and there is never a second earlier file.
TEST_F(SinkTest, AFullLogMovesToOneEarlierFileAndStartsAnew) {
  const long kLimit = 4000;
  sp_log_set_limit(kLimit);
  std::string path = open_log("peer.log");
  long longest = 0;
  std::vector<std::string> written;
  for (int i = 0; i < 400; ++i) {
    std::string text = "line " + std::to_string(i) + " " + std::string((size_t)(i % 37), 'x');
    written.push_back(text);
    sp_log("%s\n", text.c_str());
    longest = std::max(longest, (long)text.size() + 40);
    ASSERT_LE(size_of(path), kLimit + longest) << "after line " << i;
  }
  sp_log_close();
  EXPECT_TRUE(exists(path + ".1"));
  EXPECT_FALSE(exists(path + ".2"));
  EXPECT_FALSE(exists(path + ".1.1"));
  EXPECT_LE(size_of(path + ".1"), kLimit + longest);
  // The earlier file and the current one hold the last lines, in order.
  std::vector<std::string> kept = lines_of(path + ".1");
  for (const std::string& l : lines_of(path)) kept.push_back(l);
  ASSERT_FALSE(kept.empty());
  ASSERT_LT(kept.size(), written.size());
  size_t first = written.size() - kept.size();
  for (size_t i = 0; i < kept.size(); ++i) {
    std::string pid, text;
    ASSERT_TRUE(stamped(kept[i], &pid, &text)) << kept[i];
    EXPECT_EQ(text, written[first + i]);
  }
  EXPECT_GE(size_of(path + ".1"), kLimit);
}

// Two processes on one log (two players): the one that finds it full moves
// it, the other follows to the new file instead of moving it again, so
// lines stay whole and the bound holds.
TEST_F(SinkTest, TwoProcessesShareOneBoundedLog) {
  const long kLimit = 6000;
  sp_log_set_limit(kLimit);
  std::string path = open_log("shared.log");
  // The two take turns, a batch of lines each, through two pipes, so that
  // the last files hold lines of both however the processes are scheduled.
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  int tag = child == 0 ? 1 : 0;
  int waitFd = child == 0 ? toChild[0] : toParent[0];
  int tell = child == 0 ? toParent[1] : toChild[1];
  char token = 't';
  for (int round = 0; round < 30; ++round) {
    if (tag == 1 || round > 0) {
      if (read(waitFd, &token, 1) != 1) break;
    }
    for (int i = 0; i < 20; ++i) sp_log("proc %d line %d %s\n", tag, round * 20 + i, "...........................");
    if (write(tell, &token, 1) != 1) break;
  }
  if (child == 0) {
    sp_log_close();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
  sp_log_close();
  EXPECT_FALSE(exists(path + ".2"));
  EXPECT_LE(size_of(path), kLimit + 200);
  EXPECT_LE(size_of(path + ".1"), kLimit + 400);
  std::set<std::string> pids;
  for (const std::string& file : {path + ".1", path}) {
    for (const std::string& l : lines_of(file)) {
      std::string pid, text;
      int tag = -1, i = -1;
      ASSERT_TRUE(stamped(l, &pid, &text)) << l;
      ASSERT_TRUE(numbered(text, "proc %d line %d %63s", &tag, &i)) << l;
      EXPECT_EQ(text, "proc " + std::to_string(tag) + " line " + std::to_string(i) + " ...........................")
          << l;
      pids.insert(pid);
    }
  }
  EXPECT_EQ(pids.size(), 2u);
}

}  // namespace
