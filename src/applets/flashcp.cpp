// flashcp: copies a byte range of a file into an MTD device in three passes
// (erase the covered blocks, write, read back and compare).
#include "applets/applet_io.h"
#include "applets/applets.h"

#include "platform/board.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

constexpr std::size_t kChunk = 8192;

enum class Pass { Erase, Write, Verify };

void ShowProgress(Pass ePass, unsigned long ulCount, unsigned long ulTotal)
{
    static constexpr const char *kLabels[] = {"Erasing block", "Writing kb", "Verifying kb"};
    // 32-bit arithmetic throughout: a total whose low 32 bits are 0 counts
    // as 0 (where unsigned long is wider it would otherwise divide by zero).
    auto uiPercent = static_cast<std::uint32_t>(ulCount * 100);
    const auto uiTotal = static_cast<std::uint32_t>(ulTotal);
    if (uiTotal != 0) {
        uiPercent /= uiTotal;
    }
    std::printf("\r%s: %lu/%lu (%u%%) ", kLabels[static_cast<int>(ePass)], ulCount, ulTotal, uiPercent);
    std::fflush(nullptr);
}

[[noreturn]] void Usage(const char *pszName)
{
    std::fprintf(stderr, "Usage: %s [-v] -g file_offset -l file_length -o flash_offset\n", pszName);
    std::exit(1);
}

// An option's number (base detected, as strtoul reads it). Offsets and
// lengths are 32-bit on the recorder: 2^32 or more is refused on every build,
// before anything is touched.
unsigned long OptionNumber(int iOpt, const char *pszArg)
{
    errno = 0;
    unsigned long long ullValue = std::strtoull(pszArg, nullptr, 0);
    if (errno == ERANGE || ullValue > 0xFFFFFFFFULL) {
        APPLET_Die("-%c %s is out of range", iOpt, pszArg);
    }
    return static_cast<unsigned long>(ullValue);
}

void ResetOptionParser()
{
#ifdef __GLIBC__
    optind = 0; // also forgets a half-read option cluster of an earlier parse
#else
    optind = 1;
#endif
}

// The range one call copies, checked to fit the device (and the file).
struct COPY_S {
    int fdFile;
    int fdDev;
    const char *pszDev;
    unsigned long ulFileOffset;
    unsigned long ulFlashOffset;
    unsigned long ulLength;
};

// Ends the applet, before anything is erased, when the range could not be
// written whole: NAND is programmed in whole pages, one write request per
// chunk, and the blocks the range covers must all be good (a bad one would
// stop the erase after the blocks before it).
void CheckWritable(int fdDev, const MTD_INFO_S &stInfo, const char *pszDev, unsigned long ulFlashOffset,
                   unsigned long ulLength)
{
    const bool bNand = stInfo.type == PLAT_MTD_NANDFLASH || stInfo.type == PLAT_MTD_MLCNANDFLASH;
    if (bNand && stInfo.writesize > 1 && (ulLength % stInfo.writesize != 0 || kChunk % stInfo.writesize != 0)) {
        APPLET_Die("%lu bytes are not whole pages of %s (%u bytes a page)", ulLength, pszDev, stInfo.writesize);
    }
    const unsigned long long ullEnd = static_cast<unsigned long long>(ulFlashOffset) + ulLength;
    const auto ulNeed = static_cast<std::uint32_t>(
        (ulFlashOffset % stInfo.erasesize + static_cast<unsigned long long>(ulLength) + stInfo.erasesize - 1) /
        stInfo.erasesize);
    std::uint32_t ulGood = 0;
    if (PLAT_CountGoodBlocks(fdDev, stInfo.erasesize, ulFlashOffset, ullEnd, ulNeed, &ulGood) != 0) {
        APPLET_Die("MEMGETBADBLOCK error (error %s)", std::strerror(errno));
    }
    if (ulGood < ulNeed) {
        APPLET_Die("%lu bytes at 0x%lx cover bad blocks of %s (%u of %u)", ulLength, ulFlashOffset, pszDev,
                   ulNeed - ulGood, ulNeed);
    }
}

// Erases every block the range touches, from its flash offset on.
void ErasePass(const COPY_S &c, std::uint32_t uiEraseSize)
{
    const std::uint32_t uiBlocks = (static_cast<std::uint32_t>(c.ulLength) + uiEraseSize - 1) / uiEraseSize;
    FLASH_ERASE_INFO_S stErase{static_cast<std::uint32_t>(c.ulFlashOffset), uiEraseSize};
    for (std::uint32_t i = 1; i <= uiBlocks; ++i) {
        ShowProgress(Pass::Erase, i, uiBlocks);
        errno = 0;
        if (PLAT_Ioctl(c.fdDev, PLAT_MEMERASE, &stErase) < 0) {
            APPLET_Die("erase error at 0x%llx on %s (error %s)", static_cast<unsigned long long>(stErase.start),
                       c.pszDev, std::strerror(errno));
        }
        stErase.start += uiEraseSize;
    }
    std::printf("\n");
}

