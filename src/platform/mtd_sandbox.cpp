// The sandbox board's MTD character devices, emulated on plain files.
//
// Emulated MTD device: a plain file "<dev>" with a description "<dev>.info"
// beside it (key=value lines):
//   type=4            MTD type byte (4 NAND, 3 NOR as the kernel numbers them)
//   size=N erasesize=N writesize=N oobsize=N
//   bad=3,17          bad erase blocks by index (NAND)
//   badblock=0|1      whether MEMGETBADBLOCK is supported (default 1; the
//                     kernel answers it on NOR too, with 0 for every block)
//   fail=erase,write,read,unlock,badblock   requests that fail with EIO (fault tests)
// The file holds the flash bytes inverted, so that a sparse (all-zero) file is
// an erased (all-0xFF) chip; tools/boardtool dump decodes it. Erase and write
// requests also pass the board's fault plan (flashfault_sandbox.cpp).
#include "platform/board.h"
#include "platform/platform.h"
#include "platform/sandbox_impl.h"
#include "platform/text.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace
{

bool HasBadBlock(const SBX_MTD_S &dev, std::uint64_t start, std::uint64_t len)
{
    if (len == 0) {
        return false;
    }
    std::uint64_t first = start / dev.erasesize;
    std::uint64_t last = (start + len - 1) / dev.erasesize;
    for (std::uint32_t b : dev.bad) {
        if (b >= first && b <= last) {
            return true;
        }
    }
    return false;
}

void Invert(unsigned char *p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        p[i] = static_cast<unsigned char>(~p[i]);
    }
}

// The kernel's internal "operation not supported" (ENOTSUPP, not EOPNOTSUPP):
// what its raw NAND layer answers to lock and unlock requests.
constexpr int kKernelENOTSUPP = 524;

// Erased flash is a hole (or zeros) in the inverted backing file.
int EraseBytes(int fd, std::uint64_t start, std::uint64_t len)
{
    if (len == 0 || fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start),
                              static_cast<off_t>(len)) == 0) {
        return 0;
    }
    static const unsigned char zeros[8192] = {};
    for (std::uint64_t done = 0; done < len;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof zeros, len - done));
        if (pwrite(fd, zeros, n, static_cast<off_t>(start + done)) != static_cast<ssize_t>(n)) {
            errno = EIO;
            return -1;
        }
        done += n;
    }
    return 0;
}

int Unlock(const SBX_MTD_S &dev, const FLASH_ERASE_INFO_S *ei)
{
    // The CFI NOR drivers unlock whole erase blocks only.
    if (ei->start % dev.erasesize != 0 || ei->length % dev.erasesize != 0) {
        errno = EINVAL;
        return -1;
    }
    if (dev.fail.count("unlock") != 0) {
        errno = EIO;
        return -1;
    }
    char line[PLAT_PATH_MAX + 64];
    (void)TEXT_Format(line, "MEMUNLOCK %s %u %u", std::string(PLAT_BoardView(dev.path)).c_str(), ei->start, ei->length);
    PLAT_SandboxRecord(line);
    return 0;
}

// As the kernel's NAND layer: the blocks are erased in order and the request
// stops with EIO at the first bad block, the blocks before it already erased.
// A power cut in the middle of the request leaves its first half erased.
int Erase(int fd, const SBX_MTD_S &dev, const FLASH_ERASE_INFO_S *ei)
{
    std::uint64_t start = ei->start;
    std::uint64_t len = ei->length;
    if (start % dev.erasesize != 0 || len % dev.erasesize != 0) {
        errno = EINVAL;
        return -1;
    }
    SBX_FLASH_ACT_E act = SBX_FlashRequest("erase", dev.path, start, len);
    if (act == SBX_FLASH_ACT_E::CutBefore) {
        SBX_PowerCut();
    }
    if (act == SBX_FLASH_ACT_E::CutMid) {
        std::uint64_t blocks = len / dev.erasesize;
        (void)EraseBytes(fd, start, blocks / 2 * dev.erasesize);
        SBX_PowerCut();
    }
    if (act == SBX_FLASH_ACT_E::Fail || dev.fail.count("erase") != 0) {
        errno = EIO;
        return -1;
    }
    int rc = 0;
    std::uint64_t at = start;
    for (; at < start + len; at += dev.erasesize) {
        if (HasBadBlock(dev, at, dev.erasesize)) {
            break;
        }
    }
    if (EraseBytes(fd, start, at - start) != 0) {
        rc = -1;
    } else if (at < start + len) {
        errno = EIO;
        rc = -1;
    }
    if (act == SBX_FLASH_ACT_E::CutAfter) {
        SBX_PowerCut();
    }
    return rc;
}

