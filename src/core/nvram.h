// The NVRAM device: getting and setting one variable through its ioctl. The
// boot environment code and the partition writer both set variables; both
// go through this one device access.
#pragma once

#include "platform/board.h"

// The device could not be opened or refused the request.
constexpr int NVRAM_REQUEST_FAILED = -2;

// 0 with the value filled in, or NVRAM_REQUEST_FAILED after the message in
// the trace log.
[[nodiscard]] int update_nvram_GetEnv(NVRAM_ENV_S *pstEnv);
// 0 or NVRAM_REQUEST_FAILED after the message in the trace log.
[[nodiscard]] int update_nvram_SetEnv(NVRAM_ENV_S *pstEnv);
// Sets one NVRAM variable with the message on the console only; 0 or -1.
[[nodiscard]] int SetEnvToFlash(NVRAM_ENV_S *pstEnv);
