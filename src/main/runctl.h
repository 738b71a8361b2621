// Run control: one update run from the parsed request to the reboot, and the
// hand-over to the update tool carried in a package.
#pragma once

#include "main/request.h"

// Carries the run; takes ownership of req (released with free()). The result
// is the exit status.
int UPDATE_RunControl(UPDATE_REQUEST_S *req, int argc, char **argv);

// The hand-over path for command lines with words this copy does not know.
int RelocateUpdate(UPDATE_REQUEST_S *req, const char *szExtraArgs);

// Reboots the device: sync and SIGTERM to init after 6, 2 and 1 seconds, then
// "r" into /proc/rmc/test. Returns if the system is still up.
void UPDATE_Reboot();
