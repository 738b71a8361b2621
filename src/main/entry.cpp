#define LOG_MODULE "update"
#include "main/entry.h"

#include "applets/applets.h"
#include "bootenv/nvram.h"
#include "core/log.h"
#include "core/request.h"
#include "fetch/progress.h"
#include "flash/profile.h"
#include "main/cmdline.h"
#include "main/runctl.h"
#include "main/version_report.h"
#include "package/version.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

constexpr UPDATE_APPLET_S kApplets[] = {
    {"update", UPDATE_UpdateMain},
    {"flashcp", APPLET_FlashcpMain},
    {"flash_eraseall", APPLET_FlashEraseallMain},
};

// Selects the board profile and dispatches on argv[1].
int Dispatch(int argc, char **argv);

} // namespace

UPDATE_APPLET_FN UPDATE_FindApplet(const char *pszName)
{
    for (const UPDATE_APPLET_S &a : kApplets) {
        if (std::strcmp(a.pszName, pszName) == 0) {
            return a.pfnMain;
        }
    }
    return nullptr;
}

int UPDATE_ExitStatus(int iStatus)
{
    // The shell sees only the low 8 bits: a failure such as 256 or -256
    // would read as success.
    return iStatus != 0 && (iStatus & 0xff) == 0 ? -1 : iStatus;
}

int UPDATE_Main(int argc, char **argv)
{
    return UPDATE_ExitStatus(Dispatch(argc, argv));
}

namespace
{

int Dispatch(int argc, char **argv)
{
    UPDATE_InitProgressState();
    if (UPDATE_SelectDevProfile(&g_pstDevProfile) != 0) {
        return -1;
    }
    if (argc <= 1) {
        UPDATE_PrintUsage();
        return -1;
    }
    if (argv[1][0] != '-') {
        UPDATE_APPLET_FN fn = UPDATE_FindApplet(argv[1]);
        if (fn != nullptr) {
            return fn(argc - 1, argv + 1);
        }
    }
    return UPDATE_UpdateMain(argc, argv);
}

} // namespace

int UPDATE_UpdateMain(int argc, char **argv)
{
    PLAT_MALLOC<UPDATE_REQUEST_S> req(static_cast<UPDATE_REQUEST_S *>(std::calloc(1, sizeof(UPDATE_REQUEST_S))));
    if (!req) {
        if (PLAT_BoardPresent()) {
            UPDATE_Reboot();
        }
        return -1;
    }
    char szExtraArgs[UPDATE_PARA_LEN] = {};
    int rc = UPDATE_ParseArgs(argc, argv, req.get(), szExtraArgs);
    if (rc == UPDATE_PARSE_REFUSED) {
        return -1;
    }
    bool bInfo = rc == UPDATE_PARSE_OK && req->usFixFlag != 1 && req->usUpdateType == 0;
    // Everything but the information outputs relocates, stops processes,
    // writes the board or reboots: none of it may run off the recorder.
    if (!bInfo && !PLAT_BoardPresent()) {
        PRINT("update: no board support (neither /proc/board_type nor /dev/hal_nvram): not a recorder, nothing done\n");
        std::fflush(stdout);
        return -1;
    }
    // The hand-over path launches a tool and the repair writes the boot
    // environment: neither beside a running update (an ordinary run takes
    // the same check in run control).
    const bool bOwnCheck = rc != UPDATE_PARSE_OK || req->usFixFlag == 1;
    if (bOwnCheck && UPDATE_CheckSingleRun(argv[0]) != 0) {
        return -1;
    }
    if (rc != UPDATE_PARSE_OK) {
        return RelocateUpdate(req.get(), szExtraArgs);
    }
    if (req->usFixFlag == 1) {
        return UPDATE_UpdateMainEnv(static_cast<unsigned char>(req->usFixValue));
    }
    if (bInfo) {
        if (req->usInfoType == UPDATE_INFO_HELP) {
            UPDATE_PrintUsage();
        } else {
            UPDATE_ShowVersion(req->usInfoType);
        }
        std::fflush(stdout);
        return 0;
    }
    return UPDATE_RunControl(req.release(), argc, argv);
}
