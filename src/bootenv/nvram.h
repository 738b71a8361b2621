// The slave chip's boot command in NVRAM (the device itself: core/nvram.h).
#pragma once

#include "core/nvram.h"
#include "platform/board.h"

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
