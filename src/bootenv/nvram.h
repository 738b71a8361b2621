// NVRAM device and the slave chip's boot command.
#pragma once

// Rewrites slave_bootcmd for the slave memory map (0 or 1); the result of the
// fix-up (0 when fixed or nothing to fix).
[[nodiscard]] int UPDATE_UpdateMainEnv(unsigned char ucMap);
