// The fetch against loopback servers: the exact request bytes, acceptance of
// the reply, and the failures that must end within the bounds.
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "CUpdateChannel.h"
#include "child_program.h"
#include "loop_server.h"
#include "settings.h"

namespace {

// The exact bytes of one request: a form-encoded POST whose single field xmltext carries the
// request XML, encoded as URLEncoder does; the login fields are those the settings hold when no
// test has changed them, and Content-Length counts only the bytes after the blank line.
const char kGoldenRequest[] =
    "POST /list/all HTTP/1.0\r\n"
    "User-Agent: Java/1.4.2_04\r\n"
    "Host: 127.0.0.1\r\n"
    "Accept: text/html;\r\n"
    "Connection: Keep-Alive\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\n"
    "Content-Length: 459\r\n"
    "\r\n"
    "xmltext=%3cX%5fGET%5fCHANNEL%5fLIST+peer%5fid%3d%22+%22+version%3d%220%22+language%3d%22en%22+"
    "class%3d%22%22+event%3d%22getChannelList%22+docver%3d%223%2e1%22%3e%3cAPP%3eQemPlayer%3c%2fAPP%3e"
    "%3cAPPVER%3e2%2e3%2e0%3c%2fAPPVER%3e%3cAFF%3e100%3c%2fAFF%3e%3cLOCALE%3e%3cCOUNTRY%3eCN%3c%2f"
    "COUNTRY%3e%3c%2fLOCALE%3e+%3cFULL%5fUSER%5fID%3eaa%3c%2fFULL%5fUSER%5fID%3e%3cUSERNAME%3exq%3c"
    "%2fUSERNAME%3e%3cPASSWORD%3exq%3c%2fPASSWORD%3e+%3c%2fX%5fGET%5fCHANNEL%5fLIST%3e";

// A two-channel reply: FCHID 1310720 is 320 << 12 and 8192 is 2 << 12, so the channels get IDs 320
// and 2, and the group G names both.
const char kList[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<X_GET_CHANNEL_LIST_RESPONSE>\n"
    "  <CH FCHID=\"1310720\" AF=\"1\"><N>One</N><D>first</D><NUM>101</NUM><B>300</B></CH>\n"
    "  <CH FCHID=\"8192\"><N>Two</N><NUM>102</NUM></CH>\n"
    "  <G N=\"News\" ID=\"5\"><GC>320</GC><GC>2</GC></G>\n"
    "</X_GET_CHANNEL_LIST_RESPONSE>\n";

// Without Content-Length the body has no announced end, so only a closed connection or a time-out
// can end the client's read.
std::string okReply(const std::string& body, bool withLength = true) {
  std::string r = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n";
  if (withLength) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// Short bounds, so that the failing fetches end quickly.
ChannelFetchLimits quick(int readMs = 300, int totalMs = 3000) {
  // Only the connect bound is fixed; the read and whole-fetch bounds come from the arguments.
  ChannelFetchLimits l;
  l.connectMs = 300;
  l.readMs = readMs;
  l.totalMs = totalMs;
  return l;
}

// Generous bounds for the fetches that must succeed.
ChannelFetchLimits generous() {
  ChannelFetchLimits l;
  l.connectMs = 20000;
  l.readMs = 20000;
  l.totalMs = 60000;
  return l;
}

// Checks the parse of kList: channels are keyed by their shifted ID, and the group from the reply
// is stored second, after the list the parser puts first, with its IDs sorted ascending.
void expectTwoChannels(const CUpdateChannel& c) {
  ASSERT_EQ(c.channelMap.size(), 2u);
  EXPECT_EQ(c.channelMap.at(320)->name, "One");
  EXPECT_EQ(c.channelMap.at(2)->number, 102u);
  ASSERT_EQ(c.groupList.size(), 2u);
  EXPECT_EQ(c.groupList[1]->channelIds, (std::vector<uint32_t>{2, 320}));
}

// After a failed fetch neither channels nor groups may be left, not even the first group.
void expectEmpty(const CUpdateChannel& c) {
  EXPECT_TRUE(c.channelMap.empty());
  EXPECT_TRUE(c.groupList.empty());
}

}  // namespace

TEST(ChlistFetch, ExactRequestBytesAndParsedReply) {
  // The constructor runs the fetch itself, so the request is recorded and the reply parsed before
  // the next line; the handler ignores the request it is given.
  LoopServer server([](int fd, const std::string&, int) { LoopServer::sendAll(fd, okReply(kList)); });
  CUpdateChannel c("127.0.0.1", server.port(), generous());
  EXPECT_EQ(server.request(), kGoldenRequest);
  // Recomputes the body length from the golden string itself, so an edit to the body that does not
  // update the header fails here.
  EXPECT_EQ(strlen(kGoldenRequest) - (strstr(kGoldenRequest, "\r\n\r\n") + 4 - kGoldenRequest), 459u);
  EXPECT_EQ(c.fetchResult(), CHLIST_OK);
  EXPECT_EQ(c.replyStatus(), CUpdateChannel::REPLY_PARSED);
  expectTwoChannels(c);
  // The constructor's fetch made exactly one connection.
  EXPECT_EQ(server.connections(), 1);

  // A second fetch sends the same bytes again.
  EXPECT_EQ(c.RequestChannelList(), CHLIST_OK);
  // The repeated fetch builds the same request again and parses the reply into the same two
  // channels.
  EXPECT_EQ(server.request(), kGoldenRequest);
  expectTwoChannels(c);
}

TEST(ChlistFetch, LoginComesFromTheSettings) {
  qem_settings* s = qem_settings_get();
  // The whole settings struct is saved by value and put back right after the constructor, whose
  // fetch has already read the login by then.
  qem_settings saved = *s;
  strcpy(s->chlistUserId, "id-7");
  strcpy(s->chlistUserName, "a b");
  strcpy(s->chlistPassword, "p<&>w");
  LoopServer server([](int fd, const std::string&, int) { LoopServer::sendAll(fd, okReply(kList)); });
  CUpdateChannel c("localhost", server.port(), generous());
  *s = saved;
  // In the body, a space becomes "+" and "-" becomes %2d; the user ID and name go in as plain
  // element text.
  std::string req = server.request();
  EXPECT_NE(req.find("Host: localhost\r\n"), std::string::npos);
  EXPECT_NE(req.find("%3cFULL%5fUSER%5fID%3eid%2d7%3c%2fFULL%5fUSER%5fID%3e"), std::string::npos);
  EXPECT_NE(req.find("%3cUSERNAME%3ea+b%3c%2fUSERNAME%3e"), std::string::npos);
  // The password stays element text: its markup characters are escaped.
  EXPECT_NE(req.find("%3cPASSWORD%3ep%26lt%3b%26amp%3b%26gt%3bw%3c%2fPASSWORD%3e"), std::string::npos);
  // Escaping lengthens the body, so the announced length is compared with the body actually
  // received rather than with a constant.
  size_t body = req.find("\r\n\r\n") + 4;
  EXPECT_NE(req.find("Content-Length: " + std::to_string(req.size() - body) + "\r\n"), std::string::npos);
  EXPECT_EQ(c.replyStatus(), CUpdateChannel::REPLY_PARSED);
}

// These handlers send the reply and return, so the connection closes after it, which is what ends
// the read when no length is given; the transport succeeds in every case, and only replyStatus
// tells rejected, parsed and unreadable replies apart.
TEST(ChlistFetch, ReplyAcceptance) {
  struct Case {
    const char* what;
    std::string reply;
    CUpdateChannel::ReplyStatus status;
  } cases[] = {
      {"1.0 without length, closed", std::string("HTTP/1.0 200 OK\r\n\r\n") + kList, CUpdateChannel::REPLY_PARSED},
      {"not found", std::string("HTTP/1.0 404 Not Found\r\nContent-Length: 5\r\n\r\n") + kList,
       CUpdateChannel::REPLY_REJECTED},
      {"200 in lower case", std::string("HTTP/1.1 200 ok\r\n\r\n") + kList, CUpdateChannel::REPLY_REJECTED},
      {"no end of header", "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n", CUpdateChannel::REPLY_REJECTED},
      {"nothing", "", CUpdateChannel::REPLY_REJECTED},
      {"200 only inside the body",
       std::string("HTTP/1.1 302 Found\r\n\r\n<!-- HTTP/1.0 200 OK -->") + kList, CUpdateChannel::REPLY_PARSED},
      {"text ends at a zero byte", std::string("HTTP/1.0 200 OK\r\n\r\n<X_GET_CHANNEL_LIST_RESPONSE/>") +
                                       std::string(1, '\0') + "trailing garbage",
       CUpdateChannel::REPLY_PARSED},
      {"not xml", "HTTP/1.0 200 OK\r\n\r\nService temporarily unavailable", CUpdateChannel::REPLY_PARSE_ERROR},
  };
  // The body is handled as a C string, so the bytes after a zero byte never reach the parser and
  // the element before it parses alone.
  for (const Case& k : cases) {
    // The local copy lives for the whole iteration, so the handler's reference to it stays valid
    // while the server runs.
    std::string reply = k.reply;
    LoopServer server([&reply](int fd, const std::string&, int) { LoopServer::sendAll(fd, reply); });
    // Flushing before the capture keeps earlier buffered output out of it, and flushing after
    // makes sure everything the fetch printed is in it.
    fflush(stdout);
    testing::internal::CaptureStdout();
    CUpdateChannel c("127.0.0.1", server.port(), generous());
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // fetchResult reports only the transport; a rejected or unreadable reply still counts as
    // CHLIST_OK.
    EXPECT_EQ(c.fetchResult(), CHLIST_OK) << k.what;
    EXPECT_EQ(c.replyStatus(), k.status) << k.what;
    // A reply that left the list empty says so, naming the server and why.
    std::string failed = "Channel list: the fetch from 127.0.0.1:" + std::to_string(server.port()) + " failed (";
    if (k.status == CUpdateChannel::REPLY_PARSED)
      EXPECT_EQ(out, "") << k.what;
    else if (k.status == CUpdateChannel::REPLY_PARSE_ERROR)
      EXPECT_EQ(out, "parse error\n" + failed + "the reply's XML cannot be read); the list stays empty\n") << k.what;
    else
      EXPECT_EQ(out, failed + "the reply is not \"HTTP/1.x 200 OK\" with a header end); the list stays empty\n")
          << k.what;
    // A reply that is not parsed leaves both lists empty, the first group included.
    if (k.status != CUpdateChannel::REPLY_PARSED) expectEmpty(c);
  }
}

TEST(ChlistFetch, KeepAliveServerWithLengthIsNotWaitedFor) {
  // The server never closes; the announced body ends the read, so the fetch
  // succeeds long before the (generous) read bound.
  LoopServer server([](int fd, const std::string&, int stop) {
    // waitStop holds the connection open until the server is told to stop, so only the announced
    // length can end the read.
    LoopServer::sendAll(fd, okReply(kList));
    LoopServer::waitStop(stop);
  });
  CUpdateChannel c("127.0.0.1", server.port(), generous());
  EXPECT_EQ(c.fetchResult(), CHLIST_OK);
  EXPECT_EQ(c.replyStatus(), CUpdateChannel::REPLY_PARSED);
  expectTwoChannels(c);
}

TEST(ChlistFetch, LengthSplitAcrossReads) {
  LoopServer server([](int fd, const std::string&, int stop) {
    std::string r = okReply(kList);
    // Seven-byte pieces with short pauses spread the status line, the Content-Length header and
    // the body over many reads, which the client must join before it can use the length.
    for (size_t i = 0; i < r.size(); i += 7) {
      LoopServer::sendAll(fd, r.substr(i, 7));
      usleep(200);
    }
    LoopServer::waitStop(stop);
  });
  CUpdateChannel c("127.0.0.1", server.port(), generous());
  EXPECT_EQ(c.replyStatus(), CUpdateChannel::REPLY_PARSED);
  expectTwoChannels(c);
}

// Each case must end with CHLIST_ERR_TIMEOUT: the connect bound ends the one that never accepts,
// the read bound ends the ones that go silent, and for the trickle quick(2000, 600) makes the
// whole-fetch bound shorter than a single read bound.
TEST(ChlistFetch, FailuresEndWithinTheBounds) {
  struct Case {
    const char* what;
    LoopServer::Handler handler;
    bool accept;
    ChannelFetchLimits limits;
  } cases[] = {
      {"keep-alive without length, never closes",
       [](int fd, const std::string&, int stop) {
         LoopServer::sendAll(fd, okReply(kList, false));
         LoopServer::waitStop(stop);
       },
       true, quick()},
      {"stalls in the body",
       [](int fd, const std::string&, int stop) {
         LoopServer::sendAll(fd, okReply(kList).substr(0, 80));
         LoopServer::waitStop(stop);
       },
       true, quick()},
      {"never answers",
       [](int, const std::string&, int stop) { LoopServer::waitStop(stop); }, true, quick()},
      {"never accepts", nullptr, false, quick()},
      {"trickles a byte every 20 ms", 
       [](int fd, const std::string&, int stop) {
         // Each read succeeds well within its bound; only the whole-fetch
         // bound ends this. After 20 s it closes, which would let a fetch
         // without that bound end with success instead of a time-out.
         LoopServer::sendAll(fd, "HTTP/1.0 200 OK\r\n\r\n<X_GET_CHANNEL_LIST_RESPONSE>");
         // waitStop with 20 returns true once the server is told to stop, so the trickle ends as
         // soon as the case tears the server down.
         for (int i = 0; i < 1000 && !LoopServer::waitStop(stop, 20); ++i) LoopServer::sendAll(fd, " ");
         LoopServer::sendAll(fd, "</X_GET_CHANNEL_LIST_RESPONSE>");
       },
       true, quick(2000, 600)},
  };
  for (Case& k : cases) {
    // An empty handler is passed when a case has none, and accept false leaves incoming
    // connections unaccepted.
    LoopServer server(k.handler ? k.handler : LoopServer::Handler(), k.accept);
    // Fill the backlog of the server that never accepts.
    std::vector<int> fillers;
    if (!k.accept) {
      for (int i = 0; i < 4; ++i) {
        // The filler sockets are non-blocking, so their connects return at once and stay pending;
        // their results are not checked.
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(server.port());
        connect(f, (struct sockaddr*)&sa, sizeof sa);
        fillers.push_back(f);
      }
    }
    fflush(stdout);
    testing::internal::CaptureStdout();
    CUpdateChannel c("127.0.0.1", server.port(), k.limits);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // The message names host and port and gives the time-bound reason, whichever bound fired.
    EXPECT_NE(out.find("127.0.0.1:" + std::to_string(server.port()) + " failed (no answer within the time bounds)"),
              std::string::npos)
        << k.what << ": " << out;
    EXPECT_EQ(c.fetchResult(), CHLIST_ERR_TIMEOUT) << k.what;
    // No reply was judged, so the status stays REPLY_NONE.
    EXPECT_EQ(c.replyStatus(), CUpdateChannel::REPLY_NONE) << k.what;
    expectEmpty(c);
    // The fillers are closed only after the fetch, so they stay queued for its whole length.
    for (int f : fillers) close(f);
  }
}

TEST(ChlistFetch, ReplyOverTheBufferIsCutAndNeverOverflows) {
  // A reply of cap bytes is kept whole, and one byte more loses the final byte.
  const size_t cap = CUpdateChannel::kReceiveBufferSize - 1;
  const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
  const std::string open = "<X_GET_CHANNEL_LIST_RESPONSE><CH FCHID=\"4096\"><N>big</N></CH>";
  const std::string close = "</X_GET_CHANNEL_LIST_RESPONSE>";
  auto replyOfSize = [&](size_t total) {
    // Blank padding before the closing tag makes the reply exactly total bytes long without
    // changing its elements.
    std::string pad(total - head.size() - open.size() - close.size(), ' ');
    return head + open + pad + close;
  };
  struct Case {
    size_t size;
    CUpdateChannel::ReplyStatus status;
  } cases[] = {
      {cap, CUpdateChannel::REPLY_PARSED},           // fits exactly
      {cap + 1, CUpdateChannel::REPLY_PARSE_ERROR},  // the closing '>' is cut off
      {2 * 1024 * 1024, CUpdateChannel::REPLY_PARSE_ERROR},
  };
  for (const Case& k : cases) {
    // For the 2 MiB case the read must stop at the buffer, keep what fits and still report
    // CHLIST_OK.
    std::string reply = replyOfSize(k.size);
    ASSERT_EQ(reply.size(), k.size);
    LoopServer server([&reply](int fd, const std::string&, int) { LoopServer::sendAll(fd, reply); });
    fflush(stdout);
    testing::internal::CaptureStdout();
    CUpdateChannel c("127.0.0.1", server.port(), generous());
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.fetchResult(), CHLIST_OK) << k.size;
    EXPECT_EQ(c.replyStatus(), k.status) << k.size;
    if (k.status == CUpdateChannel::REPLY_PARSED) {
      EXPECT_EQ(out, "");
      ASSERT_EQ(c.channelMap.size(), 1u);
      // FCHID 4096 gives ID 1.
      EXPECT_EQ(c.channelMap.at(1)->name, "big");
    } else {
      // rfind from position 0 matches only at the start, so this checks that the output begins
      // with these words.
      EXPECT_EQ(out.rfind("parse error\nChannel list: the fetch from 127.0.0.1:", 0), 0u) << out;
      expectEmpty(c);
    }
  }
}

TEST(ChlistFetch, RefusedConnection) {
  // RefusingPort gives a port on which connects are refused.
  RefusingPort port;
  fflush(stdout);
  testing::internal::CaptureStdout();
  CUpdateChannel c("127.0.0.1", port.port(), quick());
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  // A refused connect is a socket error, not a time-out, even with the short bounds.
  EXPECT_EQ(c.fetchResult(), CHLIST_ERR_SOCKET);
  EXPECT_EQ(c.replyStatus(), CUpdateChannel::REPLY_NONE);
  expectEmpty(c);
  // The failed fetch leaves a line with the server, its port and the reason.
  EXPECT_EQ(out, "Channel list: the fetch from 127.0.0.1:" + std::to_string(port.port()) +
                     " failed (no connection: Connection refused); the list stays empty\n");
}

TEST(ChlistFetch, HostNamesEndingInADigitAreResolved) {
  // Runs in a child with a private mount namespace whose /etc/hosts names
  // "tv2" and whose resolver answers nothing, so that no lookup leaves the
  // machine. The child starts its own server: no thread exists at the fork.
  char dir[] = "/tmp/chlist-hosts-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string hosts = std::string(dir) + "/hosts", resolv = std::string(dir) + "/resolv.conf";
  std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.1 tv2\n";
  std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  // Flushing every stream before the fork keeps buffered output from being written twice, once by
  // each process.
  fflush(nullptr);
  // The lambda runs in a forked child and its return value becomes the status; 77 marks a machine
  // where the namespace cannot be set up.
  int status = run_in_child([&] {
    // A new mount namespace with / made recursively private keeps the two bind mounts from
    // reaching the rest of the system.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
        mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
      return 77;
    LoopServer server([](int fd, const std::string&, int) { LoopServer::sendAll(fd, okReply(kList)); });
    CUpdateChannel named("tv2", server.port(), generous());
    if (named.fetchResult() != CHLIST_OK || named.replyStatus() != CUpdateChannel::REPLY_PARSED) return 1;
    // The Host header carries the name as given, not the resolved address.
    if (server.request().find("Host: tv2\r\n") == std::string::npos) return 2;
    // A name nobody knows: 255.255.255.255, and the connect fails.
    CUpdateChannel unknown("no-such-host9", server.port(), quick());
    // The connection count staying at 1 shows that the failed lookup reached no server.
    if (unknown.fetchResult() != CHLIST_ERR_SOCKET || server.connections() != 1) return 3;
    return 0;
  });
  // Cleanup runs in the parent after the child has exited, before any skip or check.
  unlink(hosts.c_str());
  unlink(resolv.c_str());
  rmdir(dir);
  if (status == 77) GTEST_SKIP() << "needs a private mount namespace (root)";
  EXPECT_EQ(status, 0);
}

TEST(ChlistFetch, InstanceUsesTheSettingsOnce) {
  LoopServer server([](int fd, const std::string&, int) { LoopServer::sendAll(fd, okReply(kList)); });
  qem_settings* s = qem_settings_get();
  strcpy(s->chlistHost, "127.0.0.1");
  s->chlistPort = server.port();
  // instance reads host and port from the settings and fetches on its first call; the second call
  // returns the same object without a new connection.
  CUpdateChannel* a = CUpdateChannel::instance();
  CUpdateChannel* b = CUpdateChannel::instance();
  EXPECT_EQ(a, b);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.request(), kGoldenRequest);
  expectTwoChannels(*a);
}

TEST(ChlistFetch, DumpChannelListWritesTheCallCounter) {
  // DumpChannelList writes channel.txt in the working directory, so the test moves into a fresh
  // temporary directory and back again.
  char dir[] = "/tmp/chlist-dump-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir), 0);
  RefusingPort port;
  // The refused fetch leaves the list empty; only the number in the file matters here.
  CUpdateChannel c("127.0.0.1", port.port(), quick());
  auto read = [] {
    std::ifstream f("channel.txt");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  c.DumpChannelList();
  std::string first = read();
  c.DumpChannelList();
  std::string second = read();
  unlink("channel.txt");
  ASSERT_EQ(chdir(old), 0);
  rmdir(dir);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back(), '\n');
  // Each call writes a number and a newline, and the second number is the first plus one; atoi
  // reads the number before the newline.
  EXPECT_EQ(second, std::to_string(atoi(first.c_str()) + 1) + "\n");
}
