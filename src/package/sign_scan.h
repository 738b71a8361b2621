// The one pass of the signature check, shared by the check and the host
// tools' signing (package/sign.cpp, package/signtool.cpp).
#pragma once

#include "package/sign.h"

#include <sodium.h>

#include <cstddef>
#include <cstdint>

// One pass over a package from offset 0: the payload CRC, the Ed25519ph
// message hash of the file with the record as zeros, and the record as the
// file holds it.
struct PACKAGE_SCAN_S {
    crypto_sign_ed25519ph_state stPh;
    std::uint64_t ullPos;
    std::uint32_t ulCrc; // as UPDATE_CountCrc computes it
    std::uint8_t aucRecord[PACKAGE_SIG_LEN];
    std::size_t ulRecordLen; // bytes of the record the file holds
};
// 0, or -1 with errno when the file cannot be read.
[[nodiscard]] int UPDATE_ScanForSignature(int fd, PACKAGE_SCAN_S *pst);
