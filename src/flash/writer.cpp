#define LOG_MODULE "update_comm"
#include "main/log.h"

#include "flash/writer.h"

#include "flash/profile.h"
#include "flash/runner.h"
#include "package/version.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace
{

constexpr int kAttempts = 10;
constexpr std::size_t kCmdLen = 512;

enum class Writer { Update, Debug };

bool SameDev(const char *pszDev, const IMAGE_BINDING_S &stBinding)
{
    return pszDev != nullptr && stBinding.pszDevName != nullptr && std::strcmp(pszDev, stBinding.pszDevName) == 0;
}

// The direct command path splits at blanks and tabs without quoting, so a
// blank inside a name would turn its parts into options of the flash tool.
bool SplitsIntoWords(const char *psz)
{
    return std::strpbrk(psz, " \t") != nullptr;
}

// Ten attempts one second apart; 0 on the first success, else -1.
int RunWithRetry(const char *pszCmd, bool bNor)
{
    for (int i = 0; i < kAttempts; ++i) {
        int iRet = UPDATE_ExecCmd(pszCmd);
        if (iRet == 0) {
            return 0;
        }
        if (bNor) {
            LOGP("NOR flash write failed[%d] error [%d]", i, iRet);
        } else {
            LOGP("NAND flash write failed[%d].", i);
        }
        if (i == kAttempts - 1) {
            break;
        }
        PLAT_Sleep(1);
    }
    if (bNor) {
        LOGP("NOR flash write final failed.");
    } else {
        LOGP("NAND flash write final failed.");
    }
    return -1;
}

int WriteFlash(Writer eWriter, const char *pszDev, const char *pszFile, std::uint32_t ulFlashType,
               std::uint32_t ulFileOffset, std::uint32_t ulLength, std::uint32_t ulFlashOffset)
{
    const DEVICE_PROFILE_S &stProfile = *g_pstDevProfile;
    if (pszDev == nullptr || pszFile == nullptr) {
        LOGP("Invalid write flash argument");
        return -1;
    }
    const bool bYaffs2 = UPDATE_IsYaffs2() == 0;
    const bool bOtherRoot = !bYaffs2 && UPDATE_IsJffs2() != 0 && UPDATE_IsSquashfs() != 0;
    const bool bConfig = SameDev(pszDev, stProfile.stConfig);
    const bool bUboot = SameDev(pszDev, stProfile.stUboot);
    const bool bTvconfig = SameDev(pszDev, stProfile.stTvconfig);
    const bool bProgramDev = SameDev(pszDev, stProfile.stProgram) || SameDev(pszDev, stProfile.stActivex);
    const bool bUpdate = eWriter == Writer::Update;
    const bool bProgram = bUpdate ? bYaffs2 && bProgramDev : bProgramDev;
    const bool bBootLoader = bUpdate && bOtherRoot && (bUboot || bTvconfig);

    const PLAT_PATH_S stDev = PLAT_Path(pszDev);
    LOGP("Begin write flash, mtd:%s", stDev.sz);
    if (SplitsIntoWords(stDev.sz) || SplitsIntoWords(pszFile)) {
        LOGP("Invalid file name %s", pszFile);
        return -1;
    }
    const PLAT_PATH_S stTool = PLAT_Path(bUpdate ? "/tmp/busybox" : "/bin/busybox");
    const auto ulFileOff = static_cast<unsigned long>(ulFileOffset);
    const auto ulLen = static_cast<unsigned long>(ulLength);
    char szCmd[kCmdLen];

    if (ulFlashType == FLASH_TYPE_NOR) {
        if (bConfig && bUpdate) {
            (void)TEXT_Format(szCmd, "%s flash_eraseall %s", stTool.sz, stDev.sz);
        } else if (bConfig) {
            (void)TEXT_Format(szCmd, "flash_eraseall %s", stDev.sz);
        } else {
            // The update writer addresses the whole chip: the flash offset
            // counts from its start.
            const PLAT_PATH_S stTarget = bUpdate ? PLAT_Path("/dev/mtd0") : stDev;
            (void)TEXT_Format(szCmd, "%s flashcp -g %lu -l %lu -o %lu %s %s", stTool.sz, ulFileOff, ulLen,
                              static_cast<unsigned long>(ulFlashOffset), pszFile, stTarget.sz);
        }
        LOGP("%s", szCmd);
        if (RunWithRetry(szCmd, true) != 0) {
            return -1;
        }
        LOGP("Write flash over.");
        return 0;
    }

    if (bUpdate && bConfig && bOtherRoot) {
        // The configuration lives in files under the mounted directory.
        char szRm[kCmdLen];
        (void)TEXT_Format(szRm, "rm -rf %s/*", PLAT_Path("/var/runtime").sz);
        (void)UPDATE_ShellCmd(szRm);
        LOGP("rm -rf /var/runtime/*.");
        return 0;
    }

    (void)TEXT_Format(szCmd, "%s flash_eraseall %s", stTool.sz, stDev.sz);
    LOGP("%s", szCmd);
    int iRet = UPDATE_ExecCmd(szCmd);
    if (iRet != 0) {
        LOGT("Erase flash failed, err=%d", iRet);
        LOGP("Erase flash failed.");
        return iRet;
    }
    if (bConfig) {
        LOGP("Write flash over.");
        return 0;
    }

    if (bBootLoader && bUboot) {
        (void)TEXT_Format(szCmd, "%s -g %lu -l %lu -m %s", PLAT_Path("/usr/sbin/nandwrite_mboot").sz, ulFileOff, ulLen,
                          pszFile);
        PRINT("MTD_BOOTLOAD");
    } else if (bBootLoader && bTvconfig) {
        (void)TEXT_Format(szCmd, "%s %s --skip %lu -s %lu %s", PLAT_Path("/usr/sbin/ubiupdatevol").sz,
                          PLAT_Path("/dev/ubi0_0").sz, ulFileOff, ulLen, pszFile);
        PRINT("MTD_BOOTLOAD");
    } else if (bProgram) {
        (void)TEXT_Format(szCmd, "%s -o %s -g %lu -l %lu -m %s", PLAT_Path("/usr/sbin/nandwrite").sz, stDev.sz,
                          ulFileOff, ulLen, pszFile);
        if (bUpdate) {
            PRINT("MTD_PROGRAM");
        }
    } else {
        (void)TEXT_Format(szCmd, "%s -p %s -g %lu -l %lu -m %s", PLAT_Path("/usr/sbin/nandwrite").sz, stDev.sz,
                          ulFileOff, ulLen, pszFile);
    }
    LOGP("%s", szCmd);
    if (RunWithRetry(szCmd, false) != 0) {
        return -1;
    }
    if (bUpdate && bOtherRoot && bTvconfig) {
        NVRAM_ENV_S stEnv{};
        (void)TEXT_Copy(stEnv.szName, "sync_mmap");
        (void)SetEnvToFlash(&stEnv);
    }
    LOGP("Write flash over.");
    return 0;
}

} // namespace

