// Interim command runner for the fetch code until the flash module's runner
// lands; remove this file when src/flash/runner.cpp provides UPDATE_ShellCmd.
#include "flash/runner.h"

#include "platform/platform.h"

#include <sys/wait.h>

int UPDATE_ShellCmd(const char *pszCmd)
{
    int status = PLAT_System(pszCmd);
    if (status == -1 || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}
