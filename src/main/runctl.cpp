// Run control: relocation into RAM, the single-instance check, the worker and
// its watch loop, the end phase, and the hand-over to a package's own tool.
#define LOG_MODULE "update"
#include "main/runctl.h"

#include "core/log.h"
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

constexpr unsigned kSelfExeLen = 64;        // /proc/self/exe read buffer
constexpr unsigned kStartLineLen = 512;     // "Start update process: %s\n"
constexpr unsigned kPidofCmdLen = 256;      // "pidof %s > /tmp/psResult"
constexpr unsigned kPidLineLen = 501;       // one line of at most 500 bytes
constexpr unsigned kPidofLimitSeconds = 30; // a pidof takes milliseconds
constexpr int kWatchIdleLimit = 600;        // passes without a new highest percentage
constexpr unsigned kWorkerTailPolls = 6000; // 100 ms each: the worker's record and clean-up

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

// The worker as started by UPDATE_StartWorker: the entry, its own copy of
// the request (made before the thread starts, and never released: run
// control frees and changes its request when the watch gives up on a worker
// that still runs) and whether it has returned. One worker per process.
struct WORKER_CTX_S {
    UPDATE_WORKER_FN pfnWorker;
    UPDATE_REQUEST_S stReq;
};
WORKER_CTX_S g_stWorker{};
std::atomic<bool> g_bWorkerEnded{false};
// The worker's end, for the watch loop to wait on: the trampoline writes one
// byte when the worker has returned, and the read end stays readable.
int g_aiWorkerEndPipe[2] = {-1, -1};

void *WorkerTrampoline(void *)
{
    g_stWorker.pfnWorker(&g_stWorker.stReq);
    g_bWorkerEnded.store(true);
    if (g_aiWorkerEndPipe[1] >= 0) {
        const char c = 'e';
        (void)PLAT_Write(g_aiWorkerEndPipe[1], &c, 1);
    }
    return nullptr;
}

// What the watch loop counts as progress besides the worker's own
// percentage: a launched tool's percentages in the progress file and the
// growth of a package that a shell fetch is bringing in.
struct WATCH_OUTSIDE_S {
    unsigned uLaunches = 0;     // hand-overs seen so far
    int iToolHighest = -1;      // highest percentage of the current launched tool
    long long llFetchSize = -1; // package size at the previous pass of a shell fetch
};

bool OutsideProgress(WATCH_OUTSIDE_S *pstOut)
{
    bool progress = false;
    unsigned launches = UPDATE_HandOverCount();
    if (launches != pstOut->uLaunches) {
        // A new tool starts from its own first percentage.
        pstOut->uLaunches = launches;
        pstOut->iToolHighest = -1;
        progress = true;
    }
    if (UPDATE_HandOverRunning()) {
        int rate = UPDATE_ReadRateFile();
        if (rate >= 0 && rate <= 100 && rate > pstOut->iToolHighest) {
            pstOut->iToolHighest = rate;
            progress = true;
        }
    }
    long long size = UPDATE_ShellFetchSize();
    if (size > pstOut->llFetchSize && pstOut->llFetchSize >= 0) {
        progress = true;
    }
    pstOut->llFetchSize = size;
    return progress;
}

// The worker publishes 100 before it writes the update record and removes the
// package; the end phase must not end the process under it (with "-wait"
// nothing else would wait for it). Each poll wakes as soon as the worker's
// end makes its pipe readable.
void WaitWorkerTail()
{
    for (unsigned i = 0; i < kWorkerTailPolls && !g_bWorkerEnded.load(); ++i) {
        if (PLAT_WaitReadable(g_aiWorkerEndPipe[0], 100) < 0) {
            PLAT_SleepMs(100); // the poll failed at once: the limit still counts in time
        }
    }
}

bool IsPasswordOption(std::string_view word)
{
    return word == "-p" || word == "-password";
}

} // namespace

int UPDATE_RelocateSelf(char **argv)
{
    char szSelf[kSelfExeLen] = {};
    if (PLAT_ReadSelfExe(szSelf, sizeof szSelf) < 0) {
        LOGP("read update link failed, error: %s\n", std::strerror(errno));
        return -1;
    }
    const PLAT_PATH_S memUpdate = PLAT_Path("/tmp/memupdate");
    if (std::strcmp(szSelf, memUpdate.sz) == 0 || std::strcmp(szSelf, PLAT_Path("/tmp/busybox").sz) == 0) {
        return 0;
    }
    // "cp  -f SELF /tmp/memupdate", served by code. Two runs started together
    // copy at the same time: each copies to a name of its own and renames it
    // into place, so that neither starts (nor overwrites) a half-written copy.
    if (PLAT_CopyFileWhole(szSelf, memUpdate.sz, PLAT_TOOL_MODE) != 0 || !PLAT_IsOwnFile(memUpdate.sz)) {
        LOGT("failed to exec cmd cp  -f %s %s, iRet %d\n", szSelf, memUpdate.sz, -1);
        return -1;
    }
    (void)PLAT_ExecSelf(memUpdate.sz, argv);
    LOGT("failed to start progress %s \n", memUpdate.sz);
    return -1;
}

