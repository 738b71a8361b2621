// One boot environment copy: the size decision of a package's public version
// and the check of a copy under both sizes. The input is the version text, a
// NUL, and the first bytes of the copy (the rest of its 512 KiB reads as
// erased flash, 0xFF); without a NUL it is all version.
#include "bootenv/envcrc.h"
#include "fuzz_support.h"
#include "package/package.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr std::size_t kHead = 2048;

// The release rule read the plain way: positions 4-5 and 7-8 (from 1) as
// two-character texts, NUL past the end of the version.
std::uint32_t ReferenceSize(const std::string &ver)
{
    auto field = [&](std::size_t pos) {
        std::string f(2, '\0');
        for (std::size_t i = 0; i < 2 && pos - 1 + i < ver.size(); ++i) {
            f[i] = ver[pos - 1 + i];
        }
        return f.substr(0, f.find('\0'));
    };
    std::string release = field(4);
    std::string patch = field(7);
    return release > "22" || (release == "22" && patch >= "15") ? BOOTENV_SIZE_SMALL : BOOTENV_SIZE_LARGE;
}

void StoreCrc(std::vector<unsigned char> &copy, std::uint32_t size)
{
    std::uint32_t crc = UPDATE_Crc32(0, copy.data() + 4, size - 4);
    for (int i = 0; i < 4; ++i) {
        copy[static_cast<std::size_t>(i)] = static_cast<unsigned char>(crc >> (8 * i));
    }
}

void CheckConsistent(const BOOTENV_CHECK_S &st, const std::vector<unsigned char> &copy, std::size_t len)
{
    if (st.bEmpty) {
        FUZZ_CHECK(!st.bValidSmall && !st.bValidLarge);
        FUZZ_CHECK(std::all_of(copy.begin(), copy.begin() + static_cast<long>(std::min(kHead, len)),
                               [](unsigned char b) { return b == 0xFF; }));
    }
    FUZZ_CHECK(len >= BOOTENV_SIZE_LARGE || !st.bValidLarge);
    FUZZ_CHECK(len >= BOOTENV_SIZE_SMALL || !st.bValidSmall);
    // The end of the variables is the first pair of NULs from offset 4.
    const std::size_t end = st.ulVarsEnd;
    FUZZ_CHECK(end == 0 || (end >= 6 && end <= len && copy[end - 2] == 0 && copy[end - 1] == 0));
    for (std::size_t i = 4; i + 1 < (end != 0 ? end - 1 : len); ++i) {
        FUZZ_CHECK(copy[i] != 0 || copy[i + 1] != 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const void *nul = std::memchr(data, '\0', size);
    std::size_t split = nul != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t *>(nul) - data) : size;
    std::string version(reinterpret_cast<const char *>(data), split);
    const std::uint32_t envSize = BOOTENV_EnvSize(version.c_str());
    FUZZ_CHECK(envSize == ReferenceSize(version));

    std::vector<unsigned char> copy(BOOTENV_SIZE_LARGE, 0xFF);
    std::size_t given = split < size ? std::min<std::size_t>(size - split - 1, copy.size()) : 0;
    std::memcpy(copy.data(), data + split + (split < size ? 1 : 0), given);

    // The copy as read whole, and as read from a shorter device.
    BOOTENV_CHECK_S before = BOOTENV_CheckCopy(copy.data(), copy.size(), kHead);
    CheckConsistent(before, copy, copy.size());
    const std::size_t shortLen = given < BOOTENV_SIZE_SMALL ? given : BOOTENV_SIZE_SMALL;
    BOOTENV_CHECK_S cut = BOOTENV_CheckCopy(copy.data(), shortLen, kHead);
    CheckConsistent(cut, copy, shortLen);
    FUZZ_CHECK(shortLen < BOOTENV_SIZE_SMALL || cut.bValidSmall == before.bValidSmall);

    // What lies past 128 KiB never decides the small size.
    std::vector<unsigned char> beyond = copy;
    beyond[BOOTENV_SIZE_SMALL + (given % (BOOTENV_SIZE_LARGE - BOOTENV_SIZE_SMALL))] ^= 0x5A;
    FUZZ_CHECK(BOOTENV_CheckCopy(beyond.data(), beyond.size(), kHead).bValidSmall == before.bValidSmall);

    // A CRC over the release's size makes the copy valid under it, never
    // empty; one changed byte of its data area makes it invalid again.
    std::vector<unsigned char> fixed = copy;
    StoreCrc(fixed, envSize);
    BOOTENV_CHECK_S after = BOOTENV_CheckCopy(fixed.data(), fixed.size(), kHead);
    FUZZ_CHECK(envSize == BOOTENV_SIZE_SMALL ? after.bValidSmall : after.bValidLarge);
    FUZZ_CHECK(!after.bEmpty);
    std::size_t at = 4 + given % (envSize - 4);
    fixed[at] ^= static_cast<unsigned char>(1U << (given % 8));
    after = BOOTENV_CheckCopy(fixed.data(), fixed.size(), kHead);
    FUZZ_CHECK(!(envSize == BOOTENV_SIZE_SMALL ? after.bValidSmall : after.bValidLarge));
    return 0;
}
