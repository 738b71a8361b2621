// Run control's relocation into RAM and the hand-over of unknown words to a
// package's own tool.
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

constexpr unsigned kSelfExeLen = 64; // /proc/self/exe read buffer

} // namespace

int UPDATE_RelocateSelf(char **argv)
{
    char szSelf[kSelfExeLen] = {};
    if (PLAT_ReadSelfExe(szSelf, sizeof szSelf) < 0) {
        LOGP("read update link failed, error: %s\n", std::strerror(errno));
        return -1;
    }
    const PLAT_PATH_S memUpdate = PLAT_Path("/tmp/memupdate");
    if (std::strcmp(szSelf, memUpdate.sz) == 0 || std::strcmp(szSelf, PLAT_Path(UPDATE_TOOL_PATH).sz) == 0) {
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

namespace
{

// Fetches the package of a hand-over (a local one is used where it lies)
// into szLocalName's place: 0, or the fetch's status after publishing it.
int FetchForHandOver(const UPDATE_REQUEST_S *req, char *szLocalName)
{
    char szRemoteName[UPDATE_PATH_LEN] = {};
    UPDATE_GetBinName(req, szRemoteName, szLocalName);
    if (req->usTransType == UPDATE_TRANS_LOCAL) {
        return 0;
    }
    const int rc = UPDATE_LoadRemoteFile(req->usTransType, req->szRemote, req->szUser, req->szPassword, szRemoteName,
                                         req->szCloudUrl);
    if (rc != 0) {
        LOGP("Get File failed.");
        UPDATE_SetFailed(rc);
    }
    return rc;
}

// Takes and checks the run's own copy of the package at szLocalName (which
// then names the copy) and reads its table: 0, or the status after
// publishing it.
int TakeForHandOver(char *szLocalName, UPDATE_OWN_PACKAGE_S *pstPackage, PACKAGE_TABLE *pTable, std::uint32_t *pulCount)
{
    if (UPDATE_TakePackage(szLocalName, pstPackage) != 0) {
        UPDATE_SetFailed(-1);
        return -1;
    }
    const int rc = UPDATE_CheckOwnPackage(pstPackage);
    if (rc != 0) {
        UPDATE_SetFailed(rc);
        return rc;
    }
    (void)TEXT_CopyN(szLocalName, UPDATE_PATH_LEN, pstPackage->szPath);
    pTable->reset(UPDATE_GetFileStruct(szLocalName, pulCount));
    if (!*pTable) {
        LOGP("update failed! please try again!");
        UPDATE_SetFailed(-1);
        return -1;
    }
    return 0;
}

} // namespace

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
    char szLocalName[UPDATE_PATH_LEN] = {};
    rc = FetchForHandOver(req, szLocalName);
    if (rc != 0) {
        return rc;
    }
    // The run's own copy, checked once before its table or tool is read;
    // the launched tool reads that copy. It goes when the tool has ended.
    UPDATE_OWN_PACKAGE_S stPackage;
    PACKAGE_TABLE table;
    std::uint32_t ulCount = 0;
    rc = TakeForHandOver(szLocalName, &stPackage, &table, &ulCount);
    if (rc != 0) {
        return rc;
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
