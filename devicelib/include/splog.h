// The one sink of the diagnostic lines of the core, the transport and the
// socket layer. The core prints through sp_log; the transport and the socket
// layer print through their own hook (rudp/log.h), which the sink takes over
// whenever it is set here. The program decides where the lines land:
// standard output by default, as they are, so that tests and tools that read
// the core's output see them there; qemplayer and qem-peer open their log
// with sp_log_open, where each line starts with the time and the process id
// and the file is bounded.
#ifndef SPLOG_H
#define SPLOG_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

// Size at which an opened log file moves to its one earlier file (PATH.1,
// replacing the one before) and starts anew: the two files together stay
// below twice this.
#define SP_LOG_LIMIT (16L * 1024 * 1024)

// Writes one piece of a diagnostic line, printf-style, to the sink. Safe from
// any thread: in an opened log the pieces of one thread are gathered until
// its line end, so lines of two threads never run into each other.
void sp_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void sp_vlog(const char* fmt, va_list ap);

// Where the lines go now: standard output, standard error, or a file set by
// sp_log_set or opened by sp_log_open. Read under the log's lock, so it is
// safe beside a thread whose line moves a full log to its earlier file. The
// file itself is never handed out: the size bound may close it at any line.
#define SP_LOG_TO_STDOUT 0
#define SP_LOG_TO_STDERR 1
#define SP_LOG_TO_FILE 2
int sp_log_where();

// Points the sink at f as it is, lines unchanged (nullptr: standard output
// again). The caller keeps f open while the core runs and closes it. A log
// that sp_log_open opened is closed first. Set it before the core's threads
// start.
void sp_log_set(FILE* f);

// Opens the program's log as its setting says: "-" is standard error,
// anything else a file opened for appending (its folder made when missing);
// an empty or missing setting names PROGRAM.log under the user's cache folder
// ($XDG_CACHE_HOME/qemplayer, else $HOME/.cache/qemplayer). Every line then
// begins with "YYYY-MM-DD HH:MM:SS.mmm [PID] " (local time) and keeps its own
// text after it; a file that reaches the size limit moves to PATH.1 and a new
// one starts (several processes may share one log: the one that finds it
// full moves it, the others follow). The path used is written to where (at
// most size bytes, "-" for standard error). Returns 0, or -1 when the file
// cannot be opened (the sink is then standard error and where says why).
// Call it before anything else of the core runs.
int sp_log_open(const char* setting, const char* program, char* where, size_t size);

// Replaces the size limit of an opened log file (SP_LOG_LIMIT; 0 or less
// means no limit).
void sp_log_set_limit(long bytes);

// Closes a log that sp_log_open opened; the sink is standard output again.
void sp_log_close();

#endif
