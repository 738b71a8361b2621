// Unlocks NOR flash and stops the JFFS2 collectors; failures are logged or ignored, not returned.
// The unlock depends on the profile selected earlier, while the collector part takes its number of
// kill commands from the partition count in /proc/mtd.
#define LOG_MODULE "update_comm"
#include "core/log.h"

#include "flash/housekeeping.h"

#include "core/runner.h"
#include "flash/profile.h"
#include "platform/board.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

void UPDATE_UnlockFlash()
{
    // A null profile means none is selected yet, so the flash type is unknown and nothing is
    // touched.
    if (g_pstDevProfile == nullptr || g_pstDevProfile->ulFlashType != FLASH_TYPE_NOR) {
        return;
    }
    // mtd0 spans the whole chip, so one request unlocks every erase block.
    const PLAT_PATH_S stDev = PLAT_Path("/dev/mtd0");
    PLAT_FD fd(PLAT_Open(stDev.sz, O_RDWR));
    if (!fd.valid()) {
        LOGP("failed to open %s, error %s!", stDev.sz, std::strerror(errno));
        return;
    }
    MTD_INFO_S stInfo{};
    if (PLAT_Ioctl(fd.get(), PLAT_MEMGETINFO, &stInfo) != 0) {
        LOGP("failed to get mtd info, error %s", std::strerror(errno));
        return;
    }
    FLASH_ERASE_INFO_S stErase{0, stInfo.size};
    if (PLAT_Ioctl(fd.get(), PLAT_MEMUNLOCK, &stErase) != 0) {
        LOGP("failed to unlock flash, error %s", std::strerror(errno));
    } else {
        LOGP("unlock flash success!");
    }
}

int UPDATE_CountMtd()
{
    const PLAT_PATH_S stPath = PLAT_Path("/proc/mtd");
    PLAT_FILE fp(std::fopen(stPath.sz, "r"));
    if (!fp) {
        LOGP("Failed to open %s", stPath.sz);
        return 0;
    }
    int iCount = 0;
    char szLine[512];
    while (std::fgets(szLine, sizeof szLine, fp.get()) != nullptr) {
        // The heading line of /proc/mtd starts with "dev:", so it is not counted.
        if (std::strncmp(szLine, "mtd", 3) == 0) {
            ++iCount;
        }
    }
    return iCount;
}

void UPDATE_KillJffs2Gc()
{
    int iCount = UPDATE_CountMtd();
    // Relies on numbering from 0 without gaps: a count of 3 gives mtd0 to mtd2.
    for (int i = 0; i < iCount; ++i) {
        UPDATE_CMD_BUF szCmd;
        if (!UPDATE_FormatCmd(szCmd, "killall -9 jffs2_gcd_mtd%d", i)) {
            continue;
        }
        LOGP("kill cmd %s", szCmd);
        // The same command line, started without a shell (its words need
        // none): killall sees what it always saw.
        char szKillall[] = "killall";
        char szSignal[] = "-9";
        // The third word points into szCmd, so for i = 2 it reads "jffs2_gcd_mtd2"; szCmd must
        // live until the call returns.
        char *apszArgv[] = {szKillall, szSignal, szCmd + std::strlen("killall -9 "), nullptr};
        (void)UPDATE_SpawnWait(apszArgv);
    }
}
