// Placeholder until the progress module lands.
#include "fetch/progress.h"

DOWNLOAD_STAT_S g_stDownloadStat;

void UPDATE_InitProgressState()
{
    g_stDownloadStat = DOWNLOAD_STAT_S{};
}
