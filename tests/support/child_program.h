// A program the test runs in the background: started with its standard
// output on a pipe, read line by line as it prints, and ended (SIGTERM, then
// SIGKILL) when the test is done with it. It never outlives the test
// process. A thread of its own empties the pipe, so a program that prints a
// lot never blocks on it while the test does something else.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ChildProgram {
 public:
  ChildProgram() = default;
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;
  ~ChildProgram() { end(); }

  // Starts argv[0] (a path, or a name looked up on PATH) with the rest as
  // its arguments; its standard error goes where the test's goes unless
  // withStderr. false when it cannot be started.
  bool start(const std::vector<std::string>& argv, bool withStderr = false);

  // The next whole line not yet taken (without its newline), waiting up to
  // ms; false once the bound passes or the program closed its output.
  bool nextLine(std::string* line, int ms = 10000);
  // Takes lines until one begins with prefix (the line in *line).
  bool lineStartingWith(const std::string& prefix, std::string* line, int ms = 10000);

  // Everything the program printed so far, taken lines included.
  std::string text();
  // Waits up to ms until pred holds for the text printed so far.
  bool waitText(const std::function<bool(const std::string&)>& pred, int ms = 10000);

  // Whether the program has ended; its wait status in *status then.
  bool exited(int* status = nullptr);
  // Ends the program (SIGTERM, SIGKILL after 10 s) unless it ended by
  // itself; its wait status, -1 when it never ran.
  int end();

  pid_t pid() const { return pid_; }

 private:
  void readAll();
  bool drainLocked();  // reads what the pipe holds; false at its end

  int fd_ = -1;  // the pipe's reading end, closed at its end
  pid_t pid_ = -1;
  int status_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable more_;
  std::string text_;   // everything read
  size_t taken_ = 0;   // the part of text_ handed out as lines
  bool closed_ = false;  // the pipe reached its end
  std::atomic<bool> stop_{false};
};

// Runs body in a forked copy of this process and returns its exit status
// (the value body returns, 128 + the signal when it died of one). For what
// must happen in a process of its own: a private mount namespace, a clock
// that must not touch the test's, several processes at once. The child
// leaves with _exit, so no test framework code runs in it after body.
int run_in_child(const std::function<int()>& body);
