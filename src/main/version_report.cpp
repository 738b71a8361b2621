// Gathers the version, board and build strings into local buffers, then prints either the inner
// version alone or the full report.
#define LOG_MODULE "update_comm"
#include "main/version_report.h"

#include "core/boardinfo.h"
#include "core/log.h"
#include "core/request.h"
#include "package/version.h"

void UPDATE_ShowVersion(unsigned usMode)
{
    // The getters' results are ignored: a buffer that a getter leaves untouched prints its
    // default.
    char szPub[UPDATE_VERSION_LEN] = "Unknown";
    char szInner[UPDATE_VERSION_LEN] = "Unknown";
    char szDate[UPDATE_BUILD_DATE_LEN] = "";
    char szTime[UPDATE_BUILD_TIME_LEN] = "";
    char szBoard[UPDATE_BOARD_LEN] = "Unknown";
    char szUboot[UPDATE_BOARD_LEN] = "Unknown";
    (void)UPDATE_GetCurVersion(szPub, szInner, szDate, szTime);
    (void)UPDATE_GetBoardType(szBoard);
    (void)UPDATE_GetUbootVersion(szUboot);
    // Every mode other than UPDATE_INFO_INNER falls through to the full report.
    if (usMode == UPDATE_INFO_INNER) {
        PRINT("Inerversion: %s\n", szInner);
        return;
    }
    PRINT("Current version: %s\n", szPub);
    PRINT("Inerversion: %s\n", szInner);
    PRINT("Board type: %s\n", szBoard);
    PRINT("Uboot version: %s\n", szUboot);
    PRINT("Build date: %s %s\n", szDate, szTime);
}
