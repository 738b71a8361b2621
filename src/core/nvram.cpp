#define LOG_MODULE "update_nvram"
#include "core/nvram.h"

#include "core/log.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace
{

enum class NvramFail { None, Open, Request };

// Opens the device and makes one request: which of the two failed, with
// errno as the failing call left it.
NvramFail DeviceRequest(const PLAT_PATH_S &stDev, NVRAM_ENV_S *pstEnv, unsigned long ulRequest)
{
    PLAT_FD fd(PLAT_Open(stDev.sz, O_RDWR));
    if (!fd.valid()) {
        return NvramFail::Open;
    }
    if (PLAT_Ioctl(fd.get(), ulRequest, pstEnv) != 0) {
        const int iErr = errno;
        fd.reset();
        errno = iErr;
        return NvramFail::Request;
    }
    return NvramFail::None;
}

// 0, or NVRAM_REQUEST_FAILED after the message; ulRequest is NVRAM_IOC_GET
// or NVRAM_IOC_SET.
int NvramRequest(NVRAM_ENV_S *pstEnv, unsigned long ulRequest)
{
    const PLAT_PATH_S stDev = PLAT_Path("/dev/hal_nvram");
    const NvramFail eFail = DeviceRequest(stDev, pstEnv, ulRequest);
    if (eFail == NvramFail::Open) {
        LOGP("open %s\n", stDev.sz);
        return NVRAM_REQUEST_FAILED;
    }
    if (eFail == NvramFail::Request) {
        const char *pszErr = std::strerror(errno);
        int nameLen = static_cast<int>(TEXT_FieldLen(pstEnv->szName, sizeof pstEnv->szName));
        if (ulRequest == NVRAM_IOC_GET) {
            LOGP("Failed to get nvram value of %.*s, errno(%s)\n", nameLen, pstEnv->szName, pszErr);
        } else {
            int valueLen = static_cast<int>(TEXT_FieldLen(pstEnv->szValue, sizeof pstEnv->szValue));
            LOGP("Failed to set nvram value(%.*s) of %.*s, errno(%s)\n", valueLen, pstEnv->szValue, nameLen,
                 pstEnv->szName, pszErr);
        }
        return NVRAM_REQUEST_FAILED;
    }
    return 0;
}

} // namespace

int update_nvram_GetEnv(NVRAM_ENV_S *pstEnv)
{
    return NvramRequest(pstEnv, NVRAM_IOC_GET);
}

int update_nvram_SetEnv(NVRAM_ENV_S *pstEnv)
{
    return NvramRequest(pstEnv, NVRAM_IOC_SET);
}

int SetEnvToFlash(NVRAM_ENV_S *pstEnv)
{
    const PLAT_PATH_S stPath = PLAT_Path("/dev/hal_nvram");
    const NvramFail eFail = DeviceRequest(stPath, pstEnv, NVRAM_IOC_SET);
    if (eFail == NvramFail::Open) {
        PRINT("open %s failed in %s at line %d", stPath.sz, "SetEnvToFlash", __LINE__);
        return -1;
    }
    if (eFail == NvramFail::Request) {
        PRINT("Failed to set nvram value(%s) of %s, errno(%s)", pstEnv->szValue, pstEnv->szName, std::strerror(errno));
        return -1;
    }
    return 0;
}