// Writes the range into the device chunk by chunk, or (Verify) reads it back
// and compares; both buffers hold kChunk bytes.
void CopyPass(const COPY_S &c, Pass ePass, unsigned char *pFileBuf, unsigned char *pFlashBuf)
{
    APPLET_SeekOrDie(c.fdFile, static_cast<off_t>(c.ulFileOffset), SEEK_SET);
    APPLET_SeekOrDie(c.fdDev, static_cast<off_t>(c.ulFlashOffset), SEEK_SET);
    std::size_t ulChunk = kChunk;
    for (unsigned long ulDone = 0; ulDone < c.ulLength; ulDone += ulChunk) {
        unsigned long ulLeft = c.ulLength - ulDone;
        if (ulLeft < kChunk) {
            ulChunk = ulLeft;
        }
        ShowProgress(ePass, ulDone / 1024, c.ulLength / 1024);
        APPLET_ReadExactOrDie(c.fdFile, pFileBuf, ulChunk);
        if (ePass == Pass::Write) {
            errno = 0;
            ssize_t n = APPLET_WriteAll(c.fdDev, pFileBuf, ulChunk);
            if (n != static_cast<ssize_t>(ulChunk)) {
                APPLET_Die("write error at 0x%lx on %s, write returned %d (error %s)", ulDone, c.pszDev,
                           static_cast<int>(n), std::strerror(errno));
            }
        } else {
            APPLET_ReadExactOrDie(c.fdDev, pFlashBuf, ulChunk);
            if (std::memcmp(pFileBuf, pFlashBuf, ulChunk) != 0) {
                APPLET_Die("verification mismatch at 0x%lx", ulDone);
            }
        }
    }
    std::printf("\n");
}

} // namespace

int APPLET_FlashcpMain(int argc, char **argv)
{
    PLAT_MALLOC<unsigned char> pFileBuf(static_cast<unsigned char *>(APPLET_AllocOrDie(kChunk)));
    PLAT_MALLOC<unsigned char> pFlashBuf(static_cast<unsigned char *>(APPLET_AllocOrDie(kChunk)));

    unsigned long ulFileOffset = 0;
    unsigned long ulLength = 0;
    unsigned long ulFlashOffset = 0;
    ResetOptionParser();
    opterr = 0;
    for (int c; (c = getopt(argc, argv, ":hg:l:o:")) != -1;) {
        switch (c) {
        case 'g':
            ulFileOffset = OptionNumber(c, optarg);
            break;
        case 'l':
            ulLength = OptionNumber(c, optarg);
            break;
        case 'o':
            ulFlashOffset = OptionNumber(c, optarg);
            break;
        default: // -h, -v, unknown options and a missing option argument
            Usage(argv[0]);
        }
    }
    // A missing operand is left to the open, which then names it.
    const char *pszFile = optind < argc ? argv[optind] : "";
    const char *pszDev = optind + 1 < argc ? argv[optind + 1] : "";

    PLAT_FD fdFile(APPLET_OpenOrDie(pszFile, O_RDONLY));
    struct stat st = {};
    if (PLAT_Fstat(fdFile.get(), &st) != 0) {
        APPLET_Die("can't stat '%s' (error %s)", pszFile, std::strerror(errno));
    }
    PLAT_FD fdDev(APPLET_OpenDeviceOrDie(pszDev, O_RDWR | O_SYNC));
    MTD_INFO_S stInfo{};
    if (PLAT_Ioctl(fdDev.get(), PLAT_MEMGETINFO, &stInfo) != 0 || stInfo.erasesize == 0) {
        APPLET_Die("%s is not a MTD flash device", pszDev);
    }
    if (ulLength == 0) {
        ulLength = static_cast<unsigned long>(st.st_size);
    }
    // Nothing is erased unless the whole range can be written: it must lie
    // inside the device, and inside the file when that is a plain file.
    const auto ullEnd = static_cast<unsigned long long>(ulFlashOffset) + ulLength;
    if (ullEnd > stInfo.size) {
        APPLET_Die("%lu bytes at 0x%lx do not fit %s (%u bytes)", ulLength, ulFlashOffset, pszDev, stInfo.size);
    }
    if (S_ISREG(st.st_mode) &&
        static_cast<unsigned long long>(ulFileOffset) + ulLength > static_cast<unsigned long long>(st.st_size)) {
        APPLET_Die("short read");
    }

    CheckWritable(fdDev.get(), stInfo, pszDev, ulFlashOffset, ulLength);

    const COPY_S stCopy{fdFile.get(), fdDev.get(), pszDev, ulFileOffset, ulFlashOffset, ulLength};
    ErasePass(stCopy, stInfo.erasesize);
    CopyPass(stCopy, Pass::Write, pFileBuf.get(), pFlashBuf.get());
    CopyPass(stCopy, Pass::Verify, pFileBuf.get(), pFlashBuf.get());
    std::fflush(stdout);
    return 0;
}
