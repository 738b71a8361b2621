#define LOG_MODULE "update_comm"
#include "package/package.h"
#include "core/log.h"
#include "package/crc.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace
{

// The standard CRC-32 (reflected 0xEDB88320).
constexpr std::array<std::uint32_t, 256> MakeReflectedTable()
{
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i;
        for (int b = 0; b < 8; ++b) {
            r = (r & 1u) != 0 ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        }
        t[i] = r;
    }
    return t;
}

constexpr std::array<std::uint32_t, 256> kCrc32Table = MakeReflectedTable();

inline std::uint32_t Crc32Step(std::uint32_t crc, std::uint8_t b)
{
    return (crc >> 8) ^ kCrc32Table[(crc ^ b) & 0xFF];
}

std::uint32_t FromLe(std::uint32_t v)
{
    if constexpr (std::endian::native == std::endian::big) {
        return __builtin_bswap32(v);
    }
    return v;
}

constexpr PACKAGE_FILE_S kEmptySlot{};

// The checked package: set and read by the thread that runs the update (the
// worker, or run control on the hand-over path), one at a time.
struct CHECKED_S {
    char szPath[PLAT_PATH_MAX];
    int fd;
    bool bCrcKnown;
    std::uint32_t ulCrc;
};
CHECKED_S g_stChecked{{}, -1, false, 0};

bool IsChecked(const char *pszBinFile)
{
    return g_stChecked.fd >= 0 && std::strcmp(pszBinFile, g_stChecked.szPath) == 0;
}

} // namespace

void UPDATE_SetCheckedPackage(const char *pszPath, int fd, bool bCrcKnown, std::uint32_t ulCrc)
{
    g_stChecked.fd = -1;
    if (std::strlen(pszPath) >= sizeof g_stChecked.szPath) {
        return; // never set: the name is then read as a name, which fails for a cut one
    }
    std::memcpy(g_stChecked.szPath, pszPath, std::strlen(pszPath) + 1);
    g_stChecked.bCrcKnown = bCrcKnown;
    g_stChecked.ulCrc = ulCrc;
    g_stChecked.fd = fd;
}

void UPDATE_ClearCheckedPackage()
{
    g_stChecked = CHECKED_S{{}, -1, false, 0};
}

int UPDATE_OpenPackage(const char *pszBinFile)
{
    if (!IsChecked(pszBinFile)) {
        return PLAT_Open(pszBinFile, O_RDONLY);
    }
    PLAT_FD fd(fcntl(g_stChecked.fd, F_DUPFD_CLOEXEC, 0));
    if (!fd.valid() || PLAT_Lseek(fd.get(), 0, SEEK_SET) < 0) {
        return -1;
    }
    return fd.release();
}

PACKAGE_FILE_S *UPDATE_GetFileStruct(const char *pszBinFile, std::uint32_t *pulCount)
{
    PLAT_FD fd(UPDATE_OpenPackage(pszBinFile));
    if (!fd.valid()) {
        LOGP("Get patifition failed. BinFile:%s", pszBinFile);
        return nullptr;
    }
    if (PLAT_Lseek(fd.get(), static_cast<off_t>(PACKAGE_COUNT_OFFSET), SEEK_SET) < 0) {
        LOGP("lseek image file failed. BinFile:%s", pszBinFile);
        return nullptr;
    }
    std::uint32_t ulRaw = 0;
    bool bRead = PLAT_ReadAll(fd.get(), &ulRaw, sizeof ulRaw) == static_cast<ssize_t>(sizeof ulRaw);
    std::uint32_t ulCount = FromLe(ulRaw);
    if (!bRead || ulCount == 0) {
        LOGP("Read image file failed. BinFile:%s", pszBinFile);
        return nullptr;
    }
    // A table that reaches past what the package's 31-bit offsets address
    // cannot be held by any package.
    if (ulCount > PACKAGE_MAX_COUNT) {
        LOGP("sub image count %lu is wrong. BinFile:%s", static_cast<unsigned long>(ulCount), pszBinFile);
        return nullptr;
    }
    LOGP("sub image count %lu", static_cast<unsigned long>(ulCount));
    // The table ends with the header area: an entry past it would be read
    // from the payload, so those slots stay empty whatever the count says.
    if (ulCount > PACKAGE_HEADER_ENTRIES) {
        ulCount = PACKAGE_HEADER_ENTRIES;
    }
    std::unique_ptr<PACKAGE_FILE_S[]> table(new (std::nothrow) PACKAGE_FILE_S[ulCount]());
    if (!table) {
        LOGP("malloc pstFileStruct failed.");
        return nullptr;
    }
    // A package that ends inside its table leaves the missing entries zero.
    if (PLAT_ReadAll(fd.get(), table.get(), std::size_t{ulCount} * sizeof(PACKAGE_FILE_S)) < 0) {
        LOGP("Read image file failed.");
        return nullptr;
    }
    if constexpr (std::endian::native == std::endian::big) {
        for (std::uint32_t i = 0; i < ulCount; ++i) {
            table[i].FileLength = FromLe(table[i].FileLength);
            table[i].FileOffset = FromLe(table[i].FileOffset);
            table[i].FlashOffset = FromLe(table[i].FlashOffset);
            table[i].ulReserved = FromLe(table[i].ulReserved);
        }
    }
    if (pulCount != nullptr) {
        *pulCount = ulCount;
    }
    return table.release();
}

