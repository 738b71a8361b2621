// The partition writer: one byte range of a file into one flash partition,
// through the board's flash tools, with ten attempts.
//
// pszDev is a board device path from the profile ("/dev/mtd4"; mapped with
// PLAT_Path inside); pszFile is the host path of the file.
#pragma once

#include "platform/board.h"

#include <cstdint>

[[nodiscard]] int UPDATE_WriteFlash(const char *pszDev, const char *pszFile, std::uint32_t ulFlashType,
                                    std::uint32_t ulFileOffset, std::uint32_t ulLength, std::uint32_t ulFlashOffset);
[[nodiscard]] int UPDATE_DebugWriteFlash(const char *pszDev, const char *pszFile, std::uint32_t ulFlashType,
                                         std::uint32_t ulFileOffset, std::uint32_t ulLength,
                                         std::uint32_t ulFlashOffset);
// Sets one NVRAM variable; 0 or -1.
[[nodiscard]] int SetEnvToFlash(NVRAM_ENV_S *pstEnv);
