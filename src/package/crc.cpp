#define LOG_MODULE "update_comm"
#include "main/log.h"
#include "package/crc.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// CRC-32/MPEG-2: polynomial 0x04C11DB7, most significant bit first.
constexpr std::uint32_t kPoly = 0x04C11DB7u;

using Table = std::array<std::uint32_t, 256>;

// Table k holds the register after byte i followed by k zero bytes; table 0
// is the classic one-byte table.
constexpr std::array<Table, 16> MakeTables()
{
    std::array<Table, 16> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        for (int b = 0; b < 8; ++b) {
            r = (r & 0x80000000u) != 0 ? (r << 1) ^ kPoly : r << 1;
        }
        t[0][i] = r;
    }
    for (std::size_t k = 1; k < t.size(); ++k) {
        for (std::size_t i = 0; i < 256; ++i) {
            std::uint32_t prev = t[k - 1][i];
            t[k][i] = (prev << 8) ^ t[0][prev >> 24];
        }
    }
    return t;
}

alignas(64) constexpr std::array<Table, 16> kTables = MakeTables();

inline std::uint32_t Step(std::uint32_t crc, std::uint8_t b)
{
    return (crc << 8) ^ kTables[0][(crc >> 24) ^ b];
}

} // namespace

std::uint32_t CRC_Mpeg2Bytewise(std::uint32_t crc, const void *data, std::size_t len)
{
    const auto *p = static_cast<const std::uint8_t *>(data);
    for (std::size_t i = 0; i < len; ++i) {
        crc = Step(crc, p[i]);
    }
    return crc;
}

std::uint32_t CRC_Mpeg2Sliced(std::uint32_t crc, const void *data, std::size_t len)
{
    const auto *p = static_cast<const std::uint8_t *>(data);
    // Byte loads keep this free of alignment and byte-order assumptions; the
    // sixteen lookups of a block are independent, which is where the speed is.
    while (len >= 16) {
        std::uint32_t w = crc ^ (static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
                                 static_cast<std::uint32_t>(p[2]) << 8 | p[3]);
        crc = kTables[15][w >> 24] ^ kTables[14][(w >> 16) & 0xFF] ^ kTables[13][(w >> 8) & 0xFF] ^
              kTables[12][w & 0xFF] ^ kTables[11][p[4]] ^ kTables[10][p[5]] ^ kTables[9][p[6]] ^
              kTables[8][p[7]] ^ kTables[7][p[8]] ^ kTables[6][p[9]] ^ kTables[5][p[10]] ^ kTables[4][p[11]] ^
              kTables[3][p[12]] ^ kTables[2][p[13]] ^ kTables[1][p[14]] ^ kTables[0][p[15]];
        p += 16;
        len -= 16;
    }
    while (len-- > 0) {
        crc = Step(crc, *p++);
    }
    return crc;
}

#if defined(__x86_64__)

namespace {

// x^n mod P, the folding constants.
constexpr std::uint64_t XPowMod(unsigned n)
{
    std::uint32_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r = (r & 0x80000000u) != 0 ? (r << 1) ^ kPoly : r << 1;
    }
    return r;
}

constexpr std::uint64_t kX512 = XPowMod(512);
constexpr std::uint64_t kX576 = XPowMod(512 + 64);
constexpr std::uint64_t kX128 = XPowMod(128);
constexpr std::uint64_t kX192 = XPowMod(128 + 64);

// A 16-byte block as a polynomial: bit 127 is the first bit of the message.
__attribute__((target("pclmul,ssse3"))) inline __m128i Load(const std::uint8_t *p)
{
    const __m128i rev = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), rev);
}

// acc * x^D reduced to 96 bits: hi64 * (x^(D+64) mod P) + lo64 * (x^D mod P),
// with k = {lo: x^D mod P, hi: x^(D+64) mod P}.
__attribute__((target("pclmul,ssse3"))) inline __m128i Fold(__m128i acc, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x11), _mm_clmulepi64_si128(acc, k, 0x00));
}

} // namespace

__attribute__((target("pclmul,ssse3"))) std::uint32_t CRC_Mpeg2Clmul(std::uint32_t crc, const void *data,
                                                                    std::size_t len)
{
    const auto *p = static_cast<const std::uint8_t *>(data);
    if (len < 128) {
        return CRC_Mpeg2Sliced(crc, p, len);
    }
    const __m128i k512 = _mm_set_epi64x(static_cast<long long>(kX576), static_cast<long long>(kX512));
    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kX192), static_cast<long long>(kX128));

    // Continuing from a register equals XOR-ing it into the first four bytes.
    __m128i x0 = _mm_xor_si128(Load(p), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
    __m128i x1 = Load(p + 16);
    __m128i x2 = Load(p + 32);
    __m128i x3 = Load(p + 48);
    p += 64;
    len -= 64;
    // Four independent lanes, each folded 512 bits forward onto its next block.
    while (len >= 64) {
        x0 = _mm_xor_si128(Fold(x0, k512), Load(p));
        x1 = _mm_xor_si128(Fold(x1, k512), Load(p + 16));
        x2 = _mm_xor_si128(Fold(x2, k512), Load(p + 32));
        x3 = _mm_xor_si128(Fold(x3, k512), Load(p + 48));
        p += 64;
        len -= 64;
    }
    x1 = _mm_xor_si128(Fold(x0, k128), x1);
    x2 = _mm_xor_si128(Fold(x1, k128), x2);
    x3 = _mm_xor_si128(Fold(x2, k128), x3);
    while (len >= 16) {
        x3 = _mm_xor_si128(Fold(x3, k128), Load(p));
        p += 16;
        len -= 16;
    }
    // x3 is congruent to the whole message so far; its CRC from 0 is the
    // register, which the table finishes along with the tail.
    std::uint8_t rest[16];
    const __m128i rev = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(rest), _mm_shuffle_epi8(x3, rev));
    crc = CRC_Mpeg2Sliced(0, rest, sizeof rest);
    return CRC_Mpeg2Sliced(crc, p, len);
}

bool CRC_HaveClmul()
{
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
}

#else

std::uint32_t CRC_Mpeg2Clmul(std::uint32_t crc, const void *data, std::size_t len)
{
    return CRC_Mpeg2Sliced(crc, data, len);
}

bool CRC_HaveClmul()
{
    return false;
}

#endif

const char *CRC_Mpeg2PathName()
{
    return CRC_HaveClmul() ? "pclmul" : "slice16";
}
