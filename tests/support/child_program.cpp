// The background program of the tests and the forked child (child_program.h).
#include "child_program.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace {

// Deadlines are taken on the steady clock, so a change to the wall clock neither stretches nor
// cuts a wait.
std::chrono::steady_clock::time_point after_ms(int ms) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace

// Fails without forking while an earlier child is still recorded (pid_ > 0) or argv is empty. The
// reader thread then collects the child's stdout, and its stderr too when withStderr is set.
bool ChildProgram::start(const std::vector<std::string>& argv, bool withStderr) {
  if (pid_ > 0 || argv.empty()) return false;
  // Everything the child needs is built before the fork: it only execs.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (std::string& a : args) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);
  // A program name with no slash is looked up on PATH with execvp; any name with a slash is run as
  // given with execv.
  bool search = args[0].find('/') == std::string::npos;
  int out[2];
  // O_CLOEXEC keeps the pipe from leaking into other execs. The dup2 copies onto 1 and 2 lose that
  // flag, so only they stay open in the exec'd child.
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    return false;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that died
    dup2(out[1], 1);
    if (withStderr) dup2(out[1], 2);
    if (search)
      execvp(cargv[0], cargv.data());
    else
      execv(cargv[0], cargv.data());
    // Reached only when exec failed. 127 is the shell's not-found status, and _exit skips the
    // stdio buffers and atexit handlers copied from the parent.
    _exit(127);
  }
  // The parent drops its write end, so the read end reaches EOF once every holder of the write end
  // has closed it.
  close(out[1]);
  pid_ = pid;
  status_ = -1;
  // Non-blocking reads let drainLocked empty the pipe under the lock and stop at EAGAIN instead of
  // blocking other callers.
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  {
    std::lock_guard<std::mutex> g(lock_);
    text_.clear();
    taken_ = 0;
    closed_ = false;
    fd_ = out[0];
  }
  reader_ = std::thread([this] { readAll(); });
  return true;
}

// Polls for up to 100 ms outside the lock, then drains under it. It ends on EOF, on a read error
// or on stop_ from end(), leaving closed_ set and all waiters woken.
void ChildProgram::readAll() {
  for (;;) {
    int fd;
    {
      std::lock_guard<std::mutex> g(lock_);
      fd = fd_;
    }
    pollfd p = {fd, POLLIN, 0};
    if (fd >= 0) poll(&p, 1, 100);
    std::lock_guard<std::mutex> g(lock_);
    if (!drainLocked() || stop_.load()) {
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
      closed_ = true;
      more_.notify_all();
      break;
    }
  }
}

// The caller holds lock_. Returns false and marks closed_ on EOF or on any error other than EAGAIN
// or EINTR.
bool ChildProgram::drainLocked() {
  if (fd_ < 0) return false;
  char buf[4096];
  size_t before = text_.size();
  bool open = true;
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n > 0) {
      text_.append(buf, (size_t)n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) open = false;
    break;
  }
  if (text_.size() != before) more_.notify_all();
  if (!open) {
    close(fd_);
    fd_ = -1;
    closed_ = true;
    more_.notify_all();
  }
  return open;
}

// Each line is handed out once, past taken_. A trailing text with no newline is never returned as
// a line.
bool ChildProgram::nextLine(std::string* line, int ms) {
  auto end = after_ms(ms);
  std::unique_lock<std::mutex> g(lock_);
  if (!closed_) drainLocked();
  for (;;) {
    size_t nl = text_.find('\n', taken_);
    if (nl != std::string::npos) {
      *line = text_.substr(taken_, nl - taken_);
      taken_ = nl + 1;
      return true;
    }
    if (closed_) return false;
    // After a timeout, a line that arrived just before it is still returned on the next turn.
    if (more_.wait_until(g, end) == std::cv_status::timeout && text_.find('\n', taken_) == std::string::npos)
      return false;
  }
}

// Lines without the prefix are consumed and dropped, all under one deadline. For example, ms 10000
// with 3 s already spent gives the next nextLine 7000.
bool ChildProgram::lineStartingWith(const std::string& prefix, std::string* line, int ms) {
  auto end = after_ms(ms);
  for (;;) {
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                   .count();
    if (!nextLine(line, left > 0 ? left : 0)) return false;
    if (line->compare(0, prefix.size(), prefix) == 0) return true;
  }
}

std::string ChildProgram::text() {
  // What is in the pipe now counts too: a line the program printed before
  // it answered the test is there once the answer is.
  std::lock_guard<std::mutex> g(lock_);
  if (!closed_) drainLocked();
  return text_;
}

bool ChildProgram::waitText(const std::function<bool(const std::string&)>& pred, int ms) {
  auto end = after_ms(ms);
  std::unique_lock<std::mutex> g(lock_);
  if (!closed_) drainLocked();
  for (;;) {
    if (pred(text_)) return true;
    if (closed_) return false;
    if (more_.wait_until(g, end) == std::cv_status::timeout) return pred(text_);
  }
}

// Once reaped, the status stays in status_, so later calls report it again.
bool ChildProgram::exited(int* status) {
  if (pid_ > 0) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
    pid_ = -1;
    status_ = st;
  }
  if (status_ == -1) return false;
  if (status) *status = status_;
  return true;
}

// Sends SIGTERM, polls every 5 ms for up to 10 s, then sends SIGKILL. Returns the raw wait status,
// or -1 if no child was ever reaped.
int ChildProgram::end() {
  if (pid_ > 0) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) {
      kill(pid_, SIGTERM);
      auto until = after_ms(10000);
      pid_t r;
      while ((r = waitpid(pid_, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (r == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
      }
    }
    pid_ = -1;
    status_ = st;
  }
  // The program's end closes the pipe, unless a child it left behind still
  // holds it: the reader then stops after what came within 2 s.
  if (reader_.joinable()) {
    {
      std::unique_lock<std::mutex> g(lock_);
      more_.wait_for(g, std::chrono::seconds(2), [this] { return closed_; });
    }
    // With stop_ set, the reader leaves within about one 100 ms poll even while the pipe is still
    // open. It is cleared afterwards so a later start reads normally.
    stop_ = true;
    reader_.join();
    stop_ = false;
  }
  return status_;
}

// Returns the child's exit code, 128 plus the signal number if it was killed (SIGKILL gives 137),
// or -1 if the fork failed.
int run_in_child(const std::function<int()>& body) {
  // The child runs stdio code in body, so unflushed parent output would otherwise be written
  // twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int r = body();
    _exit(r);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}
