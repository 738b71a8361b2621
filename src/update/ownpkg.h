// The run's own copy of the package: brought once into a private directory
// this run made, opened once, checked once on that descriptor, and used as
// checked by every later step, extraction and hand-over.
#pragma once

#include "core/request.h"
#include "platform/platform.h"

#include <cstdint>

struct UPDATE_OWN_PACKAGE_S {
    UPDATE_OWN_PACKAGE_S() = default;
    UPDATE_OWN_PACKAGE_S(const UPDATE_OWN_PACKAGE_S &) = delete;
    UPDATE_OWN_PACKAGE_S &operator=(const UPDATE_OWN_PACKAGE_S &) = delete;
    // Forgets the checked package and removes the private directory when
    // this run made it (never before a launched tool that reads it ended:
    // the hand-over waits for it).
    ~UPDATE_OWN_PACKAGE_S();

    PLAT_FD fd;                        // the one descriptor every read goes through
    char szPath[UPDATE_PATH_LEN] = {}; // its name in the private directory
    bool bOwnDir = false;              // this run made the private directory
};

// Brings the package at pszBinFile into the private directory
// (PLAT_PRIVATE_DIR): a package this run fetched to /tmp/Program.bin is
// renamed there, any other is copied into a new file there; a package that
// already lies in the private directory (a launched tool's, given that
// directory by the run that launched it) is used where it lies. Then opens
// it (PLAT_OpenPrivateFile). 0, or -1 after the message (a private directory
// that is not this user's own, a copy that failed, a file that is not the
// run's own).
[[nodiscard]] int UPDATE_TakePackage(const char *pszBinFile, UPDATE_OWN_PACKAGE_S *pst);
// Checks the taken package in one pass (signature and CRC,
// UPDATE_CheckSignature) and makes it the checked package whose reads and
// CRC every later step uses. UPDATE_CheckSignature's status.
[[nodiscard]] int UPDATE_CheckOwnPackage(UPDATE_OWN_PACKAGE_S *pst);
// Reads head and compatibility list (PACKAGE_HEAD_LEN and PACKAGE_COMPAT_LEN
// bytes) of the taken package. 0, or -1 after the message.
[[nodiscard]] int UPDATE_ReadOwnHead(const UPDATE_OWN_PACKAGE_S *pst, char *pszHead, char *pszCompat);
// True when pszBinFile is the package's name in the private directory.
[[nodiscard]] bool UPDATE_IsPrivatePackage(const char *pszBinFile);
