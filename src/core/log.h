// Trace log and console output. Every diagnostic of the update applet goes
// through these: "log and print" writes a record to /var/log/update.log (when
// open) and the bare message to standard output; "log" writes only the record;
// "print" only the console text.
//
// A source file names its module before including this header:
//   #define LOG_MODULE "update_comm"
//   #include "core/log.h"
// Modules: "update" (entry, run control, orchestration), "update_comm"
// (package, flash, fetch, customisation), "update_nvram" (boot environment),
// "ver_cmp" (version strings).
//
// No password may reach either output in the clear: callers pass
// UPDATE_MASKED_PASSWORD in its place.
#pragma once

#include <cstdarg>
#include <cstddef>

inline constexpr const char UPDATE_MASKED_PASSWORD[] = "******";

// Copies the word into buf (size bytes, cut to fit) with the password of a
// URL's user information ("scheme://user:password@host/...") replaced by
// UPDATE_MASKED_PASSWORD; any other word is copied as it is.
void UPDATE_MaskUrlPassword(const char *pszWord, char *buf, std::size_t size);

void LOG_Print(const char *module, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void LOG_Trace(const char *module, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void LOG_Console(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// (Re)opens /var/log/update.log in "a+" mode; on failure prints
// "Open log file %s failed\n" and goes on without a trace log.
void UPDATE_LogOpen();
// Closes the trace log (no-op when none is open).
void UPDATE_LogClose();
// True while a trace log is open.
bool UPDATE_LogIsOpen();

#ifndef LOG_MODULE
#error "define LOG_MODULE before including core/log.h"
#endif

#define LOGP(...) LOG_Print(LOG_MODULE, __LINE__, __VA_ARGS__)
#define LOGT(...) LOG_Trace(LOG_MODULE, __LINE__, __VA_ARGS__)
#define PRINT(...) LOG_Console(__VA_ARGS__)
