// Starts the stand-in NAT-probe and time-sync server (tools/qem-natd) for a
// test on one loopback address, with any free ports, and ends it again. Its
// output goes to a file, which the test reads for the ports it took and for
// the requests it handled.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

class Natd {
 public:
  uint16_t tcp = 0, portA = 0, portB = 0;
  std::string addr;

  Natd() = default;
  Natd(const Natd&) = delete;
  Natd& operator=(const Natd&) = delete;
  ~Natd() { stop(); }

  // Starts qem-natd on addr with the extra options; fixed ports may be given
  // in the options (-p, -u), any free ones are taken otherwise. true once it
  // listens.
  bool start(const std::string& address, std::vector<std::string> options) {
    addr = address;
    char path[] = "/tmp/qem_natd_out.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    out_ = path;
    bool havePorts = false;
    for (const std::string& o : options) havePorts |= o == "-p" || o == "-u";
    std::vector<std::string> args = {QEM_NATD, "-b", address};
    if (!havePorts) args.insert(args.end(), {"-p", "0", "-u", "0,0"});
    args.insert(args.end(), options.begin(), options.end());
    // Everything the child needs is built before the fork: it only execs.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(fd, 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fd);
    if (pid_ < 0) return false;
    for (int i = 0; i < 1000; ++i) {  // up to 10 s
      unsigned t, a, b;
      // The transport writes lines of its own before it.
      std::string text = output();
      size_t at = text.find("qem-natd: tcp ");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos &&
          sscanf(text.c_str() + at, "qem-natd: tcp %u udp %u,%u", &t, &a, &b) == 3) {
        tcp = (uint16_t)t;
        portA = (uint16_t)a;
        portB = (uint16_t)b;
        return true;
      }
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (!out_.empty()) unlink(out_.c_str());
    out_.clear();
  }

  std::string output() const {
    std::ifstream f(out_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  // Lines of the output that begin with prefix.
  int count(const std::string& prefix) const {
    std::istringstream in(output());
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.compare(0, prefix.size(), prefix) == 0;
    return n;
  }

  // Waits (up to 20 s) until count(prefix) reaches n.
  bool waitCount(const std::string& prefix, int n) const {
    for (int i = 0; i < 2000; ++i) {
      if (count(prefix) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  std::string out_;
};
