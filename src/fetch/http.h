// Resumable HTTP(S) download of the package into /tmp/Program.bin.
#pragma once

#include "fetch/progress.h"

#include <cstddef>

// 0 in place; the download status (DOWNLOAD_STAT_TOO_SMALL or
// DOWNLOAD_STAT_FAILED) of a failed transfer; -1 not started.
[[nodiscard]] int UPDATE_HttpDownload(const char *pszUrl);
[[nodiscard]] int UPDATE_HttpGetFile(DOWNLOAD_STAT_S *pstStat);
// True when the package of this process's cloud fetch must have its CRC
// checked even in a forced run: the download was pieced together from resumed
// attempts (a file that changed on the server between them gives a mix of two
// packages), or the package was found at /tmp/Program.bin and not downloaded
// (it may be what a killed run had received).
[[nodiscard]] bool UPDATE_HttpMustCheckCrc();

// libcurl callbacks of the transfer. The write callback writes to the FILE*
// stream unbuffered and returns the items written; the progress callback
// publishes the attempt's counters and always returns 0 (go on).
std::size_t UPDATE_HttpWriteCallback(void *pData, std::size_t size, std::size_t count, void *pStream);
int UPDATE_HttpProgressCallback(void *pUser, double dTotal, double dNow, double dUpTotal, double dUpNow);
