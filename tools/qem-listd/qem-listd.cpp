// qem-listd: a stand-in channel-list server. Answers the player's POST to
// "/list/all" with the XML channel list read from a file (read again for
// every request, so edits show at once). HTTP on 127.0.0.1 by default.
//
//   qem-listd [-b ADDRESS] PORT FILE
//
// PORT 0 picks a free port. The first line on standard output is
// "qem-listd: listening on ADDRESS:PORT". One line per request follows
// (method, path, status, size); the request body, which carries the login of
// the request document, is never written anywhere. Up to 64 clients are
// served side by side, each with 5 s to send its request and 5 s to take the
// reply, so an idle or slow client never delays another.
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

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "URLCoder.h"
#include "qem_tool.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

const size_t kMaxHeader = 16 * 1024;
const size_t kMaxBody = 64 * 1024;
const int kClientMs = 5000;     // a client gets this long to send its request, and again to take the reply
const size_t kMaxClients = 64;  // connections served side by side

const char kUsage[] =
    "usage: qem-listd [-b ADDRESS] PORT FILE\n"
    "  serves the channel list in FILE (the document's XML) to every request, as the channel-list server\n"
    "  -b ADDRESS  the IPv4 address to listen on (default 127.0.0.1)\n"
    "  PORT        the TCP port (0 picks a free one; the line \"qem-listd: listening on ADDRESS:PORT\" says which)\n"
    "  -h, --help  this text\n";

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

// One client connection: it first sends its request, then gets the reply.
// Each phase has its own deadline, so a client that stalls in either phase is
// closed without holding up the others.
struct Client {
  int fd = -1;
  std::string peer;  // "ADDRESS:PORT", for the log
  std::string in;    // what the client has sent so far
  size_t headerEnd = std::string::npos;
  size_t want = std::string::npos;  // header, blank line and announced body
  bool replying = false;
  std::string out;  // the reply
  size_t sent = 0;
  std::string logLine;  // written once the reply is out (or given up)
  std::chrono::steady_clock::time_point deadline;
};

enum class Step { More, Done, Close };

// Takes what the client sent; Done once header and announced body are in,
// Close when the request is too big or malformed in size.
Step takeInput(Client* c, const char* data, size_t n) {
  c->in.append(data, n);
  if (c->headerEnd == std::string::npos) {
    c->headerEnd = c->in.find("\r\n\r\n");
    if (c->headerEnd == std::string::npos) return c->in.size() > kMaxHeader ? Step::Close : Step::More;
    size_t length = 0;
    std::istringstream lines(c->in.substr(0, c->headerEnd));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.size() > 15 && strncasecmp(line.c_str(), "Content-Length:", 15) == 0) {
        length = strtoul(line.c_str() + 15, nullptr, 10);
        if (length > kMaxBody) return Step::Close;
      }
    }
    c->want = c->headerEnd + 4 + length;
  }
  return c->in.size() >= c->want ? Step::Done : Step::More;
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

// Builds the reply to a complete request (the body may be short when the
// client closed its side early) and the log line that goes with it.
void prepareReply(Client* c, const char* file) {
  std::string header = c->in.substr(0, c->headerEnd);
  std::string body = c->in.substr(c->headerEnd + 4, c->want - c->headerEnd - 4);
  std::string line = header.substr(0, header.find("\r\n"));
  std::string method = line.substr(0, line.find(' '));
  std::string rest = line.size() > method.size() ? line.substr(method.size() + 1) : "";
  std::string path = rest.substr(0, rest.find(' '));

  int code;
  if (path != "/list/all") {
    code = 404;
    c->out = reply(404, "Not Found", "text/plain", "not found\n");
  } else if (method != "POST") {
    code = 405;
    c->out = reply(405, "Method Not Allowed", "text/plain", "POST only\n");
  } else if (!isListRequest(body)) {
    code = 400;
    c->out = reply(400, "Bad Request", "text/plain", "no channel-list request\n");
  } else {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in) {
      code = 500;
      c->out = reply(500, "Internal Server Error", "text/plain", "no channel list\n");
    } else {
      code = 200;
      c->out = reply(200, "OK", "text/xml; charset=utf-8", ss.str());
    }
  }
  char text[256];
  snprintf(text, sizeof text, "qem-listd: %s: %s %s: %d, %zu bytes\n", c->peer.c_str(), printable(method, 16).c_str(),
           printable(path).c_str(), code, c->out.size());
  c->logLine = text;
  c->in.clear();
  c->replying = true;
  c->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientMs);
}

// Reads what the client has sent; false when the connection is finished
// with (logged and to be closed).
bool onReadable(Client* c, const char* file) {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(c->fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
      // The client closed its side (or the connection failed): answer what
      // came, as long as the header is complete.
      if (n == 0 && c->headerEnd != std::string::npos) {
        c->want = c->in.size();
        prepareReply(c, file);
        return true;
      }
      printf("qem-listd: %s: incomplete request, closed\n", c->peer.c_str());
      return false;
    }
    Step step = takeInput(c, buf, (size_t)n);
    if (step == Step::Close) {
      printf("qem-listd: %s: incomplete request, closed\n", c->peer.c_str());
      return false;
    }
    if (step == Step::Done) {
      prepareReply(c, file);
      return true;
    }
  }
}

