// What every command-line tool does the same way: stopping on SIGINT and
// SIGTERM with SIGPIPE ignored, the command-line conventions (--help or -h
// prints the whole usage on standard output and ends with status 0; a bad
// argument is named on standard error and ends with status 2), and how an
// address is written in the logs.
#ifndef QEM_TOOL_H
#define QEM_TOOL_H

#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

// SIGPIPE ignored (a send to a closed connection is an error, not the end),
// and SIGINT and SIGTERM call `on_stop` without SA_RESTART, so a blocking
// poll or accept returns with EINTR and the loop sees its stop flag.
inline void qem_tool_signals(void (*on_stop)(int)) {
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// Whether the command line asks for the usage: any argument "--help" or
// "-h" before a "--". Prints `usage` on standard output when it does.
inline bool qem_tool_help(int argc, char** argv, const char* usage) {
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--")) break;
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      fputs(usage, stdout);
      return true;
    }
  }
  return false;
}

// A whole number of the command line: all of `s` in `base` (0: with a 0x or
// 0 prefix as C writes it), at most `max`. False for anything else.
inline bool qem_tool_number(const char* s, unsigned long max, unsigned long* out, int base = 10) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(s, &end, base);
  if (errno || !end || *end || end == s || s[0] == '-' || v > max) return false;
  *out = v;
  return true;
}

// After a bad argument has been named: where the usage is, on standard
// error. Returns 2, the status a tool ends with.
inline int qem_tool_usage_error(const char* prog) {
  fprintf(stderr, "%s --help prints the usage\n", prog);
  return 2;
}

// A bad argument: "PROG: WHAT: "ARG"" (or "PROG: WHAT" without one), then
// where the usage is, on standard error. Returns 2.
inline int qem_tool_bad(const char* prog, const char* what, const char* arg) {
  if (arg)
    fprintf(stderr, "%s: %s: \"%s\"\n", prog, what, arg);
  else
    fprintf(stderr, "%s: %s\n", prog, what);
  return qem_tool_usage_error(prog);
}

// For a tool that reads its options with getopt and its short `optstring`:
// names the first long option ("--word") of the command line, which getopt
// would call "invalid option -- '-'", as "PROG: unknown option: "--word""
// (with the usage line) and returns 2; 0 when there is none. The value of
// an option that takes one is passed over, and so is all after "--".
inline int qem_tool_long_option(int argc, char** argv, const char* optstring, const char* prog) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!strcmp(a, "--")) return 0;
    if (a[0] != '-' || a[1] == 0) continue;
    if (a[1] == '-') return qem_tool_bad(prog, "unknown option", a);
    for (const char* c = a + 1; *c; ++c) {
      const char* o = *c != ':' ? strchr(optstring, *c) : nullptr;
      if (o && o[1] == ':') {
        if (c[1] == 0) ++i;  // the value is the next argument
        break;
      }
    }
  }
  return 0;
}

// "a.b.c.d:port" for the logs: an IPv4 address and a port, both in network
// order.
inline std::string qem_tool_addr_text(uint32_t ipNet, uint16_t portNet) {
  char ip[INET_ADDRSTRLEN] = "?";
  in_addr a;
  a.s_addr = ipNet;
  inet_ntop(AF_INET, &a, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(portNet));
}

#endif
