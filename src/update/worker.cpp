// The worker thread: from the fetched package through the checks and the
// boot environment to the partition sequence, and the update record.
#define LOG_MODULE "update"
#include "update/update.h"

#include "bootenv/envcrc.h"
#include "bootenv/nvram.h"
#include "fetch/http.h"
#include "fetch/loadfile.h"
#include "fetch/progress.h"
#include "flash/profile.h"
#include "flash/runner.h"
#include "main/log.h"
#include "package/valid.h"
#include "package/version.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "update/ownpkg.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

// The answer of the boot loader confirmation.
char g_szAnswer[UPDATE_ANSWER_LEN];

void WriteUpdateRecord(const char *pszImgInner)
{
    char szPub[UPDATE_VERSION_LEN] = "Unknown";
    char szInner[UPDATE_VERSION_LEN] = "Unknown";
    char szDate[UPDATE_BUILD_DATE_LEN] = {};
    char szTime[UPDATE_BUILD_TIME_LEN] = {};
    (void)UPDATE_GetCurVersion(szPub, szInner, szDate, szTime);

    const PLAT_PATH_S record = PLAT_Path("/var/runtime/log/update_record.log");
    PLAT_FILE fp(std::fopen(record.sz, "w+"));
    if (!fp) {
        PRINT("Open recent update log file %s failed\n", record.sz);
        return;
    }
    std::fprintf(fp.get(), "Previous Verion: %s\n", szInner);
    std::fprintf(fp.get(), "Upgraded Verion: %s\n", pszImgInner);
    std::fflush(fp.get());
    UPDATE_CMD_BUF szCmd;
    if (UPDATE_FormatCmd(szCmd, "date>>%s", record.sz)) {
        (void)UPDATE_ShellCmd(szCmd);
    }
}

// A package fetched into /tmp/Program.bin (TFTP, FTP, cloud): a failed fetch
// leaves only a part of it there, in RAM.
bool FetchesPackage(const UPDATE_REQUEST_S &stReq)
{
    return stReq.usTransType != UPDATE_TRANS_LOCAL;
}

// Ends the worker's run as failed with iErr: the message, when there is one,
// is logged and printed with the caller's line, then the failure published.
// The worker's result.
void *FailRun(std::int32_t iErr, const char *pszMsg = nullptr, int iLine = __builtin_LINE())
{
    if (pszMsg != nullptr) {
        LOG_Print(LOG_MODULE, iLine, "%s", pszMsg);
    }
    UPDATE_SetFailed(iErr);
    return nullptr;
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
        RemoveIfPresent(PLAT_Path("/tmp/Program.bin").sz);
    }
}

bool UPDATE_IsAllUpdate(std::uint32_t ulMask)
{
    std::uint32_t supported = g_pstDevProfile->ulUpdateMask & UPDATE_TYPE_ALL;
    return (ulMask & supported) == supported;
}

void UPDATE_ReadAnswer(char *pszAnswer)
{
    std::size_t n = 0;
    bool bEsc = false;
    bool bCursor = false;
    for (;;) {
        unsigned char c = 0;
        if (read(STDIN_FILENO, &c, 1) != 1) {
            break; // end of input or an error ends the answer like a carriage return
        }
        if (c == 13) {
            break;
        }
        bool bAfterEsc = bEsc;
        bEsc = false;
        if (c == 27) {
            bEsc = true;
            continue;
        }
        if (c == '[') {
            bCursor = bCursor || bAfterEsc;
            continue;
        }
        if (bCursor && c >= 'A' && c <= 'D') {
            bCursor = false;
            continue;
        }
        if (c == 8) {
            if (n > 0) {
                --n;
                PRINT("\b \b");
            }
            continue;
        }
        if (c >= 32 && c <= 126 && n < UPDATE_ANSWER_LEN - 1) {
            pszAnswer[n++] = static_cast<char>(c);
            PRINT("%c", c);
        }
    }
    pszAnswer[n] = '\0';
}

int UPDATE_ConfirmUboot()
{
    PRINT("\r\nplease make sure the device will not be powered off or rebooted while updating!");
    PRINT("\r\nplease confirm (y/n):");

    struct termios saved = {};
    bool bSaved = PLAT_TcGetAttr(STDIN_FILENO, &saved) == 0;
    struct termios t = saved;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    if (PLAT_TcSetAttr(STDIN_FILENO, TCSAFLUSH, &t) != 0) {
        LOGT("Set Attributes First Failed!");
    }
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (PLAT_TcSetAttr(STDIN_FILENO, TCSAFLUSH, &t) != 0) {
        LOGT("Set Attributes Second Failed!");
    }
    std::memset(g_szAnswer, 0, sizeof g_szAnswer);
    UPDATE_ReadAnswer(g_szAnswer);
    if (bSaved) {
        (void)PLAT_TcSetAttr(STDIN_FILENO, TCSANOW, &saved);
    }
    g_szAnswer[UPDATE_ANSWER_LEN - 1] = '\0';
    return std::strcmp(g_szAnswer, "yes") == 0 || std::strcmp(g_szAnswer, "y") == 0 ? 0 : -1;
}