int UPDATE_WriteFlash(const char *pszDev, const char *pszFile, std::uint32_t ulFlashType, std::uint32_t ulFileOffset,
                      std::uint32_t ulLength, std::uint32_t ulFlashOffset)
{
    return WriteFlash(Writer::Update, pszDev, pszFile, ulFlashType, ulFileOffset, ulLength, ulFlashOffset);
}

int UPDATE_DebugWriteFlash(const char *pszDev, const char *pszFile, std::uint32_t ulFlashType,
                           std::uint32_t ulFileOffset, std::uint32_t ulLength, std::uint32_t ulFlashOffset)
{
    return WriteFlash(Writer::Debug, pszDev, pszFile, ulFlashType, ulFileOffset, ulLength, ulFlashOffset);
}

int SetEnvToFlash(NVRAM_ENV_S *pstEnv)
{
    const PLAT_PATH_S stPath = PLAT_Path("/dev/hal_nvram");
    PLAT_FD fd(PLAT_Open(stPath.sz, O_RDWR));
    if (!fd.valid()) {
        PRINT("open %s failed in %s at line %d", stPath.sz, "SetEnvToFlash", __LINE__);
        return -1;
    }
    if (PLAT_Ioctl(fd.get(), NVRAM_IOC_SET, pstEnv) != 0) {
        PRINT("Failed to set nvram value(%s) of %s, errno(%s)", pstEnv->szValue, pstEnv->szName, std::strerror(errno));
        return -1;
    }
    return 0;
}