int FUNC_CountPid(const char *pszName)
{
    const PLAT_PATH_S psResult = PLAT_Path("/tmp/psResult");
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

int UPDATE_StartWorker(UPDATE_WORKER_FN pfnWorker, UPDATE_REQUEST_S *req)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return -1;
    }
    int rc = -1;
    if (g_aiWorkerEndPipe[0] < 0 && pipe2(g_aiWorkerEndPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_aiWorkerEndPipe[0] = g_aiWorkerEndPipe[1] = -1; // the watch then only sleeps
    }
    char drain[16];
    while (g_aiWorkerEndPipe[0] >= 0 && PLAT_Read(g_aiWorkerEndPipe[0], drain, sizeof drain) > 0) {
        // the end of an earlier worker of this process
    }
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0) {
        g_stWorker = {pfnWorker, *req};
        g_bWorkerEnded.store(false);
        pthread_t tid;
        rc = pthread_create(&tid, &attr, WorkerTrampoline, nullptr) == 0 ? 0 : -1;
    }
    (void)pthread_attr_destroy(&attr);
    return rc;
}

int UPDATE_Watch()
{
    LOGP("Begin to start watch!");
    int iHighest = 0;
    int iIdle = 0;
    WATCH_OUTSIDE_S stOutside;
    for (;;) {
        // Read before the state: the worker publishes its end before it returns.
        bool bEnded = g_bWorkerEnded.load();
        UPDATE_PROGRESS_S st = UPDATE_GetProgress();
        if (st.iErrCode != 0) {
            // A failed download marks the run failed (-1) through its status
            // file before the worker fails the run with the download's own
            // code; the worker's last code is the run's status, whichever of
            // the two this pass happened to see.
            if (g_stWorker.pfnWorker != nullptr) {
                WaitWorkerTail();
                st = UPDATE_GetProgress();
            }
            LOGP("err:%d!\n", st.iErrCode);
            return st.iErrCode;
        }
        if (st.iFinish == 1 || st.iRate >= 100) {
            return 0;
        }
        if (bEnded) {
            LOGP("err:%d!\n", -1); // the worker returned without an outcome
            return -1;
        }
        bool bProgress = OutsideProgress(&stOutside);
        if (st.iRate > iHighest) {
            iHighest = st.iRate;
            bProgress = true;
        }
        iIdle = bProgress ? 0 : iIdle + 1;
        if (iIdle > kWatchIdleLimit) {
            return UPDATE_NO_PROGRESS;
        }
        // One second, or less when the worker ends meanwhile.
        (void)PLAT_WaitReadable(g_aiWorkerEndPipe[0], 1000);
    }
}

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

int RelocateUpdate(UPDATE_REQUEST_S *req, const char *szExtraArgs)
{
    int rc = UPDATE_CheckRemote(req);
    if (rc != 0) {
        return rc;
    }
    // The hand-over command line carries only the part word, -f, -w and the
    // unknown words: a debug request would reach the package's tool as a full
    // update, so it does not hand over.
    if (req->usDebugFlag == 1) {
        LOGP("debug mode does not hand over to the update tool of a package\n");
        return -1;
    }
    if (UPDATE_InitProgressLock() != 0) {
        LOGP("Init mutex failed!");
        return -1;
    }
    char szRemoteName[UPDATE_PATH_LEN] = {};
    char szLocalName[UPDATE_PATH_LEN] = {};
    UPDATE_GetBinName(req, szRemoteName, szLocalName);
    if (req->usTransType != UPDATE_TRANS_LOCAL) {
        rc = UPDATE_LoadRemoteFile(req->usTransType, req->szRemote, req->szUser, req->szPassword, szRemoteName,
                                   req->szCloudUrl);
        if (rc != 0) {
            LOGP("Get File failed.");
            UPDATE_SetFailed(rc);
            return rc;
        }
    }
    // The run's own copy, checked once before its table or tool is read;
    // the launched tool reads that copy. It goes when the tool has ended.
    UPDATE_OWN_PACKAGE_S stPackage;
    if (UPDATE_TakePackage(szLocalName, &stPackage) != 0) {
        UPDATE_SetFailed(-1);
        return -1;
    }
    rc = UPDATE_CheckOwnPackage(&stPackage);
    if (rc != 0) {
        UPDATE_SetFailed(rc);
        return rc;
    }
    (void)TEXT_Copy(szLocalName, stPackage.szPath);
    std::uint32_t ulCount = 0;
    PACKAGE_TABLE table(UPDATE_GetFileStruct(szLocalName, &ulCount));
    if (!table) {
        LOGP("update failed! please try again!");
        UPDATE_SetFailed(-1);
        return -1;
    }
    const PACKAGE_FILE_S *pstTool =
        UPDATE_GetSlot(table.get(), ulCount, g_pstDevProfile->stActivex.ulImageIndex + UPDATE_TOOL_SLOT_OFFSET);
    if (pstTool->FileLength == 0) {
        LOGP("RelocateUpdate failed.");
        UPDATE_SetFailed(-1);
        return -1;
    }
    std::uint32_t ulCrc = 0;
    if (UPDATE_ReadHeadCrc(szLocalName, &ulCrc) != 0) {
        LOGP("update check crc failed.");
        UPDATE_SetFailed(UPDATE_CRC_MISMATCH);
        return UPDATE_CRC_MISMATCH;
    }
    UPDATE_HANDOVER_S stHandOver{};
    stHandOver.eFrom = UPDATE_HANDOVER_WORDS;
    stHandOver.pstRequest = req;
    stHandOver.pszBinFile = szLocalName;
    stHandOver.pstTool = pstTool;
    stHandOver.ulCrc = ulCrc;
    stHandOver.bCheckCrc = true;
    stHandOver.pszExtraArgs = szExtraArgs;
    return UPDATE_HandOver(&stHandOver);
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
        WaitWorkerTail();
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
    if (!bWorkerStarted || g_bWorkerEnded.load()) {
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
