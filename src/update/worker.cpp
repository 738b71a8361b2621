// The worker thread: from the fetched package through the checks and the
// boot environment to the partition sequence, and the update record.
#define LOG_MODULE "update"
#include "update/update.h"

#include "bootenv/envcrc.h"
#include "bootenv/nvram.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/runner.h"
#include "fetch/http.h"
#include "fetch/loadfile.h"
#include "fetch/progress.h"
#include "flash/profile.h"
#include "package/valid.h"
#include "package/version.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "update/ownpkg.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

// A package fetched into /tmp/Program.bin (TFTP, FTP, cloud): a failed fetch
// leaves only a part of it there, in RAM.
bool FetchesPackage(const UPDATE_REQUEST_S &stReq)
{
    return stReq.usTransType != UPDATE_TRANS_LOCAL;
}

// Ends the worker's run as failed with iErr: the message, when there is one,
// is logged and printed with the caller's line, then the failure published.
// False: the stage's result for a run that ends.
bool FailRun(std::int32_t iErr, const char *pszMsg = nullptr, int iLine = __builtin_LINE())
{
    if (pszMsg != nullptr) {
        LOG_Print(LOG_MODULE, iLine, "%s", pszMsg);
    }
    UPDATE_SetFailed(iErr);
    return false;
}

void RemoveIfPresent(const char *pszPath)
{
    if (unlink(pszPath) == 0) {
        LOGT("removed %s left by an earlier run\n", pszPath);
    }
}

} // namespace

void UPDATE_RemoveLeftovers(const UPDATE_REQUEST_S *pstReq)
{
    // Package links are made only by runs that may hand over, which are
    // never a launched copy: with no other run, any such link is stale.
    if ((pstReq->usUpdateType & UPDATE_TYPE_UPDATE) != 0) {
        const PLAT_PATH_S tmp = PLAT_Path("/tmp");
        char szLink[UPDATE_LINK_LEN];
        if (TEXT_Format(szLink, "%s/ln%s", tmp.sz, UPDATE_ALL_LABEL) == 0) {
            RemoveIfPresent(szLink);
        }
        for (const UPDATE_TYPE_INFO_S &t : g_astUpdateTypes) {
            if (TEXT_Format(szLink, "%s/ln%s", tmp.sz, t.pszStepLabel) == 0) {
                RemoveIfPresent(szLink);
            }
        }
    }
    // A package that a TFTP or FTP run is about to fetch again is a killed
    // run's partial copy, which the fetch replaces anyway. A cloud run uses a
    // package found at /tmp/Program.bin instead of downloading it (callers
    // place it there first), so it stays; a partial one fails its CRC.
    if (FetchesPackage(*pstReq) && pstReq->usTransType != UPDATE_TRANS_CLOUD && pstReq->usDebugFlag == 0) {
        RemoveIfPresent(PLAT_Path(UPDATE_PACKAGE_PATH).sz);
    }
}

bool UPDATE_IsAllUpdate(std::uint32_t ulMask)
{
    std::uint32_t supported = g_pstDevProfile->ulUpdateMask & UPDATE_TYPE_ALL;
    return (ulMask & supported) == supported;
}

namespace
{

// The last percentages of a run whose steps all succeeded.
constexpr std::uint32_t kRateWritten = 99;
constexpr std::uint32_t kRateDone = 100;

// What the worker's stages share: its own copy of the request (run control
// may release its request when the watch loop gives up while this thread
// still runs), the package's head and table.
struct WORKER_RUN_S {
    UPDATE_REQUEST_S stReq;
    char szHead[PACKAGE_HEAD_LEN + 1];
    PLAT_MALLOC<char> compat;
    char szRemoteName[UPDATE_PATH_LEN];
    char szLocalName[UPDATE_PATH_LEN];
    UPDATE_OWN_PACKAGE_S stPackage; // outlives the table: its end removes the private directory
    PACKAGE_TABLE table;
    std::uint32_t ulCount;
    std::uint32_t ulCrc;

