// Placeholder until run control lands: the parts of the entry that reach it
// fail cleanly.
#define LOG_MODULE "update"
#include "main/runctl.h"

#include "main/log.h"

#include <cstdlib>

int UPDATE_RunControl(UPDATE_REQUEST_S *req, int, char **)
{
    std::free(req);
    PRINT("update: run control is not available in this build\n");
    return -1;
}

int RelocateUpdate(UPDATE_REQUEST_S *, const char *)
{
    PRINT("update: the hand-over path is not available in this build\n");
    return -1;
}

void UPDATE_Reboot()
{
}
