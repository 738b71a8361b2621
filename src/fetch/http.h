// Resumable HTTP(S) download of the package into /tmp/Program.bin.
#pragma once

#include "fetch/progress.h"

// 0 in place; 2 too small; 4 transfer failed; -1 not started.
[[nodiscard]] int UPDATE_HttpDownload(const char *pszUrl);
[[nodiscard]] int UPDATE_HttpGetFile(DOWNLOAD_STAT_S *pstStat);
