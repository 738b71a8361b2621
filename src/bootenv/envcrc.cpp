#define LOG_MODULE "update_nvram"
#include "bootenv/envcrc.h"

#include "bootenv/verfield.h"
#include "main/log.h"
#include "package/package.h"
#include "package/valid.h"
#include "platform/board.h"
#include "platform/platform.h"

#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace
{

constexpr std::uint32_t kEnvBufLen = 0x80000; // the larger of the two sizes
constexpr std::uint32_t kEnvSizeSmall = 0x20000;
constexpr std::uint32_t kEnvSizeLarge = 0x80000;
constexpr std::uint32_t kCrcLen = 4;

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

// One environment copy: its device, what was read from it, and how far the
// rewrite got, so that a failed run can put back what it erased.
struct ENV_COPY_S {
    const char *pszTag; // "Env" or "BakEnv", as in the messages
    PLAT_FD fd;
    unsigned char *pBuf = nullptr;
    bool bErased = false;
    bool bWriteTried = false;
    bool bWritten = false;
};

// Reads size bytes from offset 0; a short read is a failure.
bool ReadCopy(ENV_COPY_S *pstCopy, std::uint32_t size)
{
    if (PLAT_Lseek(pstCopy->fd.get(), 0, SEEK_SET) != 0) {
        return false;
    }
    std::uint32_t done = 0;
    while (done < size) {
        ssize_t n = PLAT_Read(pstCopy->fd.get(), pstCopy->pBuf + done, size - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::uint32_t>(n);
    }
    return true;
}

// 0, -1 for a seek that did not reach 0, -2 for a failed or short write.
int WriteCopy(ENV_COPY_S *pstCopy, std::uint32_t size)
{
    if (PLAT_Lseek(pstCopy->fd.get(), 0, SEEK_SET) != 0) {
        return -1;
    }
    pstCopy->bWriteTried = true;
    std::uint32_t done = 0;
    while (done < size) {
        ssize_t n = PLAT_Write(pstCopy->fd.get(), pstCopy->pBuf + done, size - done);
        if (n <= 0) {
            return -2;
        }
        done += static_cast<std::uint32_t>(n);
    }
    pstCopy->bWritten = true;
    return 0;
}

void StoreCrc(unsigned char *pBuf, std::uint32_t size)
{
    std::uint32_t crc = UPDATE_Crc32(0, pBuf + kCrcLen, size - kCrcLen);
    for (std::uint32_t i = 0; i < kCrcLen; ++i) {
        pBuf[i] = static_cast<unsigned char>(crc >> (8 * i));
    }
}

// After a failure: every copy that was erased and not written gets what was
// read from it (with its recomputed CRC) again. A copy whose write was already
// tried is erased once more first, since flash cannot be written twice. A copy
// whose own erase failed is left alone: its state is unknown.
void RestoreCopies(ENV_COPY_S *pstCopies, std::size_t count, const FLASH_ERASE_INFO_S &stErase)
{
    for (std::size_t i = 0; i < count; ++i) {
        ENV_COPY_S &c = pstCopies[i];
        if (!c.bErased || c.bWritten) {
            continue;
        }
        FLASH_ERASE_INFO_S stAgain = stErase;
        bool ok = !c.bWriteTried || PLAT_Ioctl(c.fd.get(), PLAT_MEMERASE, &stAgain) == 0;
        ok = ok && WriteCopy(&c, stErase.length) == 0;
        if (ok) {
            LOGP("%s written back after the failure", c.pszTag);
        } else {
            LOGP("%s Failed to write back flash", c.pszTag);
        }
    }
}

} // namespace

int UPDATE_UpdateEnvCrc()
{
    // The 128 KiB environment belongs to release 22 from P15 on and to every
    // later release; older releases keep 512 KiB.
    std::uint32_t size = kEnvSizeLarge;
    if (BOOTENV_CompareField2(g_szImgPubVersion, 4, "22") > 0 ||
        (BOOTENV_CompareField2(g_szImgPubVersion, 4, "22") == 0 &&
         BOOTENV_CompareField2(g_szImgPubVersion, 7, "15") >= 0)) {
        size = kEnvSizeSmall;
    }

    std::unique_ptr<unsigned char, FreeDeleter> pMain(static_cast<unsigned char *>(std::malloc(kEnvBufLen)));
    if (!pMain) {
        LOGP("malloc environment failed.");
        return -1;
    }
    std::unique_ptr<unsigned char, FreeDeleter> pBak(static_cast<unsigned char *>(std::malloc(kEnvBufLen)));
    if (!pBak) {
        LOGP("malloc environment_bak failed.");
        return -1;
    }
    std::unique_ptr<FLASH_ERASE_INFO_S, FreeDeleter> pstErase(
        static_cast<FLASH_ERASE_INFO_S *>(std::malloc(sizeof(FLASH_ERASE_INFO_S))));
    if (!pstErase) {
        LOGP("malloc FLASH_ERASE_INFO_S failed.");
        return -1;
    }
    std::memset(pMain.get(), 0, size);
    std::memset(pBak.get(), 0, size);
    std::memset(pstErase.get(), 0, sizeof(FLASH_ERASE_INFO_S));

    ENV_COPY_S astCopies[2];
    ENV_COPY_S &stMain = astCopies[0];
    ENV_COPY_S &stBak = astCopies[1];
    stMain.pszTag = "Env";
    stMain.pBuf = pMain.get();
    stBak.pszTag = "BakEnv";
    stBak.pBuf = pBak.get();

    stMain.fd.reset(PLAT_Open(PLAT_Path("/dev/mtd2").sz, O_RDWR | O_SYNC));
    if (!stMain.fd.valid()) {
        LOGP("Failed to open /dev/mtd2");
        return -1;
    }
    stBak.fd.reset(PLAT_Open(PLAT_Path("/dev/mtd7").sz, O_RDWR | O_SYNC));
    if (!stBak.fd.valid()) {
        LOGP("Failed to open /dev/mtd7");
        return -1;
    }

    // Both copies must be read whole before anything is erased: a short read
    // would otherwise be written back as a truncated environment.
    if (!ReadCopy(&stMain, size)) {
        LOGP("Env Failed to read flash");
        return -1;
    }
    if (!ReadCopy(&stBak, size)) {
        LOGP("BakEnv Failed to read flash");
        return -1;
    }
    if (PLAT_Lseek(stMain.fd.get(), 0, SEEK_SET) != 0 || PLAT_Lseek(stBak.fd.get(), 0, SEEK_SET) != 0) {
        LOGP("Failed to opt file postion");
        return -1;
    }

    // Each copy keeps its own variables and gets its own CRC; computed before
    // the erase so that a failed run can write back a valid copy.
    StoreCrc(stMain.pBuf, size);
    StoreCrc(stBak.pBuf, size);

    pstErase->start = 0;
    pstErase->length = size;
    int lRet = PLAT_Ioctl(stMain.fd.get(), PLAT_MEMERASE, pstErase.get());
    if (lRet != 0) {
        LOGP("Env Failed to erase flash stFhEraseInfo (0x%x, 0x%x), lRet=%d\n", pstErase->start, pstErase->length,
             lRet);
        return -1;
    }
    stMain.bErased = true;
    lRet = PLAT_Ioctl(stBak.fd.get(), PLAT_MEMERASE, pstErase.get());
    if (lRet != 0) {
        LOGP("BakEnv Failed to erase flash stFhEraseInfo (0x%x, 0x%x), lRet=%d\n", pstErase->start, pstErase->length,
             lRet);
        RestoreCopies(astCopies, 2, *pstErase);
        return -1;
    }
    stBak.bErased = true;

    for (ENV_COPY_S *pstCopy : {&stMain, &stBak}) {
        int rc = WriteCopy(pstCopy, size);
        if (rc != 0) {
            if (rc == -1) {
                LOGP("Failed to opt file postion");
            } else {
                LOGP("Failed to wirte bakenv");
            }
            RestoreCopies(astCopies, 2, *pstErase);
            return -1;
        }
    }
    return 0;
}