    bool Selects(std::uint32_t ulBit) const { return (stReq.usUpdateType & ulBit) != 0; }
    UPDATE_STEP_S Step() const
    {
        UPDATE_STEP_S st{};
        st.pstRequest = &stReq;
        st.pszBinFile = szLocalName;
        st.pstFileStruct = table.get();
        st.ulFileCount = ulCount;
        return st;
    }
};

// A stage of the worker's flow: true when the run goes on with the next,
// false when it ended here (its result published).
using STAGE_FN = bool (*)(WORKER_RUN_S &run);

bool FetchHead(WORKER_RUN_S &run)
{
    run.compat.reset(static_cast<char *>(std::calloc(1, PACKAGE_COMPAT_LEN + 1)));
    if (!run.compat) {
        return FailRun(-1, "compare version failed.");
    }
    const UPDATE_REQUEST_S &r = run.stReq;
    UPDATE_GetBinName(&r, run.szRemoteName, run.szLocalName);
    const int rc = UPDATE_GetRemoteVersion(r.usTransType, r.szRemote, r.szUser, r.szPassword, run.szRemoteName,
                                           r.szCloudUrl, run.szHead, run.compat.get());
    if (rc != 0) {
        LOGP("compare version failed.");
        if (FetchesPackage(r)) {
            // Room for the failure mark when the fetch filled /tmp.
            (void)unlink(PLAT_Path(UPDATE_PACKAGE_PATH).sz);
        }
        return FailRun(rc);
    }
    return true;
}

// The run's own copy, checked once (with trusted keys installed, nothing of
// a package is used before its signature holds); every later read is of
// what was checked.
bool TakeOwnPackage(WORKER_RUN_S &run)
{
    if (UPDATE_TakePackage(run.szLocalName, &run.stPackage) != 0) {
        return FailRun(-1);
    }
    const int rc = UPDATE_CheckOwnPackage(&run.stPackage);
    if (rc != 0) {
        if (rc == UPDATE_CRC_MISMATCH) {
            UPDATE_RemoveTmpAndRate(); // as for a package that failed its CRC
        }
        return FailRun(rc);
    }
    if (UPDATE_ReadOwnHead(&run.stPackage, run.szHead, run.compat.get()) != 0) {
        return FailRun(-1, "compare version failed.");
    }
    (void)TEXT_Copy(run.szLocalName, run.stPackage.szPath);
    return true;
}

bool ReadTable(WORKER_RUN_S &run)
{
    run.table.reset(UPDATE_GetFileStruct(run.szLocalName, &run.ulCount));
    return run.table ? true : FailRun(-1, "update failed! please try again!");
}

// A run that may hand over never asks: the launched tool (with -loop) does.
bool ConfirmUboot(WORKER_RUN_S &run)
{
    if (!run.Selects(UPDATE_TYPE_UBOOT) || run.Selects(UPDATE_TYPE_UPDATE)) {
        return true;
    }
    LOGP("warning: it will be a risk to update u-boot!");
    return UPDATE_ConfirmUboot() == 0 ? true : FailRun(-1, "\r\nuser quit updating u-boot.bin!");
}

bool CheckValid(WORKER_RUN_S &run)
{
    const int rc = UPDATE_CheckUpdateValid(run.stReq.usForceFlag, run.szHead, run.compat.get(), &run.ulCrc);
    return rc == 0 ? true : FailRun(rc, "check update valid failed.");
}

// A package that no single download of this run brought whole (one found in
// place, or a resumed one) may be cut or mixed: its CRC comes first, and a
// bad one is removed so that the next run fetches it again.
bool CheckFetchedCrc(WORKER_RUN_S &run)
{
    if (UPDATE_HttpMustCheckCrc() && UPDATE_CheckCrc(run.ulCrc, run.szLocalName) != 0) {
        UPDATE_RemoveTmpAndRate();
        return FailRun(UPDATE_CRC_MISMATCH, "update check crc failed.");
    }
    return true;
}

// Nothing is touched (environment, NVRAM, flash) before everything the run
// will write is known to be writable.
bool CheckWritable(WORKER_RUN_S &run)
{
    const UPDATE_STEP_S stCheck = run.Step();
    const int rc = UPDATE_CheckRun(&stCheck);
    return rc == 0 ? true : FailRun(rc);
}

bool UpdateBootEnv(WORKER_RUN_S &run)
{
    if (run.Selects(UPDATE_TYPE_UBOOT)) {
        if (UPDATE_NeedUpdateEnv() == 1) {
            const int rc = UPDATE_UpdateEnvCrc();
            if (rc != 0) {
                LOGP("\nfailed to update back env iRet %d.\n", rc);
                return FailRun(-1);
            }
            LOGP("\nsuccess to update envcrc bakenvcrc. ");
        } else {
            LOGP("\nno need to update envcrc bakenvcrc. ");
        }
        std::fflush(stdout);
    }
    if (UPDATE_CheckSlaveUbootDown() == 1) {
        const int rc = UPDATE_UpdateMainEnv(0);
        if (rc != 0) {
            LOGP("failed to update back env iRet %d.\n", rc);
            return FailRun(-1);
        }
    }
    run.compat.reset();
    return true;
}

// A check-only run ends here, after the package's CRC.
bool EndCheckOnly(WORKER_RUN_S &run)
{
    if (run.stReq.usCheckFlag != 1) {
        return true;
    }
    if (UPDATE_CheckCrc(run.ulCrc, run.szLocalName) != 0) {
        (void)FailRun(UPDATE_CRC_MISMATCH, "update check crc failed.");
        // After the failure mark, which rewrites the progress file.
        UPDATE_RemoveTmpAndRate();
        return false;
    }
    run.table.reset();
    UPDATE_SetProgress(0, 0, 1);
    return false;
}

bool RunSteps(WORKER_RUN_S &run)
{
    if (g_bAppKilled == 0) {
        (void)UPDATE_KillAppProcs();
    }
    UPDATE_STEP_S stStep = run.Step();
    stStep.ulCrc = run.ulCrc;
    const int rc = UPDATE_RunSteps(&stStep);
    if (rc == 0) {
        return true;
    }
    LOGP("update failed! please try again!, ulRet=%d\n", rc);
    (void)FailRun(rc);
    if (rc == UPDATE_CRC_MISMATCH) {
        // A package that failed its CRC leaves no progress file behind: the
        // failure mark above has just rewritten it.
        UPDATE_RemoveTmpAndRate();
    }
    return false;
}

bool Finish(WORKER_RUN_S &run)
{
    UPDATE_SetRate(kRateWritten);
    UPDATE_SetRate(kRateDone);
    if (UPDATE_GetProgress().iErrCode != 0) {
        // Run control gave up on this run (no progress) and marked it
        // failed: its end is not a success, whatever the steps did.
        LOGP("update given up: no update record");
        return false;
    }
    if (UPDATE_IsAllUpdate(run.stReq.usUpdateType)) {
        UPDATE_WriteUpdateRecord(run.szHead);
    }
    LOGP("done!");
    run.table.reset();
    UPDATE_RemoveTmpFiles();
    return false;
}

// The worker's flow, in its order.
constexpr STAGE_FN kStages[] = {
    FetchHead,     TakeOwnPackage, ReadTable,    ConfirmUboot, CheckValid, CheckFetchedCrc,
    CheckWritable, UpdateBootEnv,  EndCheckOnly, RunSteps,     Finish,
};

} // namespace

void *UPDATE_LoadUpdate(void *arg)
{
    WORKER_RUN_S run{};
    run.stReq = *static_cast<const UPDATE_REQUEST_S *>(arg);
    LOGT("UPDATE_LoadUpdate");
    for (STAGE_FN stage : kStages) {
        if (!stage(run)) {
            break;
        }
    }
    return nullptr;
}
