#define LOG_MODULE "update_comm"
#include "core/log.h"
#include "core/paths.h"

#include "fetch/progress.h"

#include "core/runner.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

DOWNLOAD_STAT_S g_stDownloadStat;

namespace
{

// The progress lock: guards g_stProgress, the counters the HTTP progress
// report updates, and szUrl (read by publications of either thread).
std::mutex g_progressLock;
// Orders the progress file's replacements with the failure mark: once a run
// is marked failed (its worker's error, or run control giving up on it), no
// later percentage may replace the mark.
std::mutex g_rateFileLock;
bool g_bFailedMark = false;
UPDATE_PROGRESS_S g_stProgress;

constexpr const char kStatFormat[] = "Stat:%u,DownladRate:%u";
constexpr std::size_t kStatBufLen = 1000;
constexpr std::uint32_t kRateFailed = 101;

bool BlendingOn()
{
    std::lock_guard<std::mutex> guard(g_progressLock);
    return g_stDownloadStat.szUrl[0] != '\0';
}

enum REPLACE_E { REPLACE_OK = 0, REPLACE_OPEN_FAILED = -1, REPLACE_WRITE_FAILED = -2 };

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

// Rewrites the text in place, on the file's own inode: a reader that keeps
// its descriptor, or a peer that locks the file, sees every publication. A
// text shorter than the old one cuts the file to its length first and then
// overwrites it, a longer one overwrites and grows it: a reader that comes in
// between finds a number with no more digits than the larger of the two
// texts (never 200 between 100 and 20), and never an empty file. No block
// is allocated for a file that already held text: a full /tmp still takes
// the new value. Under a lock the rewrite holds an exclusive flock; when the
// lock cannot be taken it is skipped (REPLACE_OK) or made without the lock.
enum LOCK_E { LOCK_NONE, LOCK_OR_SKIP, LOCK_OR_WRITE };
REPLACE_E RewriteFile(const char *pszPath, const char *pszText, int iFlags, mode_t mode, LOCK_E eLock)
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

// Replaces the progress file with the decimal value; a failure is only
// traced, because the shared state still carries the value. False when the
// value did not land whole (errno tells why).
bool PutRateFile(std::uint32_t ulValue)
{
    PLAT_PATH_S path = PLAT_Path(UPDATE_RATE_PATH);
    char text[16];
    (void)TEXT_Format(text, "%u", ulValue);
    if (RewriteFile(path.sz, text, 0, 0644, LOCK_NONE) != REPLACE_OK) {
        const int err = errno;
        LOGT("failed to open %s fd %d \n", path.sz, -1);
        errno = err;
        return false;
    }
    return true;
}

void WriteRateFile(std::uint32_t ulValue)
{
    if (PutRateFile(ulValue) || ulValue != kRateFailed || errno != ENOSPC) {
        return;
    }
    // A full /tmp would keep a stale percentage where the failure mark
    // belongs. What fills it is the failed run's package copy (a fetch or
    // relocation cut short), of no use to a run that has failed: it makes
    // the room.
    const PLAT_PATH_S package = PLAT_Path(UPDATE_PACKAGE_PATH);
    if (unlink(package.sz) == 0) {
        LOGT("removed %s: no room for the failure mark\n", package.sz);
        (void)PutRateFile(ulValue);
    }
}

} // namespace

void UPDATE_InitProgressState()
{
    std::lock_guard<std::mutex> guard(g_progressLock);
    g_stProgress = UPDATE_PROGRESS_S{};
    g_stDownloadStat = DOWNLOAD_STAT_S{};
    std::lock_guard<std::mutex> fileGuard(g_rateFileLock);
    g_bFailedMark = false;
}

int UPDATE_InitProgressLock()
{
    // A std::mutex is ready from static initialisation and cannot fail here.
    return 0;
}

void UPDATE_LockProgress()
{
    g_progressLock.lock();
}

void UPDATE_UnlockProgress()
{
    g_progressLock.unlock();
}

UPDATE_PROGRESS_S UPDATE_GetProgress()
{
    std::lock_guard<std::mutex> guard(g_progressLock);
    return g_stProgress;
}

void UPDATE_SetProgress(std::int32_t iErr, std::int32_t iRate, std::int32_t iFinish)
{
    std::lock_guard<std::mutex> guard(g_progressLock);
    if (iErr != 0) {
        g_stProgress.iErrCode = iErr;
    } else {
        g_stProgress.iRate = iRate;
        g_stProgress.iFinish = iFinish;
    }
}

void UPDATE_SetRate(std::uint32_t ulValue)
{
    if (ulValue <= 100 && BlendingOn()) {
        UPDATE_CheckDownloadStat(&ulValue);
    }
    {
        std::lock_guard<std::mutex> guard(g_rateFileLock);
        if (g_bFailedMark && ulValue != kRateFailed) {
            return;
        }
        g_bFailedMark = g_bFailedMark || ulValue == kRateFailed;
        WriteRateFile(ulValue);
    }
    if (ulValue == kRateFailed) {
        UPDATE_SetProgress(-1, 0, 0);
    } else {
        UPDATE_SetProgress(0, static_cast<std::int32_t>(ulValue), 0);
    }
}