// Sends more of the reply; false once it is all out or the client is gone.
bool onWritable(Client* c) {
  while (c->sent < c->out.size()) {
    ssize_t n = send(c->fd, c->out.data() + c->sent, c->out.size() - c->sent, MSG_NOSIGNAL);
    if (n > 0) {
      c->sent += (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    break;
  }
  fputs(c->logLine.c_str(), stdout);
  return false;
}

void closeClient(Client* c) {
  shutdown(c->fd, SHUT_RDWR);
  close(c->fd);
  c->fd = -1;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* bindAddr = "127.0.0.1";
  int opt;
  if (qem_tool_help(argc, argv, kUsage)) return 0;
  if (int bad = qem_tool_long_option(argc, argv, "b:", "qem-listd")) return bad;
  while ((opt = getopt(argc, argv, "b:")) != -1) {
    if (opt != 'b') return qem_tool_usage_error("qem-listd");
    bindAddr = optarg;
  }
  if (argc - optind < 2) return qem_tool_bad("qem-listd", "PORT and FILE are needed", nullptr);
  if (argc - optind > 2) return qem_tool_bad("qem-listd", "unexpected argument", printable(argv[optind + 2]).c_str());
  char* end = nullptr;
  unsigned long port = strtoul(argv[optind], &end, 10);
  if (!*argv[optind] || *end || port > 65535)
    return qem_tool_bad("qem-listd", "bad port", printable(argv[optind]).c_str());
  const char* file = argv[optind + 1];
  if (access(file, R_OK) != 0) {
    fprintf(stderr, "qem-listd: cannot read %s: %s\n", file, strerror(errno));
    return 1;
  }

  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  if (inet_pton(AF_INET, bindAddr, &sa.sin_addr) != 1)
    return qem_tool_bad("qem-listd", "-b: bad address", printable(bindAddr).c_str());
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ls < 0 || bind(ls, (struct sockaddr*)&sa, sizeof sa) != 0 || listen(ls, 64) != 0) {
    fprintf(stderr, "qem-listd: cannot listen on %s:%lu: %s\n", bindAddr, port, strerror(errno));
    return 1;
  }
  socklen_t len = sizeof sa;
  getsockname(ls, (struct sockaddr*)&sa, &len);
  printf("qem-listd: listening on %s:%u\n", bindAddr, ntohs(sa.sin_port));

  qem_tool_signals(onSignal);  // no SA_RESTART: poll returns on a signal

  std::vector<Client> clients;
  std::vector<struct pollfd> fds;
  while (!g_stop) {
    auto now = std::chrono::steady_clock::now();
    // Clients past their deadline are closed; the nearest deadline bounds
    // the wait.
    int wait = -1;
    for (Client& c : clients) {
      if (c.deadline <= now) {
        if (c.replying) {
          fputs(c.logLine.c_str(), stdout);
        } else {
          printf("qem-listd: %s: incomplete request, closed\n", c.peer.c_str());
        }
        closeClient(&c);
        continue;
      }
      long long left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count() + 1;
      if (wait < 0 || left < wait) wait = (int)left;
    }
    clients.erase(std::remove_if(clients.begin(), clients.end(), [](const Client& c) { return c.fd < 0; }),
                  clients.end());

    // At the cap, new connections wait in the listen queue.
    fds.clear();
    bool accepting = clients.size() < kMaxClients;
    if (accepting) fds.push_back({ls, POLLIN, 0});
    for (const Client& c : clients) fds.push_back({c.fd, (short)(c.replying ? POLLOUT : POLLIN), 0});
    int r = poll(fds.data(), fds.size(), wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "qem-listd: poll: %s\n", strerror(errno));
      break;
    }
    if (r == 0) continue;

    size_t first = accepting ? 1 : 0;
    for (size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      short ev = fds[first + i].revents;
      if (!ev) continue;
      bool keep;
      if (!c.replying) {
        keep = onReadable(&c, file);
        if (keep && c.replying) keep = onWritable(&c);
      } else {
        keep = onWritable(&c);
      }
      if (!keep) closeClient(&c);
    }
    clients.erase(std::remove_if(clients.begin(), clients.end(), [](const Client& c) { return c.fd < 0; }),
                  clients.end());

    if (accepting && (fds[0].revents & POLLIN)) {
      while (clients.size() < kMaxClients) {
        struct sockaddr_in from;
        socklen_t flen = sizeof from;
        int fd = accept4(ls, (struct sockaddr*)&from, &flen, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        Client c;
        c.fd = fd;
        c.peer = std::string(ip) + ":" + std::to_string(ntohs(from.sin_port));
        c.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientMs);
        clients.push_back(std::move(c));
      }
    }
  }
  for (Client& c : clients) closeClient(&c);
  close(ls);
  printf("qem-listd: stopped\n");
  return 0;
}
