// Resumable HTTP(S) download of the package into /tmp/Program.bin.
#pragma once

#include "fetch/progress.h"

#include <cstddef>

// 0 in place; the download status (DOWNLOAD_STAT_TOO_SMALL or
// DOWNLOAD_STAT_FAILED) of a failed transfer; -1 not started.
[[nodiscard]] int UPDATE_HttpDownload(const char *pszUrl);
[[nodiscard]] int UPDATE_HttpGetFile(DOWNLOAD_STAT_S *pstStat);

// libcurl callbacks of the transfer. The write callback writes to the FILE*
// stream unbuffered and returns the items written; the progress callback
// publishes the attempt's counters and always returns 0 (go on).
std::size_t UPDATE_HttpWriteCallback(void *pData, std::size_t size, std::size_t count, void *pStream);
int UPDATE_HttpProgressCallback(void *pUser, double dTotal, double dNow, double dUpTotal, double dUpNow);
