// Debug load-and-write: one bare image file, fetched by TFTP or FTP (or taken
// from the -local directory), written whole into its partition. No package,
// no checks, no hand-over; refused while trusted keys are installed.
#define LOG_MODULE "update"
#include "update/update.h"

#include "core/log.h"
#include "core/runner.h"
#include "fetch/loadfile.h"
#include "fetch/progress.h"
#include "flash/profile.h"
#include "flash/writer.h"
#include "package/sign.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <sys/stat.h>

namespace
{

struct DEBUG_IMAGE_S {
    std::uint32_t ulBit;
    const char *pszRemote;
    const char *pszLocal; // board path
    IMAGE_BINDING_S DEVICE_PROFILE_S::*pBinding;
};

// Tested in this order; the first bit of the request found here decides.
constexpr DEBUG_IMAGE_S kDebugImages[] = {
    {UPDATE_TYPE_UIMAGE, "uImage", "/tmp/uImage", &DEVICE_PROFILE_S::stKernel},
    {UPDATE_TYPE_PROGRAM, "program.img", "/tmp/program.img", &DEVICE_PROFILE_S::stProgram},
    {UPDATE_TYPE_ACTIVEX, "activex.img", "/tmp/activex.img", &DEVICE_PROFILE_S::stActivex},
    {UPDATE_TYPE_UBOOT, "u-boot.bin", "/tmp/u-boot.bin", &DEVICE_PROFILE_S::stUboot},
    {UPDATE_TYPE_SLAVE_UBOOT, "u-boot_slave.bin", "/tmp/u-boot_slave.bin", &DEVICE_PROFILE_S::stSlaveUboot},
    {UPDATE_TYPE_SLAVE_KERNEL, "uImage_slave", "/tmp/uImage_slave", &DEVICE_PROFILE_S::stSlaveKernel},
    {UPDATE_TYPE_SLAVE_PROGRAM, "program_slave.img", "/tmp/program_slave.img", &DEVICE_PROFILE_S::stSlaveProgram},
};

} // namespace

long long UPDATE_GetFileSize(const char *pszPath)
{
    struct stat st = {};
    if (stat(pszPath, &st) != 0) {
        return -1;
    }
    return static_cast<long long>(st.st_size);
}

int UPDATE_DebugLoad(const UPDATE_REQUEST_S *req)
{
    // A bare image carries no signature: with trusted keys installed (or a
    // keys file that cannot be read) only signed packages are written.
    PACKAGE_KEYS_S stKeys;
    if (UPDATE_LoadTrustedKeys(&stKeys) != 1) {
        LOGP("debug mode refused: trusted keys are installed, only signed packages are written");
        return -1;
    }
    const DEBUG_IMAGE_S *pstImage = nullptr;
    for (const DEBUG_IMAGE_S &img : kDebugImages) {
        if ((req->usUpdateType & img.ulBit) != 0) {
            pstImage = &img;
            break;
        }
    }
    if (pstImage == nullptr) {
        LOGP("not support this type, please check you param!");
        return -1;
    }
    const bool bFetch = req->usTransType == UPDATE_TRANS_TFTP || req->usTransType == UPDATE_TRANS_FTP;
    if (!bFetch && req->usTransType != UPDATE_TRANS_LOCAL) {
        LOGP("debug mode loads images by tftp, ftp or from a local path only\n");
        return -1;
    }
    char szRemoteFile[UPDATE_PATH_LEN] = {};
    int cut = req->usPathFlag == 1 ? TEXT_Format(szRemoteFile, "%s/%s", req->szPath, pstImage->pszRemote)
                                   : TEXT_Format(szRemoteFile, "%s", pstImage->pszRemote);
    char szLocal[UPDATE_PATH_LEN] = {};
    if (bFetch) {
        (void)TEXT_Copy(szLocal, PLAT_Path(pstImage->pszLocal).sz);
    } else {
        (void)TEXT_Copy(szLocal, szRemoteFile); // the image is written where it lies
    }
    // The command, and the same with the password masked for the log.
    const FETCH_CMD_S stFetch = {.usTransType = req->usTransType,
                                 .pszServer = req->szRemote,
                                 .pszUser = req->szUser,
                                 .pszPassword = req->szPassword,
                                 .pszRemoteFile = szRemoteFile,
                                 .pszLocalFile = szLocal,
                                 .eQuote = FETCH_QUOTE_WHEN_NEEDED};
    if (bFetch && FETCH_CheckWords(&stFetch) != 0) {
        return -1;
    }
    char szCmd[UPDATE_CMD_LEN] = {};
    char szLogCmd[UPDATE_CMD_LEN] = {};
    if (cut != 0 || (bFetch && (FETCH_BuildCmd(&stFetch, false, szCmd, sizeof szCmd) != 0 ||
                                FETCH_BuildCmd(&stFetch, true, szLogCmd, sizeof szLogCmd) != 0))) {
        LOGP("image path too long: %s\n", szRemoteFile);
        return -1;
    }

    UPDATE_SetRate(5);
    if (g_bAppKilled == 0) {
        (void)UPDATE_KillAppProcs();
    }
    UPDATE_SetRate(10);
    if (bFetch) {
        LOGT("loadinging....\n");
        LOGT("loading cmd: %s\n", szLogCmd);
        PRINT("\n");
        if (FETCH_RunCmd(szCmd, szLocal) != 0) {
            LOGP("load image file failed! please try again!");
            return -1;
        }
        LOGT("loading done!\n");
    }
    UPDATE_SetRate(40);

    long long llSize = UPDATE_GetFileSize(szLocal);
    if (llSize < 0) {
        LOGP("load image file failed! please try again!");
        return -1;
    }
    const IMAGE_BINDING_S &binding = g_pstDevProfile->*pstImage->pBinding;
    int rc = -1;
    if (binding.pszDevName != nullptr) {
        rc = UPDATE_DebugWriteFlash(binding.pszDevName, szLocal, g_pstDevProfile->ulFlashType, 0,
                                    static_cast<std::uint32_t>(llSize), 0);
    }
    if (rc != 0) {
        LOGP("update uImage failed.");
        return rc;
    }
    return 0;
}
