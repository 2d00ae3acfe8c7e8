// Where the diagnostic lines of the transport and of the socket layer go.
// Both layers print through rudp_log; the program (the streaming core)
// installs a sink that puts the lines in its log. Without one, lines go to
// standard output and system-error lines (rudp_log_perror) to standard
// error, as plain printf and perror would.
#pragma once

#include <stdarg.h>

// Which stream a line belongs on when nobody installed a sink.
enum RudpLogStream {
  RUDP_LOG_OUT = 0,  // a diagnostic line (standard output)
  RUDP_LOG_ERR = 1,  // a system-error line (standard error)
};

// Takes one printf-style piece of a line. It may be called from any thread
// that drives a host or a socket; it must not call back into the transport.
typedef void (*RudpLogSink)(RudpLogStream stream, const char* fmt, va_list ap);

// Installs the sink (nullptr: the default above). Install it before the
// threads that print start; the pointer is read atomically by every print.
void rudp_log_set_sink(RudpLogSink sink);

// One piece of a diagnostic line, printf-style.
void rudp_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A system-error line as perror writes it, "what: <the text of errno>",
// followed by detail when given (" (detail)"), and a line end.
void rudp_log_perror(const char* what, const char* detail = nullptr);
