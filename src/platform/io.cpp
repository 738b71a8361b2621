// The I/O and ownership kit: reads and writes that survive signals and
// partial transfers, the good-block count of an MTD device, and the owners
// of FILE* and malloc'd blocks.
#include "platform/platform.h"

#include "platform/board.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

// Layers the transfers: the retry functions repeat a call that a signal interrupted, and the
// whole-buffer functions loop over them, advancing by what each call moved. The block count
// queries the device one erase block at a time. Failures come back as return values, with errno
// left for the caller.
void PLAT_FileCloser::operator()(FILE *fp) const
{
    if (fp != nullptr) {
        std::fclose(fp);
    }
}

void PLAT_FreeDeleter::operator()(void *p) const
{
    std::free(p);
}

ssize_t PLAT_ReadRetry(int fd, void *buf, std::size_t count)
{
    ssize_t n;
    do {
        n = PLAT_Read(fd, buf, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t PLAT_WriteRetry(int fd, const void *buf, std::size_t count)
{
    ssize_t n;
    do {
        n = PLAT_Write(fd, buf, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

// End of input is no error: the result is then a count below the one asked for. After a failed
// read the result is -1 even if bytes had arrived, and only *pDone tells how many.
ssize_t PLAT_ReadAll(int fd, void *buf, std::size_t count, std::size_t *pDone)
{
    auto *p = static_cast<unsigned char *>(buf);
    std::size_t done = 0;
    ssize_t rc = 0;
    while (done < count) {
        ssize_t n = PLAT_ReadRetry(fd, p + done, count - done);
        if (n < 0) {
            rc = -1;
            break;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (pDone != nullptr) {
        *pDone = done;
    }
    return rc < 0 ? rc : static_cast<ssize_t>(done);
}

// Returns 0 when everything is written, -1 on an error, and 1 when a write took nothing, where
// errno tells nothing.
int PLAT_WriteAll(int fd, const void *buf, std::size_t count, std::size_t *pDone)
{
    const auto *p = static_cast<const unsigned char *>(buf);
    std::size_t done = 0;
    int rc = 0;
    while (done < count) {
        ssize_t n = PLAT_WriteRetry(fd, p + done, count - done);
        if (n <= 0) {
            rc = n < 0 ? -1 : 1; // no progress: report it instead of spinning
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (pDone != nullptr) {
        *pDone = done;
    }
    return rc;
}

// Finding fewer than ulNeed blocks still returns 0, so the caller must compare *pulGood, which is
// left unset on failure.
int PLAT_CountGoodBlocks(int fd, std::uint32_t ulEraseSize, std::uint64_t ullStart, std::uint64_t ullEnd,
                         std::uint32_t ulNeed, std::uint32_t *pulGood)
{
    if (ulEraseSize == 0) {
        errno = EINVAL;
        return -1;
    }
    std::uint32_t ulGood = 0;
    // Rounds down to a block boundary: start 0x30000 with 0x20000 blocks begins at 0x20000.
    for (std::uint64_t ullBlock = ullStart / ulEraseSize * ulEraseSize; ullBlock < ullEnd && ulGood < ulNeed;
         ullBlock += ulEraseSize) {
        auto llOffset = static_cast<loff_t>(ullBlock);
        const int iBad = PLAT_Ioctl(fd, PLAT_MEMGETBADBLOCK, &llOffset);
        if (iBad < 0 && errno == EOPNOTSUPP) {
            // No bad-block table: every block of the range is good.
            const std::uint64_t ullLeft = (ullEnd - ullBlock + ulEraseSize - 1) / ulEraseSize;
            // A partial last block counts as one; the sum is capped in 64 bits before narrowing.
            ulGood = static_cast<std::uint32_t>(std::min<std::uint64_t>(ulGood + ullLeft, ulNeed));
            break;
        }
        if (iBad < 0) {
            return -1;
        }
        if (iBad == 0) {
            ++ulGood;
        }
    }
    *pulGood = ulGood;
    return 0;
}
