#define LOG_MODULE "update_comm"
#include "package/extract.h"
#include "core/log.h"
#include "core/paths.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

namespace
{

constexpr std::uint32_t kTmpfsMagic = 0x01021994u;
constexpr std::uint32_t kRamfsMagic = 0x858458F6u;

// One piece of an extraction into fd.
struct UNPACK_S {
    int fd;
    bool bWriteFailed;
};

int WritePiece(void *pCtx, const unsigned char *pData, std::size_t len)
{
    auto *pstCopy = static_cast<UNPACK_S *>(pCtx);
    if (PLAT_WriteAll(pstCopy->fd, pData, len) != 0) {
        pstCopy->bWriteFailed = true;
        return -1;
    }
    return 0;
}

// The package opened at ulOffset; an invalid descriptor after the message.
PLAT_FD OpenAt(const char *pszBinFile, std::uint32_t ulOffset)
{
    PLAT_FD in(UPDATE_OpenPackage(pszBinFile));
    if (!in.valid()) {
        LOGP("Get Binfile: %s failed", pszBinFile);
        return in;
    }
    // Table offsets are signed 32-bit file offsets: one of 2^31 or more is
    // negative, which the seek refuses, rather than an empty extraction
    // from far past the end of the package.
    if (PLAT_Lseek(in.get(), static_cast<off_t>(static_cast<std::int32_t>(ulOffset)), SEEK_SET) < 0) {
        LOGP("lseek image file failed. BinFile:%s", pszBinFile);
        in.reset();
    }
    return in;
}

// Copies the entry's bytes from in into out. 0, or -1 after the message.
int CopyEntry(const PLAT_FD &in, std::uint32_t ulOffset, std::uint32_t ulLength, int out)
{
    // The end of the package ends the copy: an entry reaching past it yields
    // what the package holds.
    UNPACK_S stCopy{out, false};
    if (PLAT_ScanFile(in.get(), ulOffset, ulLength, WritePiece, &stCopy) != 0) {
        if (stCopy.bWriteFailed) {
            LOGP("write new file fail");
        } else {
            LOGP("read bin file fail");
        }
        return -1;
    }
    return 0;
}

} // namespace

int UPDATE_UnpackFile(const char *pszBinFile, std::uint32_t ulOffset, std::uint32_t ulLength, const char *pszDest)
{
    PLAT_FD in = OpenAt(pszBinFile, ulOffset);
    if (!in.valid()) {
        return -1;
    }
    // Made anew: a file or link that someone placed at the name is never
    // written through.
    PLAT_FD out(PLAT_CreateFresh(pszDest, PLAT_DATA_MODE));
    if (!out.valid()) {
        LOGP("open pszUnpackFileName file:%s. fail", pszDest);
        return -1;
    }
    if (CopyEntry(in, ulOffset, ulLength, out.get()) != 0) {
        return -1;
    }
    // A close that fails may have lost written data (full or remote file
    // system): the copy is then not a success.
    if (PLAT_Close(out.release()) != 0) {
        LOGP("write new file fail");
        return -1;
    }
    return 0;
}

