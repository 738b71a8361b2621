// Progress and download status: UPDATE_PROGRESS_S, DOWNLOAD_STAT_S, the
// progress lock and the status files.
#pragma once

// Zeroes the shared progress state and the download state (program start).
void UPDATE_InitProgressState();
