// The file commands that the tool once handed to the shell (cat, rm, cp),
// served by code: the same effect and status without starting a shell.
#include "platform/platform.h"
#include "platform/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

PLAT_FILE PLAT_OpenText(const char *path)
{
    return PLAT_FILE(std::fopen(path, "r"));
}

namespace
{

// Removes what path names, depth first; lstat so that a link is removed
// itself, never followed.
int RemoveAt(const std::string &path)
{
    struct stat st = {};
    if (lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
    }
    int rc = 0;
    int saved = 0;
    if (DIR *dir = opendir(path.c_str()); dir != nullptr) {
        while (const dirent *e = readdir(dir)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
                continue;
            }
            if (RemoveAt(path + "/" + e->d_name) != 0) {
                saved = errno;
                rc = -1;
            }
        }
        closedir(dir);
    }
    if (rmdir(path.c_str()) != 0 && errno != ENOENT) {
        return -1;
    }
    errno = saved;
    return rc;
}

int WritePiece(void *pCtx, const unsigned char *pData, std::size_t len)
{
    return PLAT_WriteAll(*static_cast<int *>(pCtx), pData, len);
}

// src opened for reading, with its permission bits; -1 with errno for a
// source that cannot be read or is a directory.
int OpenSource(const char *src, PLAT_FD *pIn, mode_t *pMode)
{
    pIn->reset(open(src, O_RDONLY | O_CLOEXEC));
    struct stat st = {};
    if (!pIn->valid() || fstat(pIn->get(), &st) != 0) {
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    *pMode = st.st_mode & 07777;
    return 0;
}

// Copies what in holds into out and closes out; 0, or -1 with errno.
int CopyInto(const PLAT_FD &in, PLAT_FD *pOut)
{
    int fd = pOut->get();
    if (PLAT_ScanFile(in.get(), 0, UINT64_MAX, WritePiece, &fd) != 0) {
        return -1;
    }
    return close(pOut->release()) == 0 ? 0 : -1;
}

constexpr unsigned kNewNameTries = 100;

} // namespace

int PLAT_RemoveTree(const char *path)
{
    return RemoveAt(path) == 0 ? 0 : PLAT_CMD_FAILED;
}

int PLAT_RemoveFile(const char *path)
{
    return unlink(path) == 0 || errno == ENOENT ? 0 : PLAT_CMD_FAILED;
}

int PLAT_Symlink(const char *target, const char *link)
{
    return symlink(target, link) == 0 ? 0 : PLAT_CMD_FAILED;
}

int PLAT_CopyFile(const char *src, const char *dst)
{
    PLAT_FD in;
    mode_t mode = 0;
    if (OpenSource(src, &in, &mode) != 0) {
        return PLAT_CMD_FAILED;
    }
    PLAT_FD out(open(dst, O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, mode));
    if (!out.valid() && errno != ENOENT) {
        // As cp -f: a destination that cannot be opened is removed first.
        (void)unlink(dst);
        out.reset(open(dst, O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, mode));
    }
    if (!out.valid()) {
        return PLAT_CMD_FAILED;
    }
    return CopyInto(in, &out) == 0 ? 0 : PLAT_CMD_FAILED;
}

int PLAT_CopyFileWhole(const char *src, const char *dst)
{
    PLAT_FD in;
    mode_t mode = 0;
    if (OpenSource(src, &in, &mode) != 0) {
        return PLAT_CMD_FAILED;
    }
    // A name of this process's own beside dst, never an existing file (nor
    // a link planted there): another run copying to the same dst at the
    // same time writes a file of its own.
    char szNew[PLAT_PATH_MAX];
    PLAT_FD out;
    for (unsigned n = 0; n < kNewNameTries && !out.valid(); ++n) {
        if (TEXT_Format(szNew, "%s.%ld.%u", dst, static_cast<long>(getpid()), n) != 0) {
            errno = ENAMETOOLONG;
            return PLAT_CMD_FAILED;
        }
        out.reset(open(szNew, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!out.valid() && errno != EEXIST) {
            return PLAT_CMD_FAILED;
        }
    }
    if (!out.valid()) {
        return PLAT_CMD_FAILED;
    }
    if (CopyInto(in, &out) != 0 || rename(szNew, dst) != 0) {
        int saved = errno;
        (void)unlink(szNew);
        errno = saved;
        return PLAT_CMD_FAILED;
    }
    return 0;
}
