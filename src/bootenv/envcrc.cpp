#define LOG_MODULE "update_nvram"
#include "bootenv/envcrc.h"

#include "core/log.h"
#include "package/package.h"
#include "package/valid.h"
#include "package/version.h"
#include "platform/board.h"
#include "platform/platform.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

constexpr std::uint32_t kEnvBufLen = BOOTENV_SIZE_LARGE; // the larger of the two sizes
constexpr std::uint32_t kCrcLen = 4;
// A copy's first write unit, holding its CRC, when the device does not say.
constexpr std::uint32_t kDefaultHead = 2048;

using BUF_PTR = PLAT_MALLOC<unsigned char>;

// FromOther: an empty copy gets the other's variables; Repair: so does a
// copy that is neither valid nor empty (nothing of it is kept).
enum class Plan { Keep, Leave, FromOwn, FromOther, Repair };

// One environment copy: its device, what was read from it and what it holds.
struct ENV_COPY_S {
    const char *pszTag = ""; // "Env" or "BakEnv", as in the messages
    PLAT_FD fd;
    unsigned char *pBuf = nullptr;
    std::uint32_t ulRead = 0;
    std::uint32_t ulHead = kDefaultHead;
    BOOTENV_CHECK_S stCheck{};
    bool bDual = false; // its variables can carry one CRC for both sizes
    Plan ePlan = Plan::Keep;
    bool Valid() const { return stCheck.bValidSmall || stCheck.bValidLarge; }
    // The size its CRC covers (the smaller when both), 0 when invalid.
    std::uint32_t ValidSize() const
    {
        return stCheck.bValidSmall ? BOOTENV_SIZE_SMALL : stCheck.bValidLarge ? BOOTENV_SIZE_LARGE : 0;
    }
};

