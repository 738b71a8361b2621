// The hand-over to another copy of the tool: /tmp/busybox run on a package
// directory with the request's words, waited for.
#define LOG_MODULE "update"
#include "update/update.h"

#include "core/log.h"
#include "core/paths.h"
#include "core/runner.h"
#include "fetch/loadfile.h"
#include "fetch/progress.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <unistd.h>

#include <atomic>

namespace
{

std::atomic<int> g_iHandOvers{0};
std::atomic<unsigned> g_uLaunches{0};

} // namespace

bool UPDATE_HandOverRunning()
{
    return g_iHandOvers.load() > 0;
}

unsigned UPDATE_HandOverCount()
{
    return g_uLaunches.load();
}

void UPDATE_RefuseLaunch()
{
    // A tool left at /tmp/busybox would serve later runs' flash applets.
    (void)unlink(PLAT_Path(UPDATE_TOOL_PATH).sz);
    UPDATE_SetFailed(-1);
}

int UPDATE_LaunchUpdate(const char *pszBinDir, const char *szUpdatePara)
{
    const PLAT_PATH_S tool = PLAT_Path(UPDATE_TOOL_PATH);
    // The parameter text is made of shell words already (each word of the
    // request kept as one, blanks and all): it goes in as it is, and
    // anything else is never run.
    if (!TEXT_IsShellWords(szUpdatePara)) {
        LOGP("Launch update parameters (%s) are not shell words, not started\n", szUpdatePara);
        UPDATE_RefuseLaunch();
        return -1;
    }
    char szCmd[UPDATE_CMD_LEN] = "chmod +x ";
    // Every word is checked for fit: a cut command would lose its "-loop".
    // The directory is one word whatever it holds.
    bool fits = TEXT_AppendShellWord(szCmd, sizeof szCmd, tool.sz) == 0 && TEXT_Append(szCmd, "; ") == 0 &&
                TEXT_AppendShellWord(szCmd, sizeof szCmd, tool.sz) == 0 && TEXT_Append(szCmd, " update -local ") == 0 &&
                TEXT_AppendShellWord(szCmd, sizeof szCmd, pszBinDir) == 0 && TEXT_Append(szCmd, " ") == 0 &&
                TEXT_Append(szCmd, "%s", szUpdatePara) == 0 && TEXT_Append(szCmd, " -loop") == 0;
    if (!fits) {
        LOGP("Launch update cmd too long (more than %u characters), not started\n", UPDATE_CMD_LEN - 1);
        UPDATE_RefuseLaunch();
        return -1;
    }
    // Only the tool this run extracted: the command names the file, so the
    // file must still be the one made here that no one else can change.
    if (!PLAT_IsOwnFile(tool.sz)) {
        LOGP("update tool %s is not the one this run extracted, not started\n", tool.sz);
        UPDATE_RefuseLaunch();
        return -1;
    }
    LOGT("%s", szCmd);
    LOGP("Launch update cmd (%s)\n", szCmd);
    g_uLaunches.fetch_add(1);
    g_iHandOvers.fetch_add(1);
    int rc = 0;
    {
        // The launched tool is this tool: it may ask before a boot loader update.
        PLAT_KEEP_TERMINAL_S terminal;
        rc = UPDATE_ShellCmd(szCmd);
    }
    g_iHandOvers.fetch_sub(1);
    if (rc != 0) {
        LOGP("Launch update cmd (%s) failed\n", szCmd);
    }
    return rc;
}
