// The print hook of the transport and the socket layer: the installed sink,
// or standard output and standard error when there is none.
#include "rudp/log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

namespace {
std::atomic<RudpLogSink> g_sink{nullptr};

// One line to the installed sink, else to standard output or error.
void vemit(RudpLogStream stream, const char* fmt, va_list ap) {
  RudpLogSink sink = g_sink.load(std::memory_order_acquire);
  if (sink)
    sink(stream, fmt, ap);
  else
    vfprintf(stream == RUDP_LOG_ERR ? stderr : stdout, fmt, ap);
}

void emit(RudpLogStream stream, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void emit(RudpLogStream stream, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vemit(stream, fmt, ap);
  va_end(ap);
}
}  // namespace

void rudp_log_set_sink(RudpLogSink sink) { g_sink.store(sink, std::memory_order_release); }

void rudp_log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vemit(RUDP_LOG_OUT, fmt, ap);
  va_end(ap);
}

void rudp_log_perror(const char* what, const char* detail) {
  // errno first: the sink may change it.
  char reason[128];
  int err = errno;
  snprintf(reason, sizeof reason, "%s", strerror(err));
  if (detail && *detail)
    emit(RUDP_LOG_ERR, "%s: %s (%s)\n", what, reason, detail);
  else
    emit(RUDP_LOG_ERR, "%s: %s\n", what, reason);
}
