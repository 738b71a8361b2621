// Bringing the package onto the device and reading its head.
#pragma once

#include "flash/runner.h" // UPDATE_CMD_LEN

#include <cstdint>

struct UPDATE_REQUEST_S;

// Remote and local package names of the run (UPDATE_PATH_LEN bytes each).
// Fixed board paths come back mapped (PLAT_Path); a -local or -path
// directory is used as given.
void UPDATE_GetBinName(const UPDATE_REQUEST_S *req, char *pszRemoteName, char *pszLocalName);

// Builds the TFTP/FTP fetch command into pszCmd (UPDATE_CMD_LEN + 1 bytes);
// for the cloud transport runs the HTTP download instead. 0 or its code.
[[nodiscard]] int UPDATE_GetLoadCmd(unsigned usTransType, const char *pszRemote, const char *pszUser,
                                    const char *pszPassword, const char *pszRemoteFile, const char *pszCloudUrl,
                                    char *pszCmd);
// While a TFTP or FTP fetch runs: the size of the package it is bringing in
// (0 before the tool has created it); -1 when no such fetch runs.
[[nodiscard]] long long UPDATE_ShellFetchSize();
// 0 when the package is in place.
[[nodiscard]] int UPDATE_LoadRemoteFile(unsigned usTransType, const char *pszRemote, const char *pszUser,
                                        const char *pszPassword, const char *pszSrcFile, const char *pszCloudUrl);
// Fetches, then reads the 256-byte head and the 1792-byte compatibility list.
[[nodiscard]] int UPDATE_GetRemoteVersion(unsigned usTransType, const char *pszRemote, const char *pszUser,
                                          const char *pszPassword, const char *pszSrcFile, const char *pszCloudUrl,
                                          char *pszHead, char *pszCompat);