std::uint32_t StoredCrc(const unsigned char *p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void StoreWord(unsigned char *p, std::uint32_t word)
{
    for (std::uint32_t i = 0; i < kCrcLen; ++i) {
        p[i] = static_cast<unsigned char>(word >> (8 * i));
    }
}

void StoreCrc(unsigned char *pBuf, std::uint32_t size)
{
    StoreWord(pBuf, UPDATE_Crc32(0, pBuf + kCrcLen, size - kCrcLen));
}

// Whether a copy can carry one CRC for both sizes: all 512 KiB are there and
// its variables end (two NULs) inside the small data area, so that the last
// 4 bytes of the large one are padding.
bool DualPossible(const ENV_COPY_S &stCopy)
{
    return stCopy.ulRead >= BOOTENV_SIZE_LARGE && stCopy.stCheck.ulVarsEnd != 0 &&
           stCopy.stCheck.ulVarsEnd <= BOOTENV_SIZE_SMALL;
}

// Stores the small size's CRC and chooses the last 4 bytes of the large data
// area so that the large size's CRC is the same: both boot loaders, the one
// installed and the one being written, accept the copy.
void StoreDualCrc(unsigned char *pBuf)
{
    constexpr std::uint32_t kPoly = 0xEDB88320U; // reflected CRC-32
    const std::uint32_t small = UPDATE_Crc32(0, pBuf + kCrcLen, BOOTENV_SIZE_SMALL - kCrcLen);
    const std::uint32_t upTo =
        UPDATE_Crc32(small, pBuf + BOOTENV_SIZE_SMALL, BOOTENV_SIZE_LARGE - BOOTENV_SIZE_SMALL - kCrcLen);
    // Four bytes w move the register r to F(r ^ w), F being 32 shift steps
    // without input; undo them from the register that gives `small`.
    std::uint32_t reg = ~small;
    for (int i = 0; i < 32; ++i) {
        reg = (reg & 0x80000000U) != 0 ? ((reg ^ kPoly) << 1) | 1U : reg << 1;
    }
    StoreWord(pBuf + BOOTENV_SIZE_LARGE - kCrcLen, reg ^ ~upTo);
    StoreWord(pBuf, small);
}

// Reads up to kEnvBufLen bytes from offset 0; false on a read error.
bool ReadCopy(ENV_COPY_S *pstCopy)
{
    if (PLAT_Lseek(pstCopy->fd.get(), 0, SEEK_SET) != 0) {
        return false;
    }
    ssize_t n = PLAT_ReadAll(pstCopy->fd.get(), pstCopy->pBuf, kEnvBufLen);
    if (n < 0) {
        return false;
    }
    pstCopy->ulRead = static_cast<std::uint32_t>(n);
    return true;
}

// The device's write unit, so that the head is written in one request.
std::uint32_t HeadLen(int fd, std::uint32_t size)
{
    MTD_INFO_S stInfo{};
    if (PLAT_Ioctl(fd, PLAT_MEMGETINFO, &stInfo) != 0 || stInfo.writesize == 0) {
        return kDefaultHead;
    }
    std::uint32_t head = std::max<std::uint32_t>(stInfo.writesize, kCrcLen);
    return head < size && size % head == 0 ? head : kDefaultHead;
}

// 0, or -1 after its message.
int WriteRange(int fd, const unsigned char *pBuf, std::uint32_t from, std::uint32_t to)
{
    if (PLAT_Lseek(fd, from, SEEK_SET) != static_cast<off_t>(from)) {
        LOGP("Failed to opt file postion");
        return -1;
    }
    if (PLAT_WriteAll(fd, pBuf + from, to - from) != 0) {
        LOGP("Failed to wirte bakenv");
        return -1;
    }
    return 0;
}

// Erases the copy and writes pData (size bytes, its CRC already stored) into
// it: everything after the head first, the head last, so that a copy cut
// short still reads as empty; then reads it back and compares.
int RewriteCopy(ENV_COPY_S *pstCopy, const unsigned char *pData, std::uint32_t size, FLASH_ERASE_INFO_S *pstErase)
{
    pstErase->start = 0;
    pstErase->length = size;
    int lRet = PLAT_Ioctl(pstCopy->fd.get(), PLAT_MEMERASE, pstErase);
    if (lRet != 0) {
        LOGP("%s Failed to erase flash stFhEraseInfo (0x%x, 0x%x), lRet=%d\n", pstCopy->pszTag, pstErase->start,
             pstErase->length, lRet);
        return -1;
    }
    if (WriteRange(pstCopy->fd.get(), pData, pstCopy->ulHead, size) != 0 ||
        WriteRange(pstCopy->fd.get(), pData, 0, pstCopy->ulHead) != 0) {
        return -1;
    }
    // The copy's own buffer is free now: it holds the read-back.
    if (!ReadCopy(pstCopy) || pstCopy->ulRead < size || std::memcmp(pstCopy->pBuf, pData, size) != 0) {
        LOGP("%s Failed to verify flash", pstCopy->pszTag);
        return -1;
    }
    return 0;
}

// The bytes of a copy written from src's variables: one CRC for both sizes
// where those variables allow it and both devices hold 512 KiB; else the
// release's size only.
std::uint32_t WriteLen(const ENV_COPY_S &src, const ENV_COPY_S &dst, std::uint32_t size)
{
    return src.bDual && dst.ulRead >= BOOTENV_SIZE_LARGE ? BOOTENV_SIZE_LARGE : size;
}

// Whether a copy that is neither valid nor empty may be written from src, as
// the boot loader's save writes its inactive copy: src is valid, was read
// whole, and its variables end inside its own size and inside the size the
// written copy gets, so that the written copy holds all of them.
bool RepairSource(const ENV_COPY_S &src, const ENV_COPY_S &dst, std::uint32_t size)
{
    const std::uint32_t own = src.ValidSize();
    const std::size_t end = src.stCheck.ulVarsEnd;
    return own != 0 && src.ulRead >= own && end != 0 && end <= std::min(own, WriteLen(src, dst, size));
}

// What happens to copy c (other is the other copy): a copy is right when it
// is valid under both sizes, or under the release's size when it cannot
// carry one CRC for both.
Plan JudgeCopy(const ENV_COPY_S &c, const ENV_COPY_S &other, std::uint32_t size)
{
    const bool bAtSize = size == BOOTENV_SIZE_SMALL ? c.stCheck.bValidSmall : c.stCheck.bValidLarge;
    const bool bBoth = c.stCheck.bValidSmall && c.stCheck.bValidLarge;
    if (bBoth || (bAtSize && !c.bDual)) {
        return Plan::Keep;
    }
    if (c.Valid()) {
        return Plan::FromOwn;
    }
    if (c.stCheck.bEmpty && other.Valid()) {
        return Plan::FromOther;
    }
    if (!c.stCheck.bEmpty && RepairSource(other, c, size)) {
        return Plan::Repair;
    }
    if (!c.stCheck.bEmpty) {
        LOGP("%s CRC matches neither 0x%x nor 0x%x bytes: left as it is", c.pszTag, BOOTENV_SIZE_SMALL,
             BOOTENV_SIZE_LARGE);
    }
    return Plan::Leave;
}

// The only valid copy is never erased before the other one is written from
// it: one already right for the release stays as it is; one that is not
// stops the run (false after the message).
bool KeepOnlyValidCopy(ENV_COPY_S &c, const ENV_COPY_S &other, std::uint32_t size)
{
    if (c.ePlan != Plan::FromOwn || other.Valid() || other.ePlan == Plan::FromOther || other.ePlan == Plan::Repair) {
        return true;
    }
    if (size == BOOTENV_SIZE_SMALL ? c.stCheck.bValidSmall : c.stCheck.bValidLarge) {
        c.ePlan = Plan::Keep;
        return true;
    }
    LOGP("%s is the only valid environment copy: not erased", c.pszTag);
    return false;
}

// Decides what happens to each copy; false (after its message) when nothing
// may be written.
bool PlanCopies(ENV_COPY_S &stMain, ENV_COPY_S &stBak, std::uint32_t size)
{
    stMain.ePlan = JudgeCopy(stMain, stBak, size);
    stBak.ePlan = JudgeCopy(stBak, stMain, size);
    if (!stMain.Valid() && !stBak.Valid()) {
        LOGP("no valid environment copy: nothing written, the boot loader keeps its defaults");
        return false;
    }
    return KeepOnlyValidCopy(stMain, stBak, size) && KeepOnlyValidCopy(stBak, stMain, size);
}

} // namespace

