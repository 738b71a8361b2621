#include "fetch/status_file.h"

#include "platform/platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace
{

bool WriteAll(int fd, const char *text, std::size_t len)
{
    return PLAT_Write(fd, text, len) == static_cast<ssize_t>(len);
}

// Opens the file for rewriting without following a link or waiting on a
// FIFO; a link in its place is removed and the file made anew. *pbCreated
// tells whether this call created it.
PLAT_FD OpenForRewrite(const char *pszPath, int iFlags, mode_t mode, bool *pbCreated)
{
    constexpr int kOpen = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    *pbCreated = false;
    PLAT_FD fd(PLAT_Open(pszPath, kOpen | iFlags));
    if (!fd.valid() && errno == ELOOP) {
        (void)unlink(pszPath);
    }
    if (!fd.valid() && (errno == ENOENT || errno == ELOOP)) {
        fd.reset(PLAT_Open(pszPath, kOpen | iFlags | O_CREAT | O_EXCL, mode));
        *pbCreated = fd.valid();
        if (!fd.valid() && errno == EEXIST) {
            fd.reset(PLAT_Open(pszPath, kOpen | iFlags));
        }
    }
    struct stat st = {};
    if (fd.valid() && (PLAT_Fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        fd.reset();
        errno = EINVAL;
    }
    return fd;
}

} // namespace

REPLACE_E FETCH_RewriteFile(const char *pszPath, const char *pszText, int iFlags, mode_t mode, LOCK_E eLock)
{
    bool bCreated = false;
    PLAT_FD fd = OpenForRewrite(pszPath, iFlags, mode, &bCreated);
    if (!fd.valid()) {
        return REPLACE_OPEN_FAILED;
    }
    const bool bLocked = eLock != LOCK_NONE && PLAT_Flock(fd.get(), LOCK_EX) == 0;
    if (eLock == LOCK_OR_SKIP && !bLocked) {
        return REPLACE_OK;
    }
    const std::size_t len = std::strlen(pszText);
    struct stat st = {};
    bool ok = PLAT_Fstat(fd.get(), &st) == 0;
    if (ok && static_cast<std::uint64_t>(st.st_size) > len) {
        ok = ftruncate(fd.get(), static_cast<off_t>(len)) == 0;
    }
    ok = ok && WriteAll(fd.get(), pszText, len); // from offset 0: no O_APPEND
    int err = errno;
    if (bLocked) {
        (void)PLAT_Flock(fd.get(), LOCK_UN);
    }
    if (PLAT_Close(fd.release()) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        if (bCreated) {
            (void)unlink(pszPath); // an empty file is no record
        }
        errno = err;
        return REPLACE_WRITE_FAILED;
    }
    return REPLACE_OK;
}
