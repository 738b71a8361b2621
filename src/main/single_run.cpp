// Run control's single-instance check.
#define LOG_MODULE "update"
#include "main/runctl.h"

#include "core/log.h"
#include "core/paths.h"
#include "core/runner.h"
#include "fetch/loadfile.h"
#include "fetch/progress.h"
#include "flash/housekeeping.h"
#include "flash/profile.h"
#include "main/cmdline.h"
#include "package/extract.h"
#include "package/package.h"
#include "package/valid.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "update/handover.h"
#include "update/ownpkg.h"
#include "update/update.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace
{

constexpr unsigned kPidofCmdLen = 256;      // "pidof %s > /tmp/psResult"
constexpr unsigned kPidLineLen = 501;       // one line of at most 500 bytes
constexpr unsigned kPidofLimitSeconds = 30; // a pidof takes milliseconds

} // namespace

int FUNC_CountPid(const char *pszName)
{
    const PLAT_PATH_S psResult = PLAT_Path(UPDATE_PS_RESULT_PATH);
    char szCmd[kPidofCmdLen] = "pidof ";
    if (TEXT_AppendShellWord(szCmd, sizeof szCmd, pszName) != 0 || TEXT_Append(szCmd, " > %s", psResult.sz) != 0) {
        LOGT("FUNC_CountPid(),open pipeline err");
        return -1;
    }
    // The shell's ">" would follow a link placed at that name: it truncates
    // a file of this run's own instead.
    if (PLAT_MakeFresh(psResult.sz, PLAT_DATA_MODE) != 0) {
        LOGT("cannot make %s anew: %s\n", psResult.sz, std::strerror(errno));
        return -1;
    }
    // pidof fails when there is none (the file then stays empty), and may
    // hang on a process it cannot read: the run must not hang with it.
    if (UPDATE_ShellCmdBounded(szCmd, kPidofLimitSeconds) == UPDATE_CMD_TIMED_OUT) {
        PRINT("pidof %s did not end within %u seconds, update not started.", pszName, kPidofLimitSeconds);
        (void)PLAT_RemoveTree(psResult.sz);
        return FUNC_COUNT_HUNG;
    }

    // "cat" and "rm -rf" of the result file, served by code.
    int count = -1;
    {
        PLAT_FILE fp = PLAT_OpenText(psResult.sz);
        if (!fp) {
            LOGT("fgets psResult file failed");
        } else {
            char szLine[kPidLineLen] = {};
            if (std::fgets(szLine, sizeof szLine, fp.get()) == nullptr) {
                LOGT("fgets psResult file failed");
            } else {
                szLine[std::strcspn(szLine, "\r\n")] = '\0';
                count = szLine[0] != '\0' ? 1 : 0;
                for (const char *p = szLine; *p != '\0'; ++p) {
                    count += *p == ' ' ? 1 : 0;
                }
                LOGT("Runing %s count is: %d\n", pszName, count);
            }
        }
    }
    (void)PLAT_RemoveTree(psResult.sz);
    return count;
}

int UPDATE_CheckSingleRun(const char *pszName, int *piRunning)
{
    const int iRunning = FUNC_CountPid(pszName);
    if (piRunning != nullptr) {
        *piRunning = iRunning;
    }
    if (iRunning == FUNC_COUNT_HUNG) {
        return -1; // its message is out; nothing started
    }
    if (iRunning > 1) {
        PRINT("Update is running, please wait.");
        return -1;
    }
    return 0;
}
