// NVRAM device and the slave chip's boot command.
#pragma once

#include "platform/board.h"

// The device could not be opened or refused the request.
constexpr int NVRAM_REQUEST_FAILED = -2;

// 0 with the value filled in, or NVRAM_REQUEST_FAILED.
[[nodiscard]] int update_nvram_GetEnv(NVRAM_ENV_S *pstEnv);
// 0 or NVRAM_REQUEST_FAILED.
[[nodiscard]] int update_nvram_SetEnv(NVRAM_ENV_S *pstEnv);
// Rebuilds the slave boot command for the map. pszValue is split in place;
// pszNewValue holds NVRAM_VALUE_LEN bytes. 0 or -1; *pbChanged 1 when rebuilt.
[[nodiscard]] int update_nvram_ProcSlaveBootCmd(char *pszValue, char *pszNewValue, int *pbChanged, unsigned char ucMap);
[[nodiscard]] int update_nvram_FixupSlaveCmdEnv4Hi3536(unsigned char ucMap);
// Gets and rebuilds slave_bootcmd for the map as the fix-up does, and sets
// nothing: 0 when the fix-up would find nothing it cannot do before its set,
// else the get's or the rebuild's result after the messages.
[[nodiscard]] int update_nvram_CheckSlaveCmdEnv(unsigned char ucMap);
// Rewrites slave_bootcmd for the slave memory map (0 or 1); the result of the
// fix-up (0 when fixed or nothing to fix).
[[nodiscard]] int UPDATE_UpdateMainEnv(unsigned char ucMap);
[[nodiscard]] int UPDATE_CheckSlaveUbootUp();
// The condition of UPDATE_CheckSlaveUbootUp, without its message.
[[nodiscard]] bool UPDATE_SlaveUbootUpNeeded();
[[nodiscard]] int UPDATE_CheckSlaveUbootDown();
// The condition of UPDATE_CheckSlaveUbootDown, without its message.
[[nodiscard]] bool UPDATE_SlaveUbootDownNeeded();
