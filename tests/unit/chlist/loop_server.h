// A one-thread HTTP-ish server on 127.0.0.1 for the channel-list tests: it
// accepts connections one after the other, reads each request (header and
// the announced body) and hands the socket to a handler that answers in
// whatever way the test needs.
#ifndef QEM_TEST_LOOP_SERVER_H
#define QEM_TEST_LOOP_SERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class LoopServer {
 public:
  // fd: the connection; request: what the client sent; stopFd: readable once
  // the server is being destroyed (handlers that stall wait on it).
  using Handler = std::function<void(int fd, const std::string& request, int stopFd)>;

  // With accept false the server listens with a backlog of 1 and never
  // accepts, so clients hang in the connect or wait for a reply forever.
  explicit LoopServer(Handler handler, bool accept = true) : handler_(std::move(handler)) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    bind(listenFd_, (struct sockaddr*)&sa, sizeof sa);
    listen(listenFd_, accept ? 16 : 1);
    socklen_t len = sizeof sa;
    getsockname(listenFd_, (struct sockaddr*)&sa, &len);
    port_ = ntohs(sa.sin_port);
    if (pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
    if (accept) thread_ = std::thread([this] { run(); });
  }

  ~LoopServer() {
    if (stop_[1] >= 0) {
      char c = 1;
      ssize_t n = write(stop_[1], &c, 1);
      (void)n;
    }
    if (thread_.joinable()) thread_.join();
    close(listenFd_);
    close(stop_[0]);
    close(stop_[1]);
  }

  uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  std::string request() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_;
  }

  // Helpers for handlers.
  static void sendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += (size_t)n;
    }
  }
  // Waits until the server is destroyed or ms pass; true when stopped.
  static bool waitStop(int stopFd, int ms = -1) {
    struct pollfd p = {stopFd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }

 private:
  void run() {
    for (;;) {
      struct pollfd p[2] = {{listenFd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::string req = readRequest(fd);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        request_ = req;
      }
      handler_(fd, req, stop_[0]);
      close(fd);
    }
  }

  // Reads the header and as many body bytes as it announces (5 s at most).
  std::string readRequest(int fd) {
    std::string req;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t want = std::string::npos;
    char buf[4096];
    while (req.size() < want) {
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                     deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      struct pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(p, 2, left) <= 0 || p[1].revents) break;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, (size_t)n);
      size_t end = req.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        size_t cl = req.find("Content-Length: ");
        size_t body = cl == std::string::npos || cl > end ? 0 : strtoul(req.c_str() + cl + 16, nullptr, 10);
        want = end + 4 + body;
      }
    }
    return req;
  }

  Handler handler_;
  int listenFd_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::string request_;
};

// A port on 127.0.0.1 that refuses connections while the object lives: the
// socket is bound but does not listen.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, (struct sockaddr*)&sa, sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd_, (struct sockaddr*)&sa, &len);
    port_ = ntohs(sa.sin_port);
  }
  ~RefusingPort() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

#endif
