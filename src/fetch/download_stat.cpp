// The download status record (/tmp/download_stat.log) and its blend into
// the published percentage.
#define LOG_MODULE "update_comm"
#include "core/log.h"
#include "core/paths.h"

#include "fetch/progress.h"

#include "core/runner.h"
#include "fetch/status_file.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

DOWNLOAD_STAT_S g_stDownloadStat;

namespace
{

// Both the writers and the fscanf reader use this one text, so a change to it, spelling included,
// also changes how a record already on disk is read.
constexpr const char kStatFormat[] = "Stat:%u,DownladRate:%u";
constexpr std::size_t kStatBufLen = 1000;

} // namespace

// A non-empty URL marks a download as set up: UPDATE_InitDownloadStat clears it and
// UPDATE_HttpDownload fills it afterwards. A package already in place returns before either step
// and leaves the mark as it was.
bool UPDATE_DownloadBlended()
{
    UPDATE_LockProgress();
    const bool bOn = g_stDownloadStat.szUrl[0] != '\0';
    UPDATE_UnlockProgress();
    return bOn;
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
    // Both outputs stay untouched here, so the caller's preset values decide;
    // UPDATE_CheckDownloadStat presets DOWNLOAD_STAT_UNREADABLE for this case and so ends in its
    // failure branch.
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

// Replaces the caller's percentage by its mean with the download's. With 40 passed in and 61 in
// the record, 101 >> 1 gives 50; with 99 and a damaged 250, the cap makes it 199 >> 1 = 99.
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
    // Every other status ends the download, a package that was too small included. The record goes
    // with the package, so a later call finds no file and reports failure again.
    LOGP("Download failed err is[%u]\n", ulStat);
    UPDATE_CMD_BUF cmd;
    if (UPDATE_FormatCmd(cmd, "rm -rf %s %s", PLAT_Path(UPDATE_PACKAGE_PATH).sz, PLAT_Path(UPDATE_STAT_PATH).sz)) {
        (void)UPDATE_ShellCmd(cmd);
    }
    *pulValue = UPDATE_RATE_FAILED;
}

int UPDATE_InitDownloadStat(DOWNLOAD_STAT_S *pstStat)
{
    if (pstStat == nullptr) {
        LOGP("Invalid param.");
        return -1;
    }
    // The lock covers only the reset in memory and is released before the file is written.
    UPDATE_LockProgress();
    *pstStat = DOWNLOAD_STAT_S{};
    pstStat->ulStat = DOWNLOAD_STAT_INIT;
    UPDATE_UnlockProgress();
    char record[kStatBufLen];
    if (TEXT_Format(record, kStatFormat, static_cast<unsigned>(DOWNLOAD_STAT_INIT), 0u) != 0) {
        LOGP("Invalid param, maxLen=%d, strLen=%d.", static_cast<int>(kStatBufLen),
             static_cast<int>(std::strlen(record)));
        return -1;
    }
    REPLACE_E rc = FETCH_RewriteFile(PLAT_Path(UPDATE_STAT_PATH).sz, record, O_SYNC, 0777, LOCK_OR_WRITE);
    if (rc != REPLACE_OK) {
        LOGP(rc == REPLACE_OPEN_FAILED ? "failed to open" : "failed to write");
        return -1;
    }
    return 0;
}

// The record is built from g_stDownloadStat, so callers must store the new status there first.
int UPDATE_WriteDownloadStat()
{
    char record[kStatBufLen];
    (void)TEXT_Format(record, kStatFormat, g_stDownloadStat.ulStat, g_stDownloadStat.ulRate);
    REPLACE_E rc = FETCH_RewriteFile(PLAT_Path(UPDATE_STAT_PATH).sz, record, O_SYNC, 0777, LOCK_OR_SKIP);
    if (rc != REPLACE_OK) {
        LOGP(rc == REPLACE_OPEN_FAILED ? "failed to open" : "failed to write");
        return -1;
    }
    // Reached only once the record is on file; a failed write returns earlier and skips this
    // update.
    UPDATE_SetRate(0);
    return 0;
}
