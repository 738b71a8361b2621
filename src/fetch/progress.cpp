#define LOG_MODULE "update_comm"
#include "core/log.h"
#include "core/paths.h"

#include "fetch/progress.h"

#include "fetch/status_file.h"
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

constexpr std::uint32_t kRateFailed = UPDATE_RATE_FAILED;

// Replaces the progress file with the decimal value; a failure is only
// traced, because the shared state still carries the value. False when the
// value did not land whole (errno tells why).
bool PutRateFile(std::uint32_t ulValue)
{
    PLAT_PATH_S path = PLAT_Path(UPDATE_RATE_PATH);
    char text[16];
    (void)TEXT_Format(text, "%u", ulValue);
    if (FETCH_RewriteFile(path.sz, text, 0, 0644, LOCK_NONE) != REPLACE_OK) {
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
    if (ulValue <= 100 && UPDATE_DownloadBlended()) {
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
