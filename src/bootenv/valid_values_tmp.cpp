// Stand-ins for definitions that belong to the package module (the validity
// check's process-wide versions and the standard CRC-32); this file goes when
// that module lands.
#include "package/package.h"
#include "package/valid.h"

#include <array>

char g_szCurPubVersion[UPDATE_VERSION_LEN];
char g_szImgPubVersion[UPDATE_VERSION_LEN];

namespace
{

constexpr std::array<std::uint32_t, 256> MakeCrcTable()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        }
        table[i] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

} // namespace

std::uint32_t UPDATE_Crc32(std::uint32_t crc, const void *data, std::size_t len)
{
    const auto *p = static_cast<const unsigned char *>(data);
    crc = ~crc;
    for (std::size_t i = 0; i < len; ++i) {
        crc = kCrcTable[(crc ^ p[i]) & 0xFFU] ^ (crc >> 8);
    }
    return ~crc;
}
