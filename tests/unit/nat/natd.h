// Starts the stand-in NAT-probe and time-sync server (tools/qem-natd) for a
// test on one loopback address, with any free ports, and ends it again. The
// test reads its output for the ports it took and for the requests it
// handled.
#pragma once

#include <stdio.h>

#include <sstream>
#include <string>
#include <vector>

#include "child_program.h"

class Natd {
 public:
  uint16_t tcp = 0, portA = 0, portB = 0;
  std::string addr;

  Natd() = default;
  Natd(const Natd&) = delete;
  Natd& operator=(const Natd&) = delete;

  // Starts qem-natd on addr with the extra options; fixed ports may be given
  // in the options (-p, -u), any free ones are taken otherwise. true once it
  // listens.
  bool start(const std::string& address, std::vector<std::string> options) {
    addr = address;
    bool havePorts = false;
    for (const std::string& o : options) havePorts |= o == "-p" || o == "-u";
    std::vector<std::string> args = {QEM_NATD, "-b", address};
    if (!havePorts) args.insert(args.end(), {"-p", "0", "-u", "0,0"});
    args.insert(args.end(), options.begin(), options.end());
    if (!child_.start(args)) return false;
    // The transport writes lines of its own before it.
    std::string line;
    unsigned t, a, b;
    if (!child_.lineStartingWith("qem-natd: tcp ", &line) ||
        sscanf(line.c_str(), "qem-natd: tcp %u udp %u,%u", &t, &a, &b) != 3)
      return false;
    tcp = (uint16_t)t;
    portA = (uint16_t)a;
    portB = (uint16_t)b;
    return true;
  }

  void stop() { child_.end(); }

  std::string output() { return child_.text(); }

  // Lines of the output that begin with prefix.
  int count(const std::string& prefix) { return count_in(output(), prefix); }

  // Waits (up to 20 s) until count(prefix) reaches n.
  bool waitCount(const std::string& prefix, int n) {
    return child_.waitText([&](const std::string& t) { return count_in(t, prefix) >= n; }, 20000);
  }

 private:
  static int count_in(const std::string& text, const std::string& prefix) {
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.compare(0, prefix.size(), prefix) == 0;
    return n;
  }

  ChildProgram child_;
};