int EraseOrUnlock(int fd, const SBX_MTD_S &dev, const FLASH_ERASE_INFO_S *ei, bool unlock)
{
    std::uint64_t start = ei->start;
    std::uint64_t len = ei->length;
    // As the kernel's MTD character device: requests that change the flash
    // need a descriptor opened for writing, and the range must lie inside it.
    if (!dev.writable) {
        errno = EPERM;
        return -1;
    }
    if (unlock && dev.type == PLAT_MTD_NANDFLASH) {
        errno = kKernelENOTSUPP;
        return -1;
    }
    if (start >= dev.size || len > dev.size - start) {
        errno = EINVAL;
        return -1;
    }
    return unlock ? Unlock(dev, ei) : Erase(fd, dev, ei);
}

// Flash semantics: a write can only clear bits. Stored bytes are inverted,
// so the new stored byte is old | ~data.
int Program(int fd, const unsigned char *src, std::size_t count, std::uint64_t upos)
{
    unsigned char chunk[65536];
    for (std::size_t done = 0; done < count;) {
        std::size_t n = std::min(sizeof chunk, count - done);
        ssize_t r = pread(fd, chunk, n, static_cast<off_t>(upos + done));
        if (r < 0) {
            return -1;
        }
        std::memset(chunk + r, 0, n - static_cast<std::size_t>(r));
        for (std::size_t i = 0; i < n; ++i) {
            chunk[i] = static_cast<unsigned char>(chunk[i] | static_cast<unsigned char>(~src[done + i]));
        }
        if (pwrite(fd, chunk, n, static_cast<off_t>(upos + done)) != static_cast<ssize_t>(n)) {
            errno = EIO;
            return -1;
        }
        done += n;
    }
    return 0;
}

} // namespace

namespace
{

std::uint8_t ParseType(const std::string &val, unsigned long num)
{
    if (val == "nand") {
        return PLAT_MTD_NANDFLASH;
    }
    if (val == "nor") {
        return PLAT_MTD_NORFLASH;
    }
    return static_cast<std::uint8_t>(num);
}

// One "key=value" line of the description; *pbBadblockSet when it names
// the bad block query.
void ParseInfoLine(const std::string &key, const std::string &val, SBX_MTD_S *dev, bool *pbBadblockSet)
{
    const unsigned long num = std::strtoul(val.c_str(), nullptr, 0);
    if (key == "type") {
        dev->type = ParseType(val, num);
    } else if (key == "size") {
        dev->size = static_cast<std::uint32_t>(num);
    } else if (key == "erasesize") {
        dev->erasesize = static_cast<std::uint32_t>(num);
    } else if (key == "writesize") {
        dev->writesize = static_cast<std::uint32_t>(num);
    } else if (key == "oobsize") {
        dev->oobsize = static_cast<std::uint32_t>(num);
    } else if (key == "badblock") {
        dev->badblockQuery = num != 0;
        *pbBadblockSet = true;
    } else if (key == "bad") {
        for (const std::string &b : SBX_Split(val, ',')) {
            if (!b.empty()) {
                dev->bad.insert(static_cast<std::uint32_t>(std::strtoul(b.c_str(), nullptr, 0)));
            }
        }
    } else if (key == "fail") {
        for (const std::string &f : SBX_Split(val, ',')) {
            if (!f.empty()) {
                dev->fail.insert(f);
            }
        }
    }
}

} // namespace

bool SBX_MtdParseInfo(const std::string &infoPath, SBX_MTD_S *dev)
{
    std::string text;
    if (!SBX_ReadWholeFile(infoPath, &text)) {
        return false;
    }
    dev->type = PLAT_MTD_NANDFLASH;
    bool badblockSet = false;
    for (std::string &line : SBX_Split(text, '\n')) {
        std::size_t eq = line.find('=');
        if (eq != std::string::npos) {
            ParseInfoLine(line.substr(0, eq), line.substr(eq + 1), dev, &badblockSet);
        }
    }
    if (!badblockSet) {
        dev->badblockQuery = true;
    }
    if (dev->erasesize == 0) {
        dev->erasesize = 1;
    }
    if (dev->writesize == 0) {
        dev->writesize = 1;
    }
    return true;
}

