// The update record of a complete update.
#define LOG_MODULE "update"
#include "update/update.h"

#include "core/log.h"
#include "core/runner.h"
#include "package/version.h"
#include "platform/platform.h"

#include <cstdio>

// Rewrites the record from scratch on each call, so it holds one update: the version read from the
// system, the new one passed in, then the date.
void UPDATE_WriteUpdateRecord(const char *pszImgInner)
{
    char szPub[UPDATE_VERSION_LEN] = "Unknown";
    char szInner[UPDATE_VERSION_LEN] = "Unknown";
    char szDate[UPDATE_BUILD_DATE_LEN] = {};
    char szTime[UPDATE_BUILD_TIME_LEN] = {};
    (void)UPDATE_GetCurVersion(szPub, szInner, szDate, szTime);

    const PLAT_PATH_S record = PLAT_Path("/var/runtime/log/update_record.log");
    PLAT_FILE fp(std::fopen(record.sz, "w+"));
    if (!fp) {
        PRINT("Open recent update log file %s failed\n", record.sz);
        return;
    }
    std::fprintf(fp.get(), "Previous Verion: %s\n", szInner);
    std::fprintf(fp.get(), "Upgraded Verion: %s\n", pszImgInner);
    // The shell appends the date through its own descriptor; unflushed, these lines would land at
    // offset 0 afterwards, over the date.
    std::fflush(fp.get());
    UPDATE_CMD_BUF szCmd;
    if (UPDATE_FormatCmd(szCmd, "date>>%s", record.sz)) {
        (void)UPDATE_ShellCmd(szCmd);
    }
}
