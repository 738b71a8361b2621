// The partition writer: one byte range of a file into one flash partition,
// through the board's flash tools, with ten attempts.
//
// pszDev is a board device path from the profile ("/dev/mtd4"; mapped with
// PLAT_Path inside); pszFile is the host path of the file.
#pragma once

#include "core/nvram.h"

#include <cstdint>

[[nodiscard]] int UPDATE_WriteFlash(const char *pszDev, const char *pszFile, std::uint32_t ulFlashType,
                                    std::uint32_t ulFileOffset, std::uint32_t ulLength, std::uint32_t ulFlashOffset);
[[nodiscard]] int UPDATE_DebugWriteFlash(const char *pszDev, const char *pszFile, std::uint32_t ulFlashType,
                                         std::uint32_t ulFileOffset, std::uint32_t ulLength,
                                         std::uint32_t ulFlashOffset);
// Runs nothing: 0 when UPDATE_WriteFlash with these arguments could run its
// erase and write whole (command lines within the direct command path's
// limits, the image inside the device it goes to), else -1 after a message.
// Both writers make this check themselves before they erase.
[[nodiscard]] int UPDATE_CheckWriteFlash(const char *pszDev, const char *pszFile, std::uint32_t ulFlashType,
                                         std::uint32_t ulFileOffset, std::uint32_t ulLength,
                                         std::uint32_t ulFlashOffset);
