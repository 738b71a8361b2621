// Whether a package may be installed on this recorder, and whether the boot
// environment must be rewritten before the boot loader.
#pragma once

#include "core/status.h"

#include "package/version.h"

#include <cstddef>
#include <cstdint>

// Process-wide version values, written by UPDATE_CheckUpdateValid.
extern char g_szCurPubVersion[UPDATE_VERSION_LEN];
extern char g_szCurInnerVersion[UPDATE_VERSION_LEN];
extern char g_szImgPubVersion[UPDATE_VERSION_LEN];

// 0 may install, else UPDATE_VALID_REFUSED or UPDATE_VALID_INCOMPATIBLE. pszHead (256 bytes + NUL) is split in place
// and keeps head field 0; *puCrc is written only when the head has a field 3.
[[nodiscard]] int UPDATE_CheckUpdateValid(unsigned usForceFlag, char *pszHead, char *pszCompat, std::uint32_t *puCrc);
// Head field 3 of the 256-byte head pszHead (decimal text between the third
// and fourth '$', cut to 16 characters; the head ends at its first NUL):
// true with the text in szText and its value, as strtoul reads it on the
// recorder (low 32 bits), in *puCrc; false (nothing written) when the head
// has no field 3.
constexpr std::size_t PACKAGE_HEAD_CRC_TEXT_LEN = 17;
[[nodiscard]] bool UPDATE_ParseHeadCrc(const char *pszHead, char (&szText)[PACKAGE_HEAD_CRC_TEXT_LEN],
                                       std::uint32_t *puCrc);
// Reads the head of the package at pszBinFile: 0 with the CRC it expects (0
// when the head has no field 3), or -1 when the head cannot be read.
[[nodiscard]] int UPDATE_ReadHeadCrc(const char *pszBinFile, std::uint32_t *puCrc);
// 0 compatible, -1 not. The list is split in place.
[[nodiscard]] int UPDATE_CheckBoardCompatible(char *pszCompat, const char *pszBoardType);
// 1 when the boot environment must be rewritten first, else 0.
[[nodiscard]] int UPDATE_NeedUpdateEnv();
