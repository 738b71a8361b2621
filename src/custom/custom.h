// OEM manufacture and configuration information, logos and resources.
#pragma once

#include "package/package.h"

#include <cstdint>

[[nodiscard]] int UPDATE_LoadCustom(const char *pszArchive);
[[nodiscard]] int UPDATE_LoadManuInfo(const char *pszFile);
[[nodiscard]] int UPDATE_AdaptManuInfo(const char *pszSrc, const char *pszDst);
[[nodiscard]] int UPDATE_LoadCfgInfo(const char *pszFile);
[[nodiscard]] int UPDATE_LoadLogoFile(const char *pszName);
[[nodiscard]] int UPDATE_LoadResFile(const char *pszName);

// The customisation step of the partition sequence: logs the length, and when
// the customisation slot is not empty and ulType lacks u-boot, extracts and
// writes the package's boot logo, extracts the archive and loads it. 0, or the
// status that ends the sequence.
[[nodiscard]] int UPDATE_RunCustomStep(const char *pszBinFile, const PACKAGE_FILE_S *pstLogo,
                                       const PACKAGE_FILE_S *pstCustom, std::uint32_t ulType);
