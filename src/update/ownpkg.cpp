// The run's own copy of the package in its private directory.
#define LOG_MODULE "update"
#include "update/ownpkg.h"

#include "core/log.h"
#include "core/paths.h"
#include "package/package.h"
#include "package/sign.h"
#include "platform/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace
{

constexpr std::string_view kBinName = "/Program.bin";

// True when pszBinFile is Program.bin in the private directory, however
// many '/' stand between ("DIR/" + "/Program.bin" as a launched tool's
// "-local DIR/" gives it).
bool InPrivateDir(const char *pszBinFile)
{
    std::string_view path(pszBinFile);
    if (!path.ends_with(kBinName)) {
        return false;
    }
    path.remove_suffix(kBinName.size());
    while (path.ends_with('/')) {
        path.remove_suffix(1);
    }
    return path == PLAT_Path(PLAT_PRIVATE_DIR).sz;
}

// Puts the package into the private directory this run has just made.
int BringIn(const char *pszBinFile, const char *pszOwn)
{
    // The package this run fetched is its own file on the same file system:
    // its name moves, its bytes stay (in RAM on the recorder) once.
    if (std::strcmp(pszBinFile, PLAT_Path(UPDATE_PACKAGE_PATH).sz) == 0 && PLAT_IsOwnFile(pszBinFile)) {
        if (std::rename(pszBinFile, pszOwn) == 0) {
            return 0;
        }
        LOGT("rename %s to %s failed: %s, copied instead\n", pszBinFile, pszOwn, std::strerror(errno));
    }
    // Anything else (a local directory, a stick, a package someone placed at
    // /tmp/Program.bin) may be changed by others while it is used: the run
    // uses a copy of its own, made into a new file.
    if (PLAT_CopyFileWhole(pszBinFile, pszOwn, PLAT_DATA_MODE) != 0) {
        LOGP("package %s cannot be copied to %s: %s\n", pszBinFile, pszOwn, std::strerror(errno));
        return -1;
    }
    return 0;
}

} // namespace

UPDATE_OWN_PACKAGE_S::~UPDATE_OWN_PACKAGE_S()
{
    if (fd.valid()) {
        UPDATE_ClearCheckedPackage();
        fd.reset();
    }
    if (bOwnDir) {
        (void)PLAT_RemoveTree(PLAT_Path(PLAT_PRIVATE_DIR).sz);
    }
}

bool UPDATE_IsPrivatePackage(const char *pszBinFile)
{
    return std::strcmp(pszBinFile, PLAT_Path(PLAT_PRIVATE_PACKAGE).sz) == 0;
}

int UPDATE_TakePackage(const char *pszBinFile, UPDATE_OWN_PACKAGE_S *pst)
{
    const PLAT_PATH_S dir = PLAT_Path(PLAT_PRIVATE_DIR);
    const PLAT_PATH_S own = PLAT_Path(PLAT_PRIVATE_PACKAGE);
    if (InPrivateDir(pszBinFile)) {
        // Given by the run that launched this one: used where it lies, as
        // long as only this user can reach it.
        if (!PLAT_IsPrivateDir(dir.sz)) {
            LOGP("%s is not this tool's private directory, package not used\n", dir.sz);
            return -1;
        }
    } else {
        bool bStale = false;
        if (PLAT_MakePrivateDir(dir.sz, &bStale) != 0) {
            LOGP("%s cannot be made as this tool's private directory (%s), update not started\n", dir.sz,
                 std::strerror(errno));
            return -1;
        }
        pst->bOwnDir = true;
        if (bStale) {
            LOGT("removed %s left by an earlier run\n", dir.sz);
        }
        if (BringIn(pszBinFile, own.sz) != 0) {
            return -1;
        }
    }
    pst->fd.reset(PLAT_OpenPrivateFile(own.sz));
    if (!pst->fd.valid()) {
        LOGP("package %s is not this run's own file (%s), not used\n", own.sz, std::strerror(errno));
        return -1;
    }
    (void)TEXT_Copy(pst->szPath, own.sz);
    return 0;
}

int UPDATE_CheckOwnPackage(UPDATE_OWN_PACKAGE_S *pst)
{
    bool bCrcKnown = false;
    std::uint32_t ulCrc = 0;
    const int rc = UPDATE_CheckSignature(pst->fd.get(), pst->szPath, &bCrcKnown, &ulCrc);
    if (rc == 0) {
        UPDATE_SetCheckedPackage(pst->szPath, pst->fd.get(), bCrcKnown, ulCrc);
    }
    return rc;
}

int UPDATE_ReadOwnHead(const UPDATE_OWN_PACKAGE_S *pst, char *pszHead, char *pszCompat)
{
    // A short package leaves the rest zero, as a first read does.
    std::memset(pszHead, 0, PACKAGE_HEAD_LEN);
    std::memset(pszCompat, 0, PACKAGE_COMPAT_LEN);
    if (PLAT_Lseek(pst->fd.get(), 0, SEEK_SET) < 0 || PLAT_ReadAll(pst->fd.get(), pszHead, PACKAGE_HEAD_LEN) < 0 ||
        PLAT_ReadAll(pst->fd.get(), pszCompat, PACKAGE_COMPAT_LEN) < 0) {
        LOGP("Read version file failed!");
        return -1;
    }
    return 0;
}
