// The hand-over to another copy of the tool: /tmp/busybox run on a package
// directory with the request's words, waited for.
#define LOG_MODULE "update"
#include "update/update.h"

#include "fetch/loadfile.h"
#include "flash/runner.h"
#include "main/log.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <atomic>

namespace
{

std::atomic<int> g_iHandOvers{0};

} // namespace

bool UPDATE_HandOverRunning()
{
    return g_iHandOvers.load() > 0;
}

int UPDATE_LaunchUpdate(const char *pszBinDir, const char *szUpdatePara)
{
    const PLAT_PATH_S tool = PLAT_Path("/tmp/busybox");
    char szCmd[UPDATE_CMD_LEN] = "chmod +x ";
    // Every word is checked for fit: a cut command would lose its "-loop".
    bool fits = TEXT_AppendShellWords(szCmd, sizeof szCmd, tool.sz) == 0 && TEXT_Append(szCmd, "; ") == 0 &&
                TEXT_AppendShellWords(szCmd, sizeof szCmd, tool.sz) == 0 &&
                TEXT_Append(szCmd, " update -local ") == 0 &&
                TEXT_AppendShellWords(szCmd, sizeof szCmd, pszBinDir) == 0 && TEXT_Append(szCmd, " ") == 0 &&
                TEXT_AppendShellWords(szCmd, sizeof szCmd, szUpdatePara) == 0 && TEXT_Append(szCmd, " -loop") == 0;
    if (!fits) {
        LOGP("Launch update cmd too long (more than %u characters), not started\n", UPDATE_CMD_LEN - 1);
        return -1;
    }
    LOGT("%s", szCmd);
    LOGP("Launch update cmd (%s)\n", szCmd);
    g_iHandOvers.fetch_add(1);
    int rc = UPDATE_ShellCmd(szCmd);
    g_iHandOvers.fetch_sub(1);
    if (rc != 0) {
        LOGP("Launch update cmd (%s) failed\n", szCmd);
    }
    return rc;
}