int UPDATE_ReadRateFile()
{
    PLAT_FD fd(PLAT_Open(PLAT_Path(UPDATE_RATE_PATH).sz, O_RDONLY));
    if (!fd.valid()) {
        return -1;
    }
    char text[16] = {};
    ssize_t n = PLAT_Read(fd.get(), text, sizeof text - 1);
    if (n <= 0 || text[0] < '0' || text[0] > '9') {
        return -1;
    }
    unsigned long value = std::strtoul(text, nullptr, 10);
    return value > 1000 ? 1000 : static_cast<int>(value);
}

void UPDATE_SetFailed(std::int32_t iErr)
{
    // The caller's code is published in the same lock section that marks the
    // run failed: the watch loop must never see -1 in place of, say, -4.
    {
        std::lock_guard<std::mutex> guard(g_rateFileLock);
        g_bFailedMark = true;
        WriteRateFile(kRateFailed);
    }
    UPDATE_SetProgress(iErr != 0 ? iErr : -1, 0, 0);
}

void UPDATE_GetDownloadStat(std::uint32_t *pulRate, std::uint32_t *pulStat)
{
    PLAT_PATH_S path = PLAT_Path(UPDATE_STAT_PATH);
    if (access(path.sz, F_OK) != 0) {
        *pulStat = DOWNLOAD_STAT_FAILED;
        *pulRate = 0;
        return;
    }
    PLAT_FILE fp(std::fopen(path.sz, "r"));
    if (!fp) {
        LOGP("failed to open");
        return;
    }
    unsigned stat = 0;
    unsigned rate = 0;
    (void)std::fscanf(fp.get(), kStatFormat, &stat, &rate);
    *pulRate = rate;
    *pulStat = stat;
}

void UPDATE_CheckDownloadStat(std::uint32_t *pulValue)
{
    std::uint32_t ulRate = 0;
    std::uint32_t ulStat = DOWNLOAD_STAT_UNREADABLE;
    UPDATE_GetDownloadStat(&ulRate, &ulStat);
    if (ulStat == DOWNLOAD_STAT_RUNNING || ulStat == DOWNLOAD_STAT_INIT) {
        // The file is a percentage; anything above 100 (another writer, a
        // damaged record) counts as a complete download, so that the blend
        // of a value below 100 stays below 100: the watch loop would take
        // 100 or more for the end of the run, and 101 is the failure mark.
        ulRate = ulRate > 100 ? 100 : ulRate;
        *pulValue = (*pulValue + ulRate) >> 1; // remainder dropped
        return;
    }
    LOGP("Download failed err is[%u]\n", ulStat);
    UPDATE_CMD_BUF cmd;
    if (UPDATE_FormatCmd(cmd, "rm -rf %s %s", PLAT_Path(UPDATE_PACKAGE_PATH).sz, PLAT_Path(UPDATE_STAT_PATH).sz)) {
        (void)UPDATE_ShellCmd(cmd);
    }
    *pulValue = kRateFailed;
}

int UPDATE_InitDownloadStat(DOWNLOAD_STAT_S *pstStat)
{
    if (pstStat == nullptr) {
        LOGP("Invalid param.");
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(g_progressLock);
        *pstStat = DOWNLOAD_STAT_S{};
        pstStat->ulStat = DOWNLOAD_STAT_INIT;
    }
    char record[kStatBufLen];
    if (TEXT_Format(record, kStatFormat, static_cast<unsigned>(DOWNLOAD_STAT_INIT), 0u) != 0) {
        LOGP("Invalid param, maxLen=%d, strLen=%d.", static_cast<int>(kStatBufLen),
             static_cast<int>(std::strlen(record)));
        return -1;
    }
    REPLACE_E rc = RewriteFile(PLAT_Path(UPDATE_STAT_PATH).sz, record, O_SYNC, 0777, LOCK_OR_WRITE);
    if (rc != REPLACE_OK) {
        LOGP(rc == REPLACE_OPEN_FAILED ? "failed to open" : "failed to write");
        return -1;
    }
    return 0;
}

int UPDATE_WriteDownloadStat()
{
    char record[kStatBufLen];
    (void)TEXT_Format(record, kStatFormat, g_stDownloadStat.ulStat, g_stDownloadStat.ulRate);
    REPLACE_E rc = RewriteFile(PLAT_Path(UPDATE_STAT_PATH).sz, record, O_SYNC, 0777, LOCK_OR_SKIP);
    if (rc != REPLACE_OK) {
        LOGP(rc == REPLACE_OPEN_FAILED ? "failed to open" : "failed to write");
        return -1;
    }
    UPDATE_SetRate(0);
    return 0;
}
