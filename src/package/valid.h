// Whether a package may be installed on this recorder, and whether the boot
// environment must be rewritten before the boot loader.
#pragma once

#include "core/status.h"

#include "package/version.h"

#include <cstdint>

// Process-wide version values, written by UPDATE_CheckUpdateValid.
extern char g_szCurPubVersion[UPDATE_VERSION_LEN];
extern char g_szCurInnerVersion[UPDATE_VERSION_LEN];
extern char g_szImgPubVersion[UPDATE_VERSION_LEN];

// 0 may install, else UPDATE_VALID_REFUSED or UPDATE_VALID_INCOMPATIBLE. pszHead (256 bytes + NUL) is split in place
// and keeps head field 0; *puCrc is written only when the head has a field 3.
[[nodiscard]] int UPDATE_CheckUpdateValid(unsigned usForceFlag, char *pszHead, char *pszCompat, std::uint32_t *puCrc);
// 0 compatible, -1 not. The list is split in place.
[[nodiscard]] int UPDATE_CheckBoardCompatible(char *pszCompat, const char *pszBoardType);
// 1 when the boot environment must be rewritten first, else 0.
[[nodiscard]] int UPDATE_NeedUpdateEnv();