int SBX_MtdIoctl(int fd, const SBX_MTD_S &dev, unsigned long request, void *arg)
{
    switch (request) {
    case PLAT_MEMGETINFO: {
        auto *info = static_cast<MTD_INFO_S *>(arg);
        std::memset(info, 0, sizeof *info);
        info->type = dev.type;
        info->flags = dev.type == PLAT_MTD_NANDFLASH ? MTD_CAP_NANDFLASH : MTD_CAP_NORFLASH;
        info->size = dev.size;
        info->erasesize = dev.erasesize;
        info->writesize = dev.writesize;
        info->oobsize = dev.type == PLAT_MTD_NANDFLASH ? dev.oobsize : 0;
        return 0;
    }
    case PLAT_MEMERASE:
        return EraseOrUnlock(fd, dev, static_cast<const FLASH_ERASE_INFO_S *>(arg), false);
    case PLAT_MEMUNLOCK:
        return EraseOrUnlock(fd, dev, static_cast<const FLASH_ERASE_INFO_S *>(arg), true);
    case PLAT_MEMGETBADBLOCK: {
        if (!dev.badblockQuery) {
            errno = EOPNOTSUPP;
            return -1;
        }
        if (dev.fail.count("badblock") != 0) {
            errno = EIO;
            return -1;
        }
        auto ofs = *static_cast<const loff_t *>(arg);
        if (ofs < 0 || static_cast<std::uint64_t>(ofs) >= dev.size) {
            errno = EINVAL;
            return -1;
        }
        return dev.bad.count(static_cast<std::uint32_t>(static_cast<std::uint64_t>(ofs) / dev.erasesize)) != 0 ? 1 : 0;
    }
    default:
        errno = ENOTTY;
        return -1;
    }
}

ssize_t SBX_MtdRead(int fd, const SBX_MTD_S &dev, void *buf, std::size_t count)
{
    if (dev.fail.count("read") != 0) {
        errno = EIO;
        return -1;
    }
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos < 0) {
        return -1;
    }
    if (static_cast<std::uint64_t>(pos) >= dev.size) {
        return 0;
    }
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, dev.size - static_cast<std::uint64_t>(pos)));
    ssize_t n = read(fd, buf, count);
    if (n > 0) {
        Invert(static_cast<unsigned char *>(buf), static_cast<std::size_t>(n));
    }
    // A sparse file may end before the device does: erased bytes read as 0xFF.
    if (n >= 0 && static_cast<std::size_t>(n) < count) {
        std::memset(static_cast<unsigned char *>(buf) + n, 0xFF, count - static_cast<std::size_t>(n));
        lseek(fd, pos + static_cast<off_t>(count), SEEK_SET);
        n = static_cast<ssize_t>(count);
    }
    return n;
}

ssize_t SBX_MtdWrite(int fd, const SBX_MTD_S &dev, const void *buf, std::size_t count)
{
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos < 0) {
        return -1;
    }
    auto upos = static_cast<std::uint64_t>(pos);
    if (count == 0) {
        return 0;
    }
    if (upos >= dev.size) {
        errno = ENOSPC;
        return -1;
    }
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, dev.size - upos));
    if (dev.type == PLAT_MTD_NANDFLASH && (upos % dev.writesize != 0 || count % dev.writesize != 0)) {
        errno = EINVAL;
        return -1;
    }
    SBX_FLASH_ACT_E act = SBX_FlashRequest("write", dev.path, upos, count);
    const auto *src = static_cast<const unsigned char *>(buf);
    if (act == SBX_FLASH_ACT_E::CutBefore) {
        SBX_PowerCut();
    }
    if (act == SBX_FLASH_ACT_E::CutMid) {
        // Pages go to the chip in order: the first half of them made it.
        std::size_t pages = count / dev.writesize;
        (void)Program(fd, src, pages / 2 * dev.writesize, upos);
        SBX_PowerCut();
    }
    if (act == SBX_FLASH_ACT_E::Fail || dev.fail.count("write") != 0 || HasBadBlock(dev, upos, count)) {
        errno = EIO;
        return -1;
    }
    if (Program(fd, src, count, upos) != 0) {
        return -1;
    }
    lseek(fd, pos + static_cast<off_t>(count), SEEK_SET);
    if (act == SBX_FLASH_ACT_E::CutAfter) {
        SBX_PowerCut();
    }
    return static_cast<ssize_t>(count);
}

off_t SBX_MtdLseek(int fd, const SBX_MTD_S &dev, off_t offset, int whence)
{
    // As the kernel's MTD character device: the position stays within
    // 0..size, measured against the device size (not the backing file's).
    off_t base = 0;
    if (whence == SEEK_CUR) {
        base = lseek(fd, 0, SEEK_CUR);
        if (base < 0) {
            return -1;
        }
    } else if (whence == SEEK_END) {
        base = static_cast<off_t>(dev.size);
    } else if (whence != SEEK_SET) {
        errno = EINVAL;
        return -1;
    }
    off_t pos = base + offset;
    if (pos < 0 || pos > static_cast<off_t>(dev.size)) {
        errno = EINVAL;
        return -1;
    }
    return lseek(fd, pos, SEEK_SET);
}
