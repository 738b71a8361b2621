// The CRCs of both boot environment copies (/dev/mtd2, /dev/mtd7).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::uint32_t BOOTENV_SIZE_SMALL = 0x20000; // 128 KiB, release 22 P15 on
constexpr std::uint32_t BOOTENV_SIZE_LARGE = 0x80000; // 512 KiB, before

// The environment size that belongs to a package's public version string.
std::uint32_t BOOTENV_EnvSize(const char *pszPubVersion);

// What one copy holds, judged from the ulLen bytes read from its start.
struct BOOTENV_CHECK_S {
    bool bValidSmall; // its CRC covers 128 KiB
    bool bValidLarge; // its CRC covers 512 KiB (needs that many bytes)
    bool bEmpty;      // valid under neither and its first ulHeadLen bytes are
                      // erased: an erased copy or one whose rewrite was cut
                      // before its head was written; it holds nothing to keep
    // Just past the two NULs that end the variables (the first pair from
    // offset 4); 0 when the ulLen bytes hold none.
    std::size_t ulVarsEnd;
};
BOOTENV_CHECK_S BOOTENV_CheckCopy(const unsigned char *pCopy, std::size_t ulLen, std::size_t ulHeadLen);

// Brings both copies to a CRC over the size of the package's release
// (g_szImgPubVersion), one copy at a time, so that at every instant one copy
// stays valid: a copy valid under the other size is rewritten from its own
// variables (erase, write, read back and compare), with one CRC for both
// sizes where its variables leave the padding for it; an empty copy gets the
// variables of a valid one, first; so does a copy valid under neither size
// (a head page cut while it was programmed) when the other copy is valid,
// was read whole and its variables end inside the size the written copy
// gets; else such a copy is left as it is.
// 0 when both copies are right or nothing could be kept (no valid copy: the
// boot loader keeps running on its defaults, nothing is written); -1 on any
// failure, or when the only valid copy would have to be erased.
[[nodiscard]] int UPDATE_UpdateEnvCrc();
