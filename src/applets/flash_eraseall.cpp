// flash_eraseall: erases every erase block of an MTD device, skipping the
// blocks the device reports bad.
#include "applets/applet_io.h"
#include "applets/applets.h"

#include "platform/board.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace
{

constexpr unsigned kFlagNand = 4;
constexpr unsigned kFlagBadBlockTest = 8;

// The product is formed in 64 bits: a start of 0x04000000 times 100 is 6710886400, too large for
// 32 bits. On a device of 0x08000000 bytes it gives 50%.
void ShowProgress(std::uint32_t uiEraseSize, std::uint32_t uiStart, std::uint32_t uiSize)
{
    // A device of size 0 has nothing left to erase.
    auto uiPercent = uiSize != 0 ? static_cast<unsigned>(static_cast<std::uint64_t>(uiStart) * 100 / uiSize) : 100U;
    std::printf("\rErasing %u Kibyte @ %x - %2u%% complete.", uiEraseSize / 1024, uiStart, uiPercent);
    std::fflush(nullptr);
}

} // namespace

int APPLET_FlashEraseallMain(int argc, char **argv)
{
    // No options: the first word is the device, whatever it looks like.
    const char *pszDev = argc > 1 && argv[1] != nullptr ? argv[1] : "";
    // The bad block test starts switched on and is dropped at the first block if the device does
    // not support it.
    unsigned uiFlags = kFlagBadBlockTest;

    PLAT_FD fd(APPLET_OpenDeviceOrDie(pszDev, O_RDWR));
    struct stat st = {};
    if (PLAT_Fstat(fd.get(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        APPLET_Die("%s: not a char device", pszDev);
    }
    MTD_INFO_S stInfo{};
    (void)APPLET_IoctlOrDie(fd.get(), PLAT_MEMGETINFO, &stInfo);
    if (stInfo.type == PLAT_MTD_NANDFLASH) {
        uiFlags |= kFlagNand;
    }
    if (stInfo.erasesize == 0) {
        APPLET_Die("%s is not a MTD flash device", pszDev); // the walk would never advance
    }

    FLASH_ERASE_INFO_S stErase{0, stInfo.erasesize};
    // With 0x20000-byte blocks and a size of 0x40000, this visits 0 and 0x20000 and leaves start
    // at 0x40000, so the closing progress line shows 100%.
    for (; stErase.start < stInfo.size; stErase.start += stInfo.erasesize) {
        if ((uiFlags & kFlagBadBlockTest) != 0) {
            // The request takes a pointer to a 64-bit offset, so the 32-bit start cannot be passed
            // directly.
            loff_t llOffset = stErase.start;
            int iRet = PLAT_Ioctl(fd.get(), PLAT_MEMGETBADBLOCK, &llOffset);
            if (iRet > 0) {
                std::printf("update: \nSkipping bad block at 0x%08x\n", stErase.start);
                std::fflush(stdout);
                continue;
            }
            // Only EOPNOTSUPP is tolerated, and only off NAND: the remaining blocks are then
            // erased without asking again. On NAND the applet stops before this block's erase,
            // since erasing unchecked could wipe bad block marks.
            if (iRet < 0) {
                if (errno != EOPNOTSUPP) {
                    APPLET_Die("MEMGETBADBLOCK error (error %s)", std::strerror(errno));
                }
                uiFlags &= ~kFlagBadBlockTest;
                if ((uiFlags & kFlagNand) != 0) {
                    APPLET_Die("bad block check not available");
                }
            }
        }
        ShowProgress(stInfo.erasesize, stErase.start, stInfo.size);
        (void)APPLET_IoctlOrDie(fd.get(), PLAT_MEMERASE, &stErase);
    }
    ShowProgress(stInfo.erasesize, stErase.start, stInfo.size);
    std::printf("\n");
    std::fflush(stdout);
    return 0;
}
