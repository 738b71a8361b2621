// Run control: one run from the parsed request to its end phase.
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

constexpr unsigned kStartLineLen = 512; // "Start update process: %s\n"

using REQUEST_PTR = PLAT_MALLOC<UPDATE_REQUEST_S>;

// The end of a run that could not start its work: the request released, the
// trace log closed (when open), the device rebooted. The run's status.
int ReleaseAndReboot(REQUEST_PTR &req)
{
    req.reset();
    UPDATE_LogClose();
    UPDATE_Reboot();
    return -1;
}

bool IsPasswordOption(std::string_view word)
{
    return word == "-p" || word == "-password";
}

} // namespace

void UPDATE_ShowSuccess(const UPDATE_REQUEST_S *req)
{
    std::uint32_t mask = req->usUpdateType;
    if ((mask & UPDATE_TYPE_UPDATE) != 0) {
        return;
    }
    if (UPDATE_IsAllUpdate(mask)) {
        LOGP("update all success!");
        return;
    }
    for (const UPDATE_TYPE_INFO_S &t : g_astUpdateTypes) {
        if (t.bOwnStep && (mask & t.ulBit) != 0 && t.pszSuccessName[0] != '\0') {
            LOGP("update %s success!\n", t.pszSuccessName);
        }
    }
}

void UPDATE_Reboot()
{
    for (unsigned delay : {6U, 2U, 1U}) {
        PLAT_Sleep(delay);
        PLAT_Sync();
        PLAT_SignalInit();
    }
    PLAT_FILE fp(std::fopen(PLAT_Path("/proc/rmc/test").sz, "w"));
    if (fp) {
        (void)std::fputc('r', fp.get());
    }
}

void UPDATE_RebootByShell()
{
    // The board's own reboot tool runs only when no one else could have put
    // it there or changed it; otherwise its place in the line is left out.
    const PLAT_PATH_S tool = PLAT_Path("/tmp/reboot");
    const bool bTrusted = PLAT_IsTrustedFile(tool.sz);
    if (!bTrusted) {
        LOGP("%s is not a root-owned file that only root can write, not run\n", tool.sz);
    }
    UPDATE_CMD_BUF szCmd;
    if (UPDATE_FormatCmd(szCmd, "sleep 3;%s%ssleep 1;reboot;sleep 2;echo r > %s", bTrusted ? tool.sz : "",
                         bTrusted ? ";" : "", PLAT_Path("/proc/rmc/test").sz)) {
        (void)UPDATE_ShellCmd(szCmd);
    }
}

namespace
{

// The start line (passwords masked) and the request in the trace log.
void LogStart(const UPDATE_REQUEST_S &req, int argc, char **argv)
{
    char szLine[kStartLineLen] = {};
    for (int i = 0; i < argc; ++i) {
        bool secret = i > 0 && IsPasswordOption(argv[i - 1]);
        char szWord[kStartLineLen];
        UPDATE_MaskUrlPassword(secret ? UPDATE_MASKED_PASSWORD : argv[i], szWord, sizeof szWord);
        (void)TEXT_Append(szLine, "%s ", szWord);
    }
    LOGP("Start update process: %s\n", szLine);
    LOGT("TransType:%u, UpdateType:%u, ForceFlag:%u, remote:%s, user:%s, password:%s\n", req.usTransType,
         req.usUpdateType, req.usForceFlag, req.szRemote, req.szUser, UPDATE_MASKED_PASSWORD);
}

// The debug load. A failed one ends the run here: the request released, the
// trace log closed, the device rebooted by the shell. Its status.
int RunDebug(REQUEST_PTR &req)
{
    const int rc = UPDATE_DebugLoad(req.get());
    if (rc != 0) {
        LOGP("load or update failed!");
        req.reset();
        UPDATE_LogClose();
        UPDATE_RemoveTmpAndRate();
        UPDATE_RebootByShell();
    }
    return rc;
}

// Starts the worker and watches it: its status, the request's reboot and
// check flags set for a failed run. A worker that cannot start ends the run
// (ReleaseAndReboot). *pbStarted when it started.
int StartAndWatch(REQUEST_PTR &req, bool *pbStarted)
{
    if (UPDATE_InitProgressLock() != 0) {
        LOGP("Init mutex failed!");
        return ReleaseAndReboot(req);
    }
    if (UPDATE_StartWorker(UPDATE_LoadUpdate, req.get()) != 0) {
        LOGP("load or update failed!");
        return ReleaseAndReboot(req);
    }
    *pbStarted = true;
    const int rc = UPDATE_Watch();
    if (rc != UPDATE_NO_PROGRESS) {
        UPDATE_WaitWorkerTail();
    } else {
        // The worker lives on until the reboot: the failure mark keeps it
        // from publishing 100 or writing the update record meanwhile.
        UPDATE_SetFailed(UPDATE_NO_PROGRESS);
    }
    if (rc != 0) {
        if (req->usCheckFlag == 1) {
            LOGP("load or update failed!err:%d\n", rc);
            req->usRebootFlag = 0;
            UPDATE_RemoveTmpAndRate();
        } else {
            LOGP("Update failed. System reboot soon...");
            req->usRebootFlag = 1;
            req->usCheckFlag = 0;
        }
    }
    return rc;
}

// The end of a run that did its work: success lines, reboot, the log.
int EndRun(REQUEST_PTR &req, int rc, bool bWorkerStarted)
{
    UPDATE_UnlockFlash();
    if (rc == 0) {
        UPDATE_ShowSuccess(req.get());
    }
    if (req->usRebootFlag == 1 && req->usCheckFlag == 0) {
        if (rc == 0) {
            LOGP("Update success. System reboot now...");
        }
        UPDATE_Reboot();
    }
    req.reset();
    // A worker given up on (no progress) may still be logging: its stream must
    // stay valid until the process ends, which closes it.
    if (!bWorkerStarted || UPDATE_WorkerEnded()) {
        UPDATE_LogClose();
    }
    return rc;
}

} // namespace

int UPDATE_RunControl(UPDATE_REQUEST_S *reqIn, int argc, char **argv)
{
    REQUEST_PTR req(reqIn);
    // Before the copy into RAM, so that a refused run touches nothing; the
    // copy restarted from /tmp/memupdate takes the check again here.
    int iRunning = -1;
    if (UPDATE_CheckSingleRun(argv[0], &iRunning) != 0) {
        return -1;
    }
    if (UPDATE_RelocateSelf(argv) != 0) {
        return ReleaseAndReboot(req);
    }
    UPDATE_LogOpen();
    LogStart(*req, argc, argv);
    if (iRunning == 1) {
        UPDATE_RemoveLeftovers(req.get()); // this run, and no other
    }
    int rc = UPDATE_CheckRemote(req.get());
    if (rc != 0) {
        req.reset();
        UPDATE_LogClose();
        return rc;
    }
    bool bWorkerStarted = false;
    rc = req->usDebugFlag == 1 ? RunDebug(req) : StartAndWatch(req, &bWorkerStarted);
    if (!req) {
        return rc; // the run ended in its stage
    }
    return EndRun(req, rc, bWorkerStarted);
}