namespace
{

// UPDATE_CheckEntryRange when bWhole, else UPDATE_CheckEntryStart.
int CheckEntry(const PACKAGE_FILE_S *pstEntry, const char *pszBinFile, bool bWhole)
{
    struct stat st {
    };
    PLAT_FD fd(pstEntry != nullptr ? UPDATE_OpenPackage(pszBinFile) : -1);
    if (!fd.valid() || PLAT_Fstat(fd.get(), &st) != 0) {
        LOGP("Get Binfile: %s failed", pszBinFile);
        return -1;
    }
    if (!bWhole && pstEntry->FileLength == 0) {
        return 0; // nothing of it is read
    }
    const int nameLen = static_cast<int>(TEXT_FieldLen(pstEntry->FileName, sizeof pstEntry->FileName));
    const auto ulOffset = static_cast<unsigned long>(pstEntry->FileOffset);
    const auto ulLength = static_cast<unsigned long>(pstEntry->FileLength);
    // The header area is covered by no CRC: no image comes from there.
    if (pstEntry->FileLength != 0 && pstEntry->FileOffset < PACKAGE_HEADER_AREA) {
        LOGP("image %.*s (offset %lu, length %lu) lies in the header of the package %s (its first %lu bytes)\n",
             nameLen, pstEntry->FileName, ulOffset, ulLength, pszBinFile,
             static_cast<unsigned long>(PACKAGE_HEADER_AREA));
        return -1;
    }
    // Offsets and lengths are signed 32-bit values: 2^31 and above are not
    // supported, however large the file.
    const auto ulSize = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t ulEnd = std::uint64_t{pstEntry->FileOffset} + pstEntry->FileLength;
    const bool bInside = bWhole ? pstEntry->FileLength <= static_cast<std::uint32_t>(INT32_MAX) && ulEnd <= ulSize
                                : pstEntry->FileOffset < ulSize;
    if (pstEntry->FileOffset > static_cast<std::uint32_t>(INT32_MAX) || !bInside) {
        LOGP("image %.*s (offset %lu, length %lu) lies outside the package %s (%lld bytes)\n", nameLen,
             pstEntry->FileName, ulOffset, ulLength, pszBinFile, static_cast<long long>(st.st_size));
        return -1;
    }
    return 0;
}

} // namespace

int UPDATE_CheckEntryRange(const PACKAGE_FILE_S *pstEntry, const char *pszBinFile)
{
    return CheckEntry(pstEntry, pszBinFile, true);
}

int UPDATE_CheckEntryStart(const PACKAGE_FILE_S *pstEntry, const char *pszBinFile)
{
    return CheckEntry(pstEntry, pszBinFile, false);
}

int UPDATE_ReplaceUpdate(const PACKAGE_FILE_S *pstEntry, const char *pszBinFile)
{
    LOGT("replace update ......");
    if (pstEntry == nullptr) {
        return -1;
    }
    // FileName need not be terminated inside its field.
    int nameLen = static_cast<int>(TEXT_FieldLen(pstEntry->FileName, sizeof pstEntry->FileName));
    LOGT("read FileName:%.*s, FileLength:%d, FileOffset: %d, pszBinFile: %s", nameLen, pstEntry->FileName,
         static_cast<int>(pstEntry->FileLength), static_cast<int>(pstEntry->FileOffset), pszBinFile);
    PLAT_PATH_S dest = PLAT_Path(UPDATE_TOOL_PATH);
    // The tool is run next: a cut, empty or unreadable copy must never be.
    if (pstEntry->FileLength == 0 || UPDATE_CheckEntryRange(pstEntry, pszBinFile) != 0) {
        LOGT("unpack update to %s failed.", dest.sz);
        return -1;
    }
    // Cut out into a new file of this run's own that takes the name only
    // when whole: nothing placed at the name is written through or run, and
    // no one sees a partial tool there.
    PLAT_FD in = OpenAt(pszBinFile, pstEntry->FileOffset);
    PLAT_NEW_FILE out;
    int ret = in.valid() ? 0 : -1;
    if (ret == 0 && out.create(dest.sz, PLAT_TOOL_MODE) != 0) {
        LOGP("open pszUnpackFileName file:%s. fail", dest.sz);
        ret = -1;
    }
    if (ret == 0) {
        ret = CopyEntry(in, pstEntry->FileOffset, pstEntry->FileLength, out.fd());
    }
    struct stat st {
    };
    if (ret == 0 && (fstat(out.fd(), &st) != 0 || st.st_size != static_cast<off_t>(pstEntry->FileLength))) {
        LOGP("update tool %s is not the package's %lu bytes\n", dest.sz,
             static_cast<unsigned long>(pstEntry->FileLength));
        ret = -1;
    }
    if (ret == 0 && out.putInPlace() != 0) {
        LOGP("write new file fail");
        ret = -1;
    }
    if (ret != 0) {
        LOGT("unpack update to %s failed.", dest.sz);
        // An older tool at the name would otherwise serve as the flash
        // applets' tool.
        (void)unlink(dest.sz);
    }
    return ret;
}