std::uint32_t BOOTENV_EnvSize(const char *pszPubVersion)
{
    return VER_HasSmallEnv(pszPubVersion) ? BOOTENV_SIZE_SMALL : BOOTENV_SIZE_LARGE;
}

BOOTENV_CHECK_S BOOTENV_CheckCopy(const unsigned char *pCopy, std::size_t ulLen, std::size_t ulHeadLen)
{
    BOOTENV_CHECK_S st{};
    if (ulLen >= BOOTENV_SIZE_SMALL) {
        // The large size's CRC goes on from the small one's.
        const std::uint32_t small = UPDATE_Crc32(0, pCopy + kCrcLen, BOOTENV_SIZE_SMALL - kCrcLen);
        st.bValidSmall = StoredCrc(pCopy) == small;
        st.bValidLarge = ulLen >= BOOTENV_SIZE_LARGE &&
                         StoredCrc(pCopy) ==
                             UPDATE_Crc32(small, pCopy + BOOTENV_SIZE_SMALL, BOOTENV_SIZE_LARGE - BOOTENV_SIZE_SMALL);
    }
    for (std::size_t i = kCrcLen; i + 1 < ulLen; ++i) {
        if (pCopy[i] == 0 && pCopy[i + 1] == 0) {
            st.ulVarsEnd = i + 2;
            break;
        }
    }
    std::size_t head = std::min(ulHeadLen, ulLen);
    st.bEmpty = !st.bValidSmall && !st.bValidLarge && head >= kCrcLen &&
                std::all_of(pCopy, pCopy + head, [](unsigned char b) { return b == 0xFF; });
    return st;
}

