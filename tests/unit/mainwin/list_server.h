// A channel-list server on loopback for the main window's tests and
// benchmark: answers each request with one fixed reply and closes.
#ifndef QEM_TEST_MAINWIN_LIST_SERVER_H
#define QEM_TEST_MAINWIN_LIST_SERVER_H

#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

// Answers every request with `reply`
// (nothing at all when it is empty) and closes.
class ListServer {
 public:
  explicit ListServer(const std::string& reply) : m_reply(reply) {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_fd, 4) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
    m_thread = std::thread([this] { serve(); });
  }
  ~ListServer() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    close(m_fd);
  }
  uint16_t port = 0;
  std::atomic<int> served{0};

 private:
  void serve() {
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(m_fd, nullptr, nullptr);
      if (c < 0) continue;
      // Read the request: its header, then the body its Content-Length gives.
      std::string req;
      char buf[4096];
      for (;;) {
        size_t end = req.find("\r\n\r\n");
        if (end != std::string::npos) {
          size_t cl = req.find("Content-Length:");
          size_t want = cl == std::string::npos ? 0 : strtoul(req.c_str() + cl + 15, nullptr, 10);
          if (req.size() >= end + 4 + want) break;
        }
        pollfd q{c, POLLIN, 0};
        ssize_t got = 0;
        if (poll(&q, 1, 2000) <= 0 || (got = read(c, buf, sizeof buf)) <= 0) break;
        req.append(buf, static_cast<size_t>(got));
      }
      if (!m_reply.empty() && write(c, m_reply.data(), m_reply.size()) < 0) {
      }
      close(c);
      ++served;
    }
  }
  std::string m_reply;
  int m_fd = -1;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

#endif
