// qem-listd: a stand-in channel-list server. Answers the player's POST to
// "/list/all" with the XML channel list read from a file (read again for
// every request, so edits show at once). HTTP on 127.0.0.1 by default.
//
//   qem-listd [-b ADDRESS] PORT FILE
//
// PORT 0 picks a free port. The first line on standard output is
// "qem-listd: listening on ADDRESS:PORT". One line per request follows
// (method, path, status, size); the request body, which carries the login of
// the request document, is never written anywhere.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "URLCoder.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

const size_t kMaxHeader = 16 * 1024;
const size_t kMaxBody = 64 * 1024;
const int kClientMs = 5000;   // a client gets this long to send its request

void usage() {
  fprintf(stderr, "usage: qem-listd [-b ADDRESS] PORT FILE\n");
}

// Printable form of client-supplied text for the log.
std::string printable(const std::string& s, size_t max = 80) {
  std::string out;
  for (size_t i = 0; i < s.size() && i < max; ++i) {
    unsigned char c = (unsigned char)s[i];
    out += (c >= 0x20 && c < 0x7f) ? (char)c : '?';
  }
  if (s.size() > max) out += "...";
  return out;
}

void sendAll(int fd, const std::string& data) {
  size_t off = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientMs);
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += (size_t)n;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                     deadline - std::chrono::steady_clock::now()).count();
      struct pollfd p = {fd, POLLOUT, 0};
      if (left > 0 && poll(&p, 1, left) > 0) continue;
    }
    return;
  }
}

// Reads header and body; false when the client is too slow, too big or gone.
bool readRequest(int fd, std::string* header, std::string* body) {
  std::string data;
  size_t headerEnd = std::string::npos, want = std::string::npos;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientMs);
  char buf[4096];
  while (data.size() < want) {
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                   deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || g_stop) return false;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    data.append(buf, (size_t)n);
    if (headerEnd == std::string::npos) {
      headerEnd = data.find("\r\n\r\n");
      if (headerEnd == std::string::npos) {
        if (data.size() > kMaxHeader) return false;
        continue;
      }
      size_t length = 0;
      std::istringstream lines(data.substr(0, headerEnd));
      std::string line;
      while (std::getline(lines, line)) {
        if (line.size() > 15 && strncasecmp(line.c_str(), "Content-Length:", 15) == 0) {
          length = strtoul(line.c_str() + 15, nullptr, 10);
          if (length > kMaxBody) return false;
        }
      }
      want = headerEnd + 4 + length;
    }
  }
  if (headerEnd == std::string::npos) return false;
  *header = data.substr(0, headerEnd);
  *body = data.substr(headerEnd + 4, want == std::string::npos ? std::string::npos : want - headerEnd - 4);
  return true;
}

// A form body "xmltext=..." whose document is a channel-list request.
bool isListRequest(const std::string& body) {
  const std::string key = "xmltext=";
  if (body.compare(0, key.size(), key) != 0) return false;
  std::string doc = URLDecoder::decode(body.substr(key.size()));
  return doc.compare(0, 20, "<X_GET_CHANNEL_LIST ") == 0 && doc.find("event=\"getChannelList\"") != std::string::npos;
}

std::string reply(int code, const char* reason, const std::string& type, const std::string& content) {
  return "HTTP/1.0 " + std::to_string(code) + " " + reason + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(content.size()) + "\r\nConnection: close\r\n\r\n" + content;
}

void serve(int fd, const char* peer, const char* file) {
  std::string header, body;
  if (!readRequest(fd, &header, &body)) {
    printf("qem-listd: %s: incomplete request, closed\n", peer);
    return;
  }
  std::string line = header.substr(0, header.find("\r\n"));
  std::string method = line.substr(0, line.find(' '));
  std::string rest = line.size() > method.size() ? line.substr(method.size() + 1) : "";
  std::string path = rest.substr(0, rest.find(' '));

  int code;
  std::string out;
  if (path != "/list/all") {
    code = 404;
    out = reply(404, "Not Found", "text/plain", "not found\n");
  } else if (method != "POST") {
    code = 405;
    out = reply(405, "Method Not Allowed", "text/plain", "POST only\n");
  } else if (!isListRequest(body)) {
    code = 400;
    out = reply(400, "Bad Request", "text/plain", "no channel-list request\n");
  } else {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in) {
      code = 500;
      out = reply(500, "Internal Server Error", "text/plain", "no channel list\n");
    } else {
      code = 200;
      out = reply(200, "OK", "text/xml; charset=utf-8", ss.str());
    }
  }
  sendAll(fd, out);
  printf("qem-listd: %s: %s %s: %d, %zu bytes\n", peer, printable(method, 16).c_str(), printable(path).c_str(),
         code, out.size());
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* bindAddr = "127.0.0.1";
  int opt;
  while ((opt = getopt(argc, argv, "b:h")) != -1) {
    if (opt == 'b') {
      bindAddr = optarg;
    } else {
      usage();
      return opt == 'h' ? 0 : 1;
    }
  }
  if (argc - optind != 2) {
    usage();
    return 1;
  }
  char* end = nullptr;
  unsigned long port = strtoul(argv[optind], &end, 10);
  if (!*argv[optind] || *end || port > 65535) {
    fprintf(stderr, "qem-listd: bad port \"%s\"\n", printable(argv[optind]).c_str());
    return 1;
  }
  const char* file = argv[optind + 1];
  if (access(file, R_OK) != 0) {
    fprintf(stderr, "qem-listd: cannot read %s: %s\n", file, strerror(errno));
    return 1;
  }

  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  if (inet_pton(AF_INET, bindAddr, &sa.sin_addr) != 1) {
    fprintf(stderr, "qem-listd: bad address \"%s\"\n", printable(bindAddr).c_str());
    return 1;
  }
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ls < 0 || bind(ls, (struct sockaddr*)&sa, sizeof sa) != 0 || listen(ls, 16) != 0) {
    fprintf(stderr, "qem-listd: cannot listen on %s:%lu: %s\n", bindAddr, port, strerror(errno));
    return 1;
  }
  socklen_t len = sizeof sa;
  getsockname(ls, (struct sockaddr*)&sa, &len);
  printf("qem-listd: listening on %s:%u\n", bindAddr, ntohs(sa.sin_port));

  struct sigaction act;
  memset(&act, 0, sizeof act);
  act.sa_handler = onSignal;   // no SA_RESTART: poll returns on a signal
  sigaction(SIGINT, &act, nullptr);
  sigaction(SIGTERM, &act, nullptr);
  signal(SIGPIPE, SIG_IGN);

  while (!g_stop) {
    struct pollfd p = {ls, POLLIN, 0};
    if (poll(&p, 1, -1) <= 0) continue;
    struct sockaddr_in from;
    socklen_t flen = sizeof from;
    int fd = accept4(ls, (struct sockaddr*)&from, &flen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    char peer[INET_ADDRSTRLEN + 8];
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    snprintf(peer, sizeof peer, "%s:%u", ip, ntohs(from.sin_port));
    serve(fd, peer, file);
    shutdown(fd, SHUT_RDWR);
    close(fd);
  }
  close(ls);
  printf("qem-listd: stopped\n");
  return 0;
}
