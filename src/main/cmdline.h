// The update applet's command line: parse into UPDATE_REQUEST_S, usage text,
// remote address check. The encoders that rebuild a command line for a
// hand-over are update/handover.h's.
#pragma once

#include "core/request.h"

// UPDATE_ParseArgs results.
constexpr int UPDATE_PARSE_OK = 0;
constexpr int UPDATE_PARSE_UNKNOWN = -1; // unrecognised words (or count rule): hand-over path
constexpr int UPDATE_PARSE_REFUSED = -2; // refused; the usage text has been printed

// Fills req (defaults first) from argv[1..argc). szExtraArgs (512 bytes,
// zero-filled by the caller) collects the unrecognised words, each as one
// shell word (quoted when it holds anything but letters, digits and
// "/._-+=:,@%") followed by a blank. Returns UPDATE_PARSE_OK, UPDATE_PARSE_UNKNOWN, or
// UPDATE_PARSE_REFUSED when an option that takes a value stands last or the
// extra words do not fit their buffer (nothing is written past it).
[[nodiscard]] int UPDATE_ParseArgs(int argc, char **argv, UPDATE_REQUEST_S *req, char *szExtraArgs);

void UPDATE_PrintUsage();

// 0, or -1 after the usage text (no address), or UPDATE_CheckIpAddr's
// result, or -1 after FETCH_CheckWords' message (a TFTP or FTP path or user
// name that begins with '-').
[[nodiscard]] int UPDATE_CheckRemote(const UPDATE_REQUEST_S *req);
// 0 for dotted text of four groups of 1 to 3 digits, else -1.
[[nodiscard]] int UPDATE_CheckIpAddr(const char *pszText);
