// The request goes out in full when the socket takes it a few bytes at a time and
// sometimes not at all: send() of this program is wrapped (linker --wrap)
// so that on the client's non-blocking socket every other call fails with
// EAGAIN and the others take at most 5 bytes.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>

#include <gtest/gtest.h>

#include "CUpdateChannel.h"
#include "loop_server.h"

extern "C" ssize_t __real_send(int fd, const void* buf, size_t len, int flags);

namespace {
std::atomic<int> g_calls{0};
std::atomic<int> g_refused{0};
}  // namespace

extern "C" ssize_t __wrap_send(int fd, const void* buf, size_t len, int flags) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || !(fl & O_NONBLOCK)) return __real_send(fd, buf, len, flags);
  if (g_calls++ % 2 == 0) {
    ++g_refused;
    errno = EAGAIN;
    return -1;
  }
  return __real_send(fd, buf, len < 5 ? len : 5, flags);
}

TEST(ChlistShortSend, RequestIsSentInFull) {
  const std::string list = "<X_GET_CHANNEL_LIST_RESPONSE><CH FCHID=\"4096\"><N>n</N></CH></X_GET_CHANNEL_LIST_RESPONSE>";
  LoopServer server([&list](int fd, const std::string&, int) {
    LoopServer::sendAll(fd, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(list.size()) + "\r\n\r\n" + list);
  });
  ChannelFetchLimits limits;
  limits.connectMs = limits.readMs = 20000;
  limits.totalMs = 60000;
  CUpdateChannel c("127.0.0.1", server.port(), limits);
  EXPECT_EQ(c.fetchResult(), CHLIST_OK);
  EXPECT_EQ(c.replyStatus(), CUpdateChannel::REPLY_PARSED);
  std::string req = server.request();
  ASSERT_NE(req.find("\r\n\r\n"), std::string::npos);
  EXPECT_EQ(req.size() - (req.find("\r\n\r\n") + 4), 459u);
  const std::string tail = "+%3c%2fX%5fGET%5fCHANNEL%5fLIST%3e";
  ASSERT_GE(req.size(), tail.size());
  EXPECT_EQ(req.substr(req.size() - tail.size()), tail);
  EXPECT_GT(g_calls.load(), 100);   // about 760 bytes, 5 at a time
  EXPECT_GT(g_refused.load(), 50);
  EXPECT_EQ(c.channelMap.size(), 1u);
}
