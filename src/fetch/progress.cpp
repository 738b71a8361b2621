#define LOG_MODULE "update_comm"
#include "main/log.h"

#include "fetch/progress.h"

#include "flash/runner.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>

DOWNLOAD_STAT_S g_stDownloadStat;

namespace
{

// The progress lock: guards g_stProgress, the counters the HTTP progress
// report updates, and szUrl (read by publications of either thread).
std::mutex g_progressLock;
UPDATE_PROGRESS_S g_stProgress;

constexpr const char kRateFile[] = "/tmp/update_rate.log";
constexpr const char kStatFile[] = "/tmp/download_stat.log";
constexpr const char kStatFormat[] = "Stat:%u,DownladRate:%u";
constexpr std::size_t kStatBufLen = 1000;
constexpr std::uint32_t kRateFailed = 101;

struct FileCloser {
    void operator()(FILE *fp) const { std::fclose(fp); }
};
using FILE_PTR = std::unique_ptr<FILE, FileCloser>;

bool BlendingOn()
{
    std::lock_guard<std::mutex> guard(g_progressLock);
    return g_stDownloadStat.szUrl[0] != '\0';
}

// Replaces the progress file with the decimal value; a failure to open it is
// only traced, because the shared state still carries the value.
void WriteRateFile(std::uint32_t ulValue)
{
    PLAT_PATH_S path = PLAT_Path(kRateFile);
    PLAT_FD fd(PLAT_Open(path.sz, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!fd.valid()) {
        LOGT("failed to open %s fd %d \n", path.sz, fd.get());
        return;
    }
    char text[16];
    (void)TEXT_Format(text, "%u", ulValue);
    (void)PLAT_Write(fd.get(), text, std::strlen(text));
}

bool WriteAll(int fd, const char *text, std::size_t len)
{
    return PLAT_Write(fd, text, len) == static_cast<ssize_t>(len);
}

} // namespace

void UPDATE_InitProgressState()
{
    std::lock_guard<std::mutex> guard(g_progressLock);
    g_stProgress = UPDATE_PROGRESS_S{};
    g_stDownloadStat = DOWNLOAD_STAT_S{};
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
    WriteRateFile(ulValue);
    if (ulValue == kRateFailed) {
        UPDATE_SetProgress(-1, 0, 0);
    } else {
        UPDATE_SetProgress(0, static_cast<std::int32_t>(ulValue), 0);
    }
}

void UPDATE_SetFailed(std::int32_t iErr)
{
    // The caller's code is published in the same lock section that marks the
    // run failed: the watch loop must never see -1 in place of, say, -4.
    WriteRateFile(kRateFailed);
    UPDATE_SetProgress(iErr != 0 ? iErr : -1, 0, 0);
}

void UPDATE_GetDownloadStat(std::uint32_t *pulRate, std::uint32_t *pulStat)
{
    PLAT_PATH_S path = PLAT_Path(kStatFile);
    if (access(path.sz, F_OK) != 0) {
        *pulStat = 4;
        *pulRate = 0;
        return;
    }
    FILE_PTR fp(std::fopen(path.sz, "r"));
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
    std::uint32_t ulStat = 5;
    UPDATE_GetDownloadStat(&ulRate, &ulStat);
    if (ulStat == 0 || ulStat == 1) {
        // The file is a percentage; anything above 100 (another writer, a
        // damaged record) counts as a complete download, so that the blend
        // of a value below 100 stays below 100: the watch loop would take
        // 100 or more for the end of the run, and 101 is the failure mark.
        ulRate = ulRate > 100 ? 100 : ulRate;
        *pulValue = (*pulValue + ulRate) >> 1; // remainder dropped
        return;
    }
    LOGP("Download failed err is[%u]\n", ulStat);
    char cmd[2 * PLAT_PATH_MAX + 16];
    (void)TEXT_Format(cmd, "rm -rf %s %s", PLAT_Path("/tmp/Program.bin").sz, PLAT_Path(kStatFile).sz);
    (void)UPDATE_ShellCmd(cmd);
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
        pstStat->ulStat = 1;
    }
    char record[kStatBufLen];
    if (TEXT_Format(record, kStatFormat, 1u, 0u) != 0) {
        LOGP("Invalid param, maxLen=%d, strLen=%d.", static_cast<int>(kStatBufLen),
             static_cast<int>(std::strlen(record)));
        return -1;
    }
    // Truncated at open: nothing else holds this record yet.
    PLAT_FD fd(PLAT_Open(PLAT_Path(kStatFile).sz, O_WRONLY | O_CREAT | O_TRUNC | O_SYNC, 0777));
    if (!fd.valid()) {
        LOGP("failed to open");
        return -1;
    }
    if (!WriteAll(fd.get(), record, std::strlen(record))) {
        LOGP("failed to write");
        return -1;
    }
    return 0;
}

int UPDATE_WriteDownloadStat()
{
    char record[kStatBufLen];
    (void)TEXT_Format(record, kStatFormat, g_stDownloadStat.ulStat, g_stDownloadStat.ulRate);
    // Not truncated at open: the old record is replaced only under the lock,
    // so a locking reader never sees an empty file.
    PLAT_FD fd(PLAT_Open(PLAT_Path(kStatFile).sz, O_WRONLY | O_CREAT | O_SYNC, 0777));
    if (!fd.valid()) {
        LOGP("failed to open");
        return -1;
    }
    if (PLAT_Flock(fd.get(), LOCK_EX) == 0) {
        // A shorter record (the rate falls back after a resume) must not leave
        // the tail of the longer one behind.
        if (ftruncate(fd.get(), 0) != 0 || !WriteAll(fd.get(), record, std::strlen(record))) {
            LOGP("failed to write");
            (void)PLAT_Flock(fd.get(), LOCK_UN);
            return -1;
        }
        (void)PLAT_Flock(fd.get(), LOCK_UN);
    }
    fd.reset();
    UPDATE_SetRate(0);
    return 0;
}