namespace
{

BUF_PTR AllocEnv(const char *pszWhat)
{
    BUF_PTR p(static_cast<unsigned char *>(std::malloc(kEnvBufLen)));
    if (!p) {
        LOGP("malloc %s failed.", pszWhat);
        return p;
    }
    std::memset(p.get(), 0, kEnvBufLen);
    return p;
}

bool OpenCopy(ENV_COPY_S *c, const char *pszDev)
{
    c->fd.reset(PLAT_Open(PLAT_Path(pszDev).sz, O_RDWR | O_SYNC));
    if (!c->fd.valid()) {
        LOGP("Failed to open %s", pszDev);
        return false;
    }
    return true;
}

// Both copies are read whole and judged before anything is erased: a short
// read would otherwise be written back as a truncated environment.
bool ReadCopies(ENV_COPY_S &stMain, ENV_COPY_S &stBak, std::uint32_t size)
{
    for (ENV_COPY_S *c : {&stMain, &stBak}) {
        if (!ReadCopy(c) || c->ulRead < size) {
            LOGP("%s Failed to read flash", c->pszTag);
            return false;
        }
        c->ulHead = HeadLen(c->fd.get(), size);
        c->stCheck = BOOTENV_CheckCopy(c->pBuf, c->ulRead, c->ulHead);
        c->bDual = DualPossible(*c);
    }
    return true;
}

// Writes copy c from src (itself or the other copy) into pNew and onto the
// flash: 0 or -1.
int WriteCopy(ENV_COPY_S *c, const ENV_COPY_S &src, std::uint32_t size, unsigned char *pNew,
              FLASH_ERASE_INFO_S *pstErase)
{
    const bool bDual = src.bDual && c->ulRead >= BOOTENV_SIZE_LARGE;
    const std::uint32_t len = WriteLen(src, *c, size);
    std::memcpy(pNew, src.pBuf, len);
    if (bDual) {
        StoreDualCrc(pNew);
    } else {
        StoreCrc(pNew, size);
    }
    if (RewriteCopy(c, pNew, len, pstErase) != 0) {
        return -1;
    }
    c->stCheck = BOOTENV_CheckCopy(pNew, len, c->ulHead);
    if (c->ePlan == Plan::Repair) {
        LOGP("%s CRC matched neither 0x%x nor 0x%x bytes: written from %s", c->pszTag, BOOTENV_SIZE_SMALL,
             BOOTENV_SIZE_LARGE, src.pszTag);
    } else if (c->ePlan == Plan::FromOther) {
        LOGP("%s written from %s", c->pszTag, src.pszTag);
    }
    return 0;
}

// The new image of each copy, its CRC over the release's size: its own
// variables, or those of the valid copy for an empty one. A copy written
// from the other (empty, or neither valid nor empty: it holds nothing to
// lose) comes first, and reads back valid before the valid one may be
// erased; then the copies valid under the other size, main before backup:
// while one is erased and written the other is valid.
int WriteCopies(ENV_COPY_S &stMain, ENV_COPY_S &stBak, std::uint32_t size, FLASH_ERASE_INFO_S *pstErase)
{
    BUF_PTR pNew = AllocEnv("environment");
    if (!pNew) {
        return -1;
    }
    auto fromOther = [](const ENV_COPY_S *c) { return c->ePlan == Plan::FromOther || c->ePlan == Plan::Repair; };
    ENV_COPY_S *order[2] = {&stMain, &stBak};
    if (fromOther(&stBak)) {
        std::swap(order[0], order[1]);
    }
    for (ENV_COPY_S *c : order) {
        if (c->ePlan != Plan::FromOwn && !fromOther(c)) {
            continue;
        }
        const ENV_COPY_S &src = fromOther(c) ? (c == &stMain ? stBak : stMain) : *c;
        if (WriteCopy(c, src, size, pNew.get(), pstErase) != 0) {
            return -1;
        }
    }
    return 0;
}

} // namespace

int UPDATE_UpdateEnvCrc()
{
    const std::uint32_t size = BOOTENV_EnvSize(g_szImgPubVersion);
    BUF_PTR pMain = AllocEnv("environment");
    if (!pMain) {
        return -1;
    }
    BUF_PTR pBak = AllocEnv("environment_bak");
    if (!pBak) {
        return -1;
    }
    PLAT_MALLOC<FLASH_ERASE_INFO_S> pstErase(
        static_cast<FLASH_ERASE_INFO_S *>(std::malloc(sizeof(FLASH_ERASE_INFO_S))));
    if (!pstErase) {
        LOGP("malloc FLASH_ERASE_INFO_S failed.");
        return -1;
    }
    std::memset(pstErase.get(), 0, sizeof(FLASH_ERASE_INFO_S));

    ENV_COPY_S stMain;
    ENV_COPY_S stBak;
    stMain.pszTag = "Env";
    stMain.pBuf = pMain.get();
    stBak.pszTag = "BakEnv";
    stBak.pBuf = pBak.get();
    if (!OpenCopy(&stMain, "/dev/mtd2") || !OpenCopy(&stBak, "/dev/mtd7") || !ReadCopies(stMain, stBak, size)) {
        return -1;
    }
    if (!PlanCopies(stMain, stBak, size)) {
        return stMain.Valid() || stBak.Valid() ? -1 : 0;
    }
    return WriteCopies(stMain, stBak, size, pstErase.get());
}
