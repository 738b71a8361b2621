// Run control: one update run from the parsed request to the reboot, and the
// hand-over to the update tool carried in a package.
#pragma once

#include "core/request.h"
#include "core/status.h"

#include <cstddef>

// Carries the run; takes ownership of req (released with free()). The result
// is the exit status.
int UPDATE_RunControl(UPDATE_REQUEST_S *req, int argc, char **argv);

// The hand-over path for command lines with words this copy does not know.
int RelocateUpdate(UPDATE_REQUEST_S *req, const char *szExtraArgs);

// Reboots the device: sync and SIGTERM to init after 6, 2 and 1 seconds, then
// "r" into /proc/rmc/test. Returns if the system is still up.
void UPDATE_Reboot();
// The reboot of a failed debug run, by the shell: "sleep 3;/tmp/reboot;sleep
// 1;reboot;sleep 2;echo r > /proc/rmc/test", where the board's /tmp/reboot
// is left out unless it is a regular file owned by root that group and
// others cannot write.
void UPDATE_RebootByShell();

// Makes the tool run from /tmp/memupdate: 0 when it already runs from one of
// its copies; otherwise copies itself and replaces the process image (does
// not return on success). -1 or the copy's status on failure.
[[nodiscard]] int UPDATE_RelocateSelf(char **argv);

// Number of running processes of that name (pidof), or -1 when it cannot be
// read; FUNC_COUNT_HUNG when pidof did not end within its time limit (and
// was killed): whether another update runs is then unknown.
constexpr int FUNC_COUNT_HUNG = -2;
[[nodiscard]] int FUNC_CountPid(const char *pszName);

// The single-instance check that every run which may write flash or launch a
// tool takes before it touches anything: FUNC_CountPid of the name the tool
// was started under. 0: the run goes on (also when the count is unknown);
// -1: another update runs ("Update is running, please wait." is printed) or
// pidof did not end in time; the run must then end with -1, touching nothing.
// *piRunning, when given, gets the count (-1 unknown).
[[nodiscard]] int UPDATE_CheckSingleRun(const char *pszName, int *piRunning = nullptr);

using UPDATE_WORKER_FN = void *(*)(void *);
// Starts the worker detached with a copy of the request as its argument
// (the copy lives until the process ends): 0 or -1.
[[nodiscard]] int UPDATE_StartWorker(UPDATE_WORKER_FN pfnWorker, UPDATE_REQUEST_S *req);
// Waits, within a limit, until the started worker has returned: it publishes
// 100 before it writes the update record and removes the package, and the
// end phase must not end the process under it.
void UPDATE_WaitWorkerTail();
// True once the started worker has returned.
[[nodiscard]] bool UPDATE_WorkerEnded();

// Polls the progress state once a second (sooner when the worker ends) until
// the worker ends: 0 on success, the worker's error code, -1 when the worker
// returned without either, or UPDATE_NO_PROGRESS after more than 600 passes
// without progress: a new highest percentage of the worker, of a launched
// tool (in the progress file) or a package file that a TFTP or FTP fetch is
// still growing.
[[nodiscard]] int UPDATE_Watch();

// Prints the success lines of the request (none for a run that may hand over).
void UPDATE_ShowSuccess(const UPDATE_REQUEST_S *req);