int UPDATE_GetBinDir(const char *pszPath, char *pszOut, std::size_t size)
{
    if (size <= 1 || pszPath == nullptr || pszOut == nullptr) {
        return -1;
    }
    // The directory of this very file: the launched tool reads DIR/Program.bin,
    // so a path whose own name is not Program.bin (".../Program.binX",
    // ".../xProgram.bin") would have it install another file than the one
    // checked here, and a "Program.bin" earlier in the path is a directory's.
    const std::string_view path(pszPath);
    const std::string_view name(UPDATE_PACKAGE_NAME);
    const bool bOwnName =
        path.ends_with(name) && (path.size() == name.size() || path[path.size() - name.size() - 1] == '/');
    if (!bOwnName) {
        LOGP("update invalid bin file %s (no %s).", pszPath, UPDATE_PACKAGE_NAME);
        return -1;
    }
    const std::size_t prefixLen = path.size() - name.size();
    if (prefixLen >= size) {
        // size_t is unsigned int on the recorder, unsigned long here: the
        // message shows the low 32 bits either way.
        auto uPrefix = static_cast<unsigned>(prefixLen);
        auto uMax = static_cast<unsigned>(size - 1);
        LOGP("update invalid bin file %s (unexpected size %u, max %u).", pszPath, uPrefix, uMax);
        return -1;
    }
    if (prefixLen == 0) {
        (void)TEXT_CopyN(pszOut, size, ".");
    } else {
        (void)TEXT_CopyN(pszOut, size, std::string_view(pszPath, prefixLen));
    }
    return 0;
}

int UPDATE_IsRamFs(const char *pszPath)
{
    long lType = 0;
    if (PLAT_StatfsType(pszPath, &lType) != 0) {
        LOGP("update check fs of file %s error %s.", pszPath, std::strerror(errno));
        return 0;
    }
    // f_type is a signed 32-bit word on 32-bit ARM, where the ramfs magic
    // reads negative: compare the low 32 bits.
    auto uType = static_cast<std::uint32_t>(lType);
    if (uType == kTmpfsMagic || uType == kRamfsMagic) {
        return 1;
    }
    LOGP("update file %s in fs 0x%lx (neither 0x%lx nor 0x%lx).", pszPath, static_cast<unsigned long>(uType),
         static_cast<unsigned long>(kTmpfsMagic), static_cast<unsigned long>(kRamfsMagic));
    return 0;
}

bool UPDATE_IsOneWordPath(const char *pszPath)
{
    return std::strpbrk(pszPath, " \t") == nullptr;
}

bool UPDATE_NeedRelocate(const char *pszPath)
{
    if (std::strcmp(pszPath, PLAT_Path(UPDATE_PACKAGE_PATH).sz) == 0) {
        return false;
    }
    // The launched tool writes from the package directory it is given: a
    // package in RAM whose path it could not hand to a flash command is
    // copied like one on a disk.
    if (!UPDATE_IsOneWordPath(pszPath)) {
        return true;
    }
    return UPDATE_IsRamFs(pszPath) != 1;
}

int UPDATE_RelocatePackage(const char *pszBinFile, char *pszDir, std::size_t size)
{
    const PLAT_PATH_S tmpBin = PLAT_Path(UPDATE_PACKAGE_PATH);
    LOGP("update relocate %s -> %s\n", pszBinFile, tmpBin.sz);
    // "cp -f PACKAGE /tmp/Program.bin", served by code, into a new file that
    // takes the name once whole: nothing placed at the name is written
    // through, and a cut copy never stays (later runs take a package found
    // there as theirs).
    const int rc = PLAT_CopyFileWhole(pszBinFile, tmpBin.sz, PLAT_DATA_MODE);
    if (rc != 0) {
        LOGT("relocate cmd cp -f %s %s failed.", pszBinFile, tmpBin.sz);
        (void)unlink(tmpBin.sz);
        return rc;
    }
    (void)TEXT_CopyN(pszDir, size, PLAT_Path("/tmp").sz);
    return 0;
}
