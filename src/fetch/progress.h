// Progress and download status: the shared progress state and its lock with
// the progress file /tmp/update_rate.log (progress.cpp), and the download
// status record /tmp/download_stat.log blended into it (download_stat.cpp).
#pragma once

#include <cstdint>

// The percentage that marks a failed run in the progress file.
constexpr std::uint32_t UPDATE_RATE_FAILED = 101;

struct UPDATE_PROGRESS_S {
    std::int32_t iErrCode;
    std::int32_t iRate;
    std::int32_t iFinish;
};

// Download status codes (ulStat, and the Stat field of the status file).
// Running and initialised are healthy; every other code is a failed download.
enum DOWNLOAD_STAT_E : std::uint32_t {
    DOWNLOAD_STAT_RUNNING = 0,    // transfer running, or finished with a plausible size
    DOWNLOAD_STAT_INIT = 1,       // initialised, no data received yet
    DOWNLOAD_STAT_TOO_SMALL = 2,  // finished, but the announced length was too small or missing
    DOWNLOAD_STAT_FAILED = 4,     // transfer failed; also a status file that does not exist
    DOWNLOAD_STAT_UNREADABLE = 5, // the status file exists but could not be opened
};

struct DOWNLOAD_STAT_S {
    double dTotal;
    double dNow;
    std::uint32_t ulRate;
    std::uint32_t ulStat;
    char szUrl[256];
    char szLocalFile[128];
};

extern DOWNLOAD_STAT_S g_stDownloadStat;

// Zeroes the shared progress state and the download state (program start).
void UPDATE_InitProgressState();
// Creates the progress lock; 0 or -1.
[[nodiscard]] int UPDATE_InitProgressLock();
void UPDATE_LockProgress();
void UPDATE_UnlockProgress();
// A copy of the shared progress state, taken under the lock.
UPDATE_PROGRESS_S UPDATE_GetProgress();

void UPDATE_SetProgress(std::int32_t iErr, std::int32_t iRate, std::int32_t iFinish);
void UPDATE_SetRate(std::uint32_t ulValue);
void UPDATE_SetFailed(std::int32_t iErr);
// The value in the progress file (another copy of the tool may have written
// it), or -1 when there is none.
[[nodiscard]] int UPDATE_ReadRateFile();
// True while an HTTP download runs: its percentage is blended into each
// published one.
[[nodiscard]] bool UPDATE_DownloadBlended();
void UPDATE_GetDownloadStat(std::uint32_t *pulRate, std::uint32_t *pulStat);
void UPDATE_CheckDownloadStat(std::uint32_t *pulValue);
[[nodiscard]] int UPDATE_InitDownloadStat(DOWNLOAD_STAT_S *pstStat);
[[nodiscard]] int UPDATE_WriteDownloadStat();