void UPDATE_FreeFileStruct(PACKAGE_FILE_S *pstTable)
{
    delete[] pstTable;
}

const PACKAGE_FILE_S *UPDATE_GetSlot(const PACKAGE_FILE_S *pstTable, std::uint32_t ulCount, std::uint32_t ulSlot)
{
    if (pstTable == nullptr || ulSlot >= ulCount) {
        return &kEmptySlot;
    }
    return &pstTable[ulSlot];
}

namespace
{

// UPDATE_ScanCrc: 0, -1 when the seek failed, -2 when a read did.
int ScanCrc(int fd, std::uint32_t *puCrc)
{
    if (PLAT_Lseek(fd, static_cast<off_t>(PACKAGE_HEADER_AREA), SEEK_SET) < 0) {
        return -1;
    }
    std::uint32_t crc = 0xFFFFFFFFu;
    auto fold = [](void *pCtx, const unsigned char *pData, std::size_t len) {
        auto *pCrc = static_cast<std::uint32_t *>(pCtx);
        *pCrc = UPDATE_Crc32Mpeg2(*pCrc, pData, len);
        return 0;
    };
    if (PLAT_ScanFile(fd, PACKAGE_HEADER_AREA, UINT64_MAX, fold, &crc) != 0) {
        return -2;
    }
    *puCrc = crc;
    return 0;
}

} // namespace

int UPDATE_ScanCrc(int fd, std::uint32_t *puCrc)
{
    return ScanCrc(fd, puCrc) == 0 ? 0 : -1;
}

int UPDATE_CountCrc(int fd, std::uint32_t *puCrc)
{
    const int rc = ScanCrc(fd, puCrc);
    if (rc == -1) {
        PRINT("lseek packet file failed!");
    } else if (rc == -2) {
        PRINT("read head file failed!");
    }
    return rc == 0 ? 0 : -1;
}

int UPDATE_CheckCrc(std::uint32_t ulExpected, const char *pszBinFile)
{
    std::uint32_t crc = 0;
    int ret = 0;
    if (IsChecked(pszBinFile) && g_stChecked.bCrcKnown) {
        crc = g_stChecked.ulCrc;
    } else {
        PLAT_FD fd(UPDATE_OpenPackage(pszBinFile));
        if (!fd.valid()) {
            LOGT("open file %s failed!", pszBinFile);
            return -1;
        }
        ret = UPDATE_CountCrc(fd.get(), &crc);
    }
    if (ret != 0) {
        LOGT("Count crc failed!");
        return -1;
    }
    LOGT("Read head crc: %u, count file crc: %u.", ulExpected, crc);
    return crc == ulExpected ? 0 : -1;
}

std::uint32_t UPDATE_Crc32Mpeg2(std::uint32_t crc, const void *data, std::size_t len)
{
    return CRC_Mpeg2Engine()(crc, data, len);
}

std::uint32_t UPDATE_Crc32(std::uint32_t crc, const void *data, std::size_t len)
{
    const auto *p = static_cast<const std::uint8_t *>(data);
    crc = ~crc;
    // Bytes up to a 4-byte boundary, then whole words (their bytes in memory
    // order, so the result is the same on either byte order), then the rest.
    while (len > 0 && (reinterpret_cast<std::uintptr_t>(p) & 3u) != 0) {
        crc = Crc32Step(crc, *p++);
        --len;
    }
    while (len >= 4) {
        crc = Crc32Step(crc, p[0]);
        crc = Crc32Step(crc, p[1]);
        crc = Crc32Step(crc, p[2]);
        crc = Crc32Step(crc, p[3]);
        p += 4;
        len -= 4;
    }
    while (len-- > 0) {
        crc = Crc32Step(crc, *p++);
    }
    return ~crc;
}
