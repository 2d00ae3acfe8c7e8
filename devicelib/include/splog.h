// The one sink of the core's diagnostic lines. Every line the core prints
// goes through sp_log; the program decides where they land (standard output
// by default, so tests and tools that read the core's output see them there;
// qemplayer and qem-peer point it at a log file, see sp_log_open).
#ifndef SPLOG_H
#define SPLOG_H

#include <stddef.h>
#include <stdio.h>

// Writes one piece of a diagnostic line, printf-style, to the sink.
void sp_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The sink now: the file set by sp_log_set, else standard output.
FILE* sp_log_file();

// Points the sink at f (nullptr: standard output again). The caller keeps
// f open while the core runs. Set it before the core's threads start.
void sp_log_set(FILE* f);

// Points the sink where a program's setting says: "-" is standard error,
// anything else a file opened for appending (its folder made when missing);
// an empty or missing setting names PROGRAM.log under the user's cache folder
// ($XDG_CACHE_HOME/qemplayer, else $HOME/.cache/qemplayer). The path used is
// written to where (at most size bytes, "-" for standard error). Returns 0,
// or -1 when the file cannot be opened (the sink is then standard error and
// where says why).
int sp_log_open(const char* setting, const char* program, char* where, size_t size);

#endif
