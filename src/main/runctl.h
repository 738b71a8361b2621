// Run control: one update run from the parsed request to the reboot, and the
// hand-over to the update tool carried in a package.
#pragma once

#include "main/request.h"

#include <cstddef>

// Carries the run; takes ownership of req (released with free()). The result
// is the exit status.
int UPDATE_RunControl(UPDATE_REQUEST_S *req, int argc, char **argv);

// The hand-over path for command lines with words this copy does not know.
int RelocateUpdate(UPDATE_REQUEST_S *req, const char *szExtraArgs);

// Reboots the device: sync and SIGTERM to init after 6, 2 and 1 seconds, then
// "r" into /proc/rmc/test. Returns if the system is still up.
void UPDATE_Reboot();

// Remote and local package names of the run (UPDATE_PATH_LEN bytes each).
// Fixed board paths come back mapped (PLAT_Path); a -local or -path
// directory is used as given.
void UPDATE_GetBinName(const UPDATE_REQUEST_S *req, char *pszRemoteName, char *pszLocalName);

// Makes the tool run from /tmp/memupdate: 0 when it already runs from one of
// its copies; otherwise copies itself and replaces the process image (does
// not return on success). -1 or the copy's status on failure.
[[nodiscard]] int UPDATE_RelocateSelf(char **argv);

// Number of running processes of that name (pidof), or -1.
[[nodiscard]] int FUNC_CountPid(const char *pszName);

using UPDATE_WORKER_FN = void *(*)(void *);
// Starts the worker detached with a copy of the request as its argument
// (the copy lives until the process ends): 0 or -1.
[[nodiscard]] int UPDATE_StartWorker(UPDATE_WORKER_FN pfnWorker, UPDATE_REQUEST_S *req);

// Polls the progress state once a second until the worker ends: 0 on
// success, the worker's error code, or -5 after more than 600 passes
// without a new highest percentage (a running hand-over counts as progress).
[[nodiscard]] int UPDATE_Watch();

// Prints the success lines of the request (none for a run that may hand over).
void UPDATE_ShowSuccess(const UPDATE_REQUEST_S *req);

// Runs the update tool at /tmp/busybox on the package in pszBinDir with the
// parameter text, and waits: the tool's mapped exit status, or -1 when the
// command does not fit its buffer (nothing is started then).
[[nodiscard]] int UPDATE_LaunchUpdate(const char *pszBinDir, const char *szUpdatePara);

// True while UPDATE_LaunchUpdate waits for a launched tool.
[[nodiscard]] bool UPDATE_HandOverRunning();

// Appends the text to buf (size bytes) with every blank-separated word that
// holds anything but letters, digits and "/._-+=:,@%" quoted as one shell
// word; the blanks between words are kept. 0, or -1 when it does not fit
// (buf then keeps what it held).
[[nodiscard]] int UPDATE_AppendShellWords(char *buf, std::size_t size, const char *pszText);