void *UPDATE_LoadUpdate(void *arg)
{
    // The worker's own copy: run control may release its request when the
    // watch loop gives up while this thread still runs.
    const UPDATE_REQUEST_S stReq = *static_cast<const UPDATE_REQUEST_S *>(arg);
    const std::uint32_t ulMask = stReq.usUpdateType;
    LOGT("UPDATE_LoadUpdate");

    char szHead[PACKAGE_HEAD_LEN + 1] = {};
    PLAT_MALLOC<char> compat(static_cast<char *>(std::calloc(1, PACKAGE_COMPAT_LEN + 1)));
    if (!compat) {
        return FailRun(-1, "compare version failed.");
    }
    char szRemoteName[UPDATE_PATH_LEN] = {};
    char szLocalName[UPDATE_PATH_LEN] = {};
    UPDATE_GetBinName(&stReq, szRemoteName, szLocalName);

    int rc = UPDATE_GetRemoteVersion(stReq.usTransType, stReq.szRemote, stReq.szUser, stReq.szPassword, szRemoteName,
                                     stReq.szCloudUrl, szHead, compat.get());
    if (rc != 0) {
        LOGP("compare version failed.");
        if (FetchesPackage(stReq)) {
            // Room for the failure mark when the fetch filled /tmp.
            (void)unlink(PLAT_Path("/tmp/Program.bin").sz);
        }
        return FailRun(rc);
    }
    // The run's own copy, checked once (with trusted keys installed, nothing
    // of a package is used before its signature holds); every later read is
    // of what was checked.
    UPDATE_OWN_PACKAGE_S stPackage;
    if (UPDATE_TakePackage(szLocalName, &stPackage) != 0) {
        return FailRun(-1);
    }
    rc = UPDATE_CheckOwnPackage(&stPackage);
    if (rc != 0) {
        if (rc == UPDATE_CRC_MISMATCH) {
            UPDATE_RemoveTmpAndRate(); // as for a package that failed its CRC
        }
        return FailRun(rc);
    }
    if (UPDATE_ReadOwnHead(&stPackage, szHead, compat.get()) != 0) {
        return FailRun(-1, "compare version failed.");
    }
    (void)TEXT_Copy(szLocalName, stPackage.szPath);
    std::uint32_t ulCount = 0;
    PACKAGE_TABLE table(UPDATE_GetFileStruct(szLocalName, &ulCount));
    if (!table) {
        return FailRun(-1, "update failed! please try again!");
    }
    // A run that may hand over never asks: the launched tool (with -loop) does.
    if ((ulMask & UPDATE_TYPE_UBOOT) != 0 && (ulMask & UPDATE_TYPE_UPDATE) == 0) {
        LOGP("warning: it will be a risk to update u-boot!");
        if (UPDATE_ConfirmUboot() != 0) {
            return FailRun(-1, "\r\nuser quit updating u-boot.bin!");
        }
    }
    std::uint32_t ulCrc = 0;
    rc = UPDATE_CheckUpdateValid(stReq.usForceFlag, szHead, compat.get(), &ulCrc);
    if (rc != 0) {
        return FailRun(rc, "check update valid failed.");
    }
    // A package that no single download of this run brought whole (one found
    // in place, or a resumed one) may be cut or mixed: its CRC comes first,
    // and a bad one is removed so that the next run fetches it again.
    if (UPDATE_HttpMustCheckCrc() && UPDATE_CheckCrc(ulCrc, szLocalName) != 0) {
        UPDATE_RemoveTmpAndRate();
        return FailRun(UPDATE_CRC_MISMATCH, "update check crc failed.");
    }
    // Nothing is touched (environment, NVRAM, flash) before everything the
    // run will write is known to be writable.
    UPDATE_STEP_S stCheck{};
    stCheck.pstRequest = &stReq;
    stCheck.pszBinFile = szLocalName;
    stCheck.pstFileStruct = table.get();
    stCheck.ulFileCount = ulCount;
    rc = UPDATE_CheckRun(&stCheck);
    if (rc != 0) {
        return FailRun(rc);
    }
    if ((ulMask & UPDATE_TYPE_UBOOT) != 0) {
        if (UPDATE_NeedUpdateEnv() == 1) {
            rc = UPDATE_UpdateEnvCrc();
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
        rc = UPDATE_UpdateMainEnv(0);
        if (rc != 0) {
            LOGP("failed to update back env iRet %d.\n", rc);
            return FailRun(-1);
        }
    }
    compat.reset();

    if (stReq.usCheckFlag == 1) {
        if (UPDATE_CheckCrc(ulCrc, szLocalName) != 0) {
            (void)FailRun(UPDATE_CRC_MISMATCH, "update check crc failed.");
            // After the failure mark, which rewrites the progress file.
            UPDATE_RemoveTmpAndRate();
            return nullptr;
        }
        table.reset();
        UPDATE_SetProgress(0, 0, 1);
        return nullptr;
    }

    if (g_bAppKilled == 0) {
        (void)UPDATE_KillAppProcs();
    }
    UPDATE_STEP_S stStep{};
    stStep.pstRequest = &stReq;
    stStep.pszBinFile = szLocalName;
    stStep.pstFileStruct = table.get();
    stStep.ulFileCount = ulCount;
    stStep.ulCrc = ulCrc;
    rc = UPDATE_RunSteps(&stStep);
    if (rc != 0) {
        LOGP("update failed! please try again!, ulRet=%d\n", rc);
        (void)FailRun(rc);
        if (rc == UPDATE_CRC_MISMATCH) {
            // A package that failed its CRC leaves no progress file behind:
            // the failure mark above has just rewritten it.
            UPDATE_RemoveTmpAndRate();
        }
        return nullptr;
    }
    UPDATE_SetRate(99);
    UPDATE_SetRate(100);
    if (UPDATE_GetProgress().iErrCode != 0) {
        // Run control gave up on this run (no progress) and marked it
        // failed: its end is not a success, whatever the steps did.
        LOGP("update given up: no update record");
        return nullptr;
    }
    if (UPDATE_IsAllUpdate(ulMask)) {
        WriteUpdateRecord(szHead);
    }
    LOGP("done!");
    table.reset();
    UPDATE_RemoveTmpFiles();
    return nullptr;
}
