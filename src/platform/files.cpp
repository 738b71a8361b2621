// The file commands cat, rm and cp, served by code: the effect and status of
// the shell's commands without starting a shell.
#include "platform/platform.h"
#include "platform/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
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

namespace
{

// The files this process made at fixed names, by path: their device and
// inode when made. Never destroyed: a worker thread may still ask while
// the process exits.
struct OWN_FILE_S {
    dev_t dev;
    ino_t ino;
};
std::mutex &g_ownLock = *new std::mutex;
std::map<std::string, OWN_FILE_S> &g_ownFiles = *new std::map<std::string, OWN_FILE_S>;

void NoteOwnFile(const char *path, const struct stat &st)
{
    std::lock_guard<std::mutex> lock(g_ownLock);
    g_ownFiles[path] = OWN_FILE_S{st.st_dev, st.st_ino};
}

// A regular file (not followed) that group and others cannot write, owned
// by root or by this process's user; its status in *pst.
bool IsSafeRegular(const char *path, struct stat *pst, bool bRootToo)
{
    if (lstat(path, pst) != 0 || !S_ISREG(pst->st_mode) || (pst->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return false;
    }
    return pst->st_uid == geteuid() || (bRootToo && pst->st_uid == 0);
}

} // namespace

int PLAT_CreateFresh(const char *path, mode_t mode)
{
    // Whoever stands at path may put something there again between the
    // removal and the creation: the exclusive create then fails, and the
    // removal is tried again.
    for (unsigned n = 0; n < kNewNameTries; ++n) {
        // Only a file or a link is removed: a device, a pipe or a folder at
        // the name is no file this tool made, and stays.
        struct stat old = {};
        if (lstat(path, &old) == 0 && !S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) {
            errno = EEXIST;
            return -1;
        }
        if (unlink(path) != 0 && errno != ENOENT) {
            return -1;
        }
        PLAT_FD fd(open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        struct stat st = {};
        if (fd.valid()) {
            if (fchmod(fd.get(), mode) != 0 || fstat(fd.get(), &st) != 0) {
                int saved = errno;
                (void)unlink(path);
                errno = saved;
                return -1;
            }
            NoteOwnFile(path, st);
            return fd.release();
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    return -1;
}

PLAT_FILE PLAT_CreateFreshStream(const char *path, mode_t mode, const char *fopenMode)
{
    PLAT_FD fd(PLAT_CreateFresh(path, mode));
    PLAT_FILE fp(fd.valid() ? fdopen(fd.get(), fopenMode) : nullptr);
    if (fp) {
        (void)fd.release();
    }
    return fp;
}

int PLAT_MakeFresh(const char *path, mode_t mode)
{
    int fd = PLAT_CreateFresh(path, mode);
    return fd >= 0 && close(fd) == 0 ? 0 : -1;
}

PLAT_NEW_FILE::~PLAT_NEW_FILE()
{
    if (m_szNew[0] != '\0') {
        m_fd.reset();
        (void)unlink(m_szNew);
    }
}

int PLAT_NEW_FILE::create(const char *dst, mode_t mode)
{
    if (TEXT_Copy(m_szDst, dst) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // A name of this process's own beside dst, never an existing file (nor
    // a link planted there): another run making the same dst at the same
    // time writes a file of its own.
    for (unsigned n = 0; n < kNewNameTries; ++n) {
        char szNew[PLAT_PATH_MAX];
        if (TEXT_Format(szNew, "%s.%ld.%u", dst, static_cast<long>(getpid()), n) != 0) {
            errno = ENAMETOOLONG;
            return -1;
        }
        m_fd.reset(open(szNew, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (m_fd.valid()) {
            (void)TEXT_Copy(m_szNew, szNew);
            return fchmod(m_fd.get(), mode);
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    return -1;
}

int PLAT_NEW_FILE::putInPlace()
{
    struct stat st = {};
    if (!m_fd.valid() || fstat(m_fd.get(), &st) != 0 || close(m_fd.release()) != 0 || rename(m_szNew, m_szDst) != 0) {
        return -1; // the destructor removes the new file
    }
    m_szNew[0] = '\0';
    NoteOwnFile(m_szDst, st);
    return 0;
}

int PLAT_CopyFileWhole(const char *src, const char *dst, mode_t mode)
{
    PLAT_FD in;
    mode_t srcMode = 0;
    if (OpenSource(src, &in, &srcMode) != 0) {
        return PLAT_CMD_FAILED;
    }
    PLAT_NEW_FILE out;
    if (out.create(dst, mode) != 0) {
        return PLAT_CMD_FAILED;
    }
    int fd = out.fd();
    if (PLAT_ScanFile(in.get(), 0, UINT64_MAX, WritePiece, &fd) != 0) {
        return PLAT_CMD_FAILED;
    }
    return out.putInPlace() == 0 ? 0 : PLAT_CMD_FAILED;
}

bool PLAT_IsOwnFile(const char *path)
{
    struct stat st = {};
    if (!IsSafeRegular(path, &st, false)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(g_ownLock);
    auto it = g_ownFiles.find(path);
    return it != g_ownFiles.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino;
}

bool PLAT_IsTrustedFile(const char *path)
{
    struct stat st = {};
    return IsSafeRegular(path, &st, true);
}

bool PLAT_IsPrivateDir(const char *path)
{
    struct stat st = {};
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 07777) == PLAT_TOOL_MODE;
}

int PLAT_MakePrivateDir(const char *path, bool *pbStale)
{
    *pbStale = false;
    if (mkdir(path, PLAT_TOOL_MODE) != 0) {
        if (errno != EEXIST || !PLAT_IsPrivateDir(path)) {
            return -1;
        }
        // A killed run's: only this user could have put anything in it.
        if (PLAT_RemoveTree(path) != 0 || mkdir(path, PLAT_TOOL_MODE) != 0) {
            return -1;
        }
        *pbStale = true;
    }
    // The umask may have taken bits away, never added any; the mode is set
    // exactly, then what the name holds is checked once more.
    if (chmod(path, PLAT_TOOL_MODE) != 0 || !PLAT_IsPrivateDir(path)) {
        errno = EEXIST;
        return -1;
    }
    return 0;
}

int PLAT_OpenPrivateFile(const char *path)
{
    PLAT_FD fd(PLAT_Open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        return -1;
    }
    struct stat st = {};
    if (PLAT_Fstat(fd.get(), &st) != 0) {
        return -1;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EPERM;
        return -1;
    }
    return fd.release();
}
