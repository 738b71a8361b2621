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

namespace
{

// The progress of a debug load: started, the application stopped, the
// image loaded.
constexpr std::uint32_t kRateStarted = 5;
constexpr std::uint32_t kRateAppStopped = 10;
constexpr std::uint32_t kRateLoaded = 40;

// What a debug load runs, composed before anything is stopped.
struct DEBUG_PLAN_S {
    const DEBUG_IMAGE_S *pstImage;
    bool bFetch; // by TFTP or FTP, else from the -local directory
    char szRemoteFile[UPDATE_PATH_LEN];
    char szLocal[UPDATE_PATH_LEN];
    char szCmd[UPDATE_CMD_LEN];
    char szLogCmd[UPDATE_CMD_LEN]; // the command with the password masked
};

// The first image the request selects, or null after the message.
const DEBUG_IMAGE_S *ChooseImage(const UPDATE_REQUEST_S *req)
{
    // A bare image carries no signature: with trusted keys installed (or a
    // keys file that cannot be read) only signed packages are written.
    PACKAGE_KEYS_S stKeys;
    if (UPDATE_LoadTrustedKeys(&stKeys) != 1) {
        LOGP("debug mode refused: trusted keys are installed, only signed packages are written");
        return nullptr;
    }
    for (const DEBUG_IMAGE_S &img : kDebugImages) {
        if ((req->usUpdateType & img.ulBit) != 0) {
            return &img;
        }
    }
    LOGP("not support this type, please check you param!");
    return nullptr;
}

// Composes the load of the chosen image: 0, or -1 after the message.
int PlanLoad(const UPDATE_REQUEST_S *req, DEBUG_PLAN_S *p)
{
    p->bFetch = req->usTransType == UPDATE_TRANS_TFTP || req->usTransType == UPDATE_TRANS_FTP;
    if (!p->bFetch && req->usTransType != UPDATE_TRANS_LOCAL) {
        LOGP("debug mode loads images by tftp, ftp or from a local path only\n");
        return -1;
    }
    const char *pszRemote = p->pstImage->pszRemote;
    int cut = req->usPathFlag == 1 ? TEXT_Format(p->szRemoteFile, "%s/%s", req->szPath, pszRemote)
                                   : TEXT_Format(p->szRemoteFile, "%s", pszRemote);
    if (p->bFetch) {
        (void)TEXT_Copy(p->szLocal, PLAT_Path(p->pstImage->pszLocal).sz);
    } else {
        (void)TEXT_Copy(p->szLocal, p->szRemoteFile); // the image is written where it lies
    }
    const FETCH_CMD_S stFetch = {.usTransType = req->usTransType,
                                 .pszServer = req->szRemote,
                                 .pszUser = req->szUser,
                                 .pszPassword = req->szPassword,
                                 .pszRemoteFile = p->szRemoteFile,
                                 .pszLocalFile = p->szLocal,
                                 .eQuote = FETCH_QUOTE_WHEN_NEEDED};
    if (p->bFetch && FETCH_CheckWords(&stFetch) != 0) {
        return -1;
    }
    if (cut != 0 || (p->bFetch && (FETCH_BuildCmd(&stFetch, false, p->szCmd, sizeof p->szCmd) != 0 ||
                                   FETCH_BuildCmd(&stFetch, true, p->szLogCmd, sizeof p->szLogCmd) != 0))) {
        LOGP("image path too long: %s\n", p->szRemoteFile);
        return -1;
    }
    return 0;
}

// Stops the application and fetches the image: 0, or -1 after the message.
int LoadImage(const DEBUG_PLAN_S &p)
{
    UPDATE_SetRate(kRateStarted);
    if (g_bAppKilled == 0) {
        (void)UPDATE_KillAppProcs();
    }
    UPDATE_SetRate(kRateAppStopped);
    if (p.bFetch) {
        LOGT("loadinging....\n");
        LOGT("loading cmd: %s\n", p.szLogCmd);
        PRINT("\n");
        if (FETCH_RunCmd(p.szCmd, p.szLocal) != 0) {
            LOGP("load image file failed! please try again!");
            return -1;
        }
        LOGT("loading done!\n");
    }
    UPDATE_SetRate(kRateLoaded);
    return 0;
}

} // namespace

int UPDATE_DebugLoad(const UPDATE_REQUEST_S *req)
{
    DEBUG_PLAN_S stPlan{};
    stPlan.pstImage = ChooseImage(req);
    if (stPlan.pstImage == nullptr || PlanLoad(req, &stPlan) != 0 || LoadImage(stPlan) != 0) {
        return -1;
    }
    long long llSize = UPDATE_GetFileSize(stPlan.szLocal);
    if (llSize < 0) {
        LOGP("load image file failed! please try again!");
        return -1;
    }
    const IMAGE_BINDING_S &binding = g_pstDevProfile->*stPlan.pstImage->pBinding;
    int rc = -1;
    if (binding.pszDevName != nullptr) {
        rc = UPDATE_DebugWriteFlash(binding.pszDevName, stPlan.szLocal, g_pstDevProfile->ulFlashType, 0,
                                    static_cast<std::uint32_t>(llSize), 0);
    }
    if (rc != 0) {
        LOGP("update uImage failed.");
        return rc;
    }
    return 0;
}
