#define LOG_MODULE "update_comm"
#include "package/crc.h"
#include "core/log.h"

#include <array>
#include <cstring>
#include <iterator>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace
{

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
              kTables[12][w & 0xFF] ^ kTables[11][p[4]] ^ kTables[10][p[5]] ^ kTables[9][p[6]] ^ kTables[8][p[7]] ^
              kTables[7][p[8]] ^ kTables[6][p[9]] ^ kTables[5][p[10]] ^ kTables[4][p[11]] ^ kTables[3][p[12]] ^
              kTables[2][p[13]] ^ kTables[1][p[14]] ^ kTables[0][p[15]];
        p += 16;
        len -= 16;
    }
    while (len-- > 0) {
        crc = Step(crc, *p++);
    }
    return crc;
}

#if defined(__x86_64__)

namespace
{

// x^n mod P, the folding constants.
constexpr std::uint64_t XPowMod(unsigned n)
{
    std::uint32_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r = (r & 0x80000000u) != 0 ? (r << 1) ^ kPoly : r << 1;
    }
    return r;
}

constexpr std::uint64_t kX2048 = XPowMod(2048);
constexpr std::uint64_t kX2112 = XPowMod(2048 + 64);
constexpr std::uint64_t kX512 = XPowMod(512);
constexpr std::uint64_t kX576 = XPowMod(512 + 64);
constexpr std::uint64_t kX1024 = XPowMod(1024);
constexpr std::uint64_t kX1088 = XPowMod(1024 + 64);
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

// Folds the remaining whole blocks into acc, then lets the table finish: acc
// is congruent to the whole message so far, so its CRC from 0 is the register.
__attribute__((target("pclmul,ssse3"))) inline std::uint32_t FinishFold(__m128i acc, __m128i k128,
                                                                        const std::uint8_t *p, std::size_t len)
{
    while (len >= 16) {
        acc = _mm_xor_si128(Fold(acc, k128), Load(p));
        p += 16;
        len -= 16;
    }
    std::uint8_t rest[16];
    const __m128i rev = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(rest), _mm_shuffle_epi8(acc, rev));
    return CRC_Mpeg2Sliced(CRC_Mpeg2Sliced(0, rest, sizeof rest), p, len);
}

} // namespace

__attribute__((target("pclmul,ssse3"))) std::uint32_t CRC_Mpeg2Clmul(std::uint32_t crc, const void *data,
                                                                     std::size_t len)
{
    const auto *p = static_cast<const std::uint8_t *>(data);
    if (len < 256) {
        return CRC_Mpeg2Sliced(crc, p, len);
    }
    const __m128i k1024 = _mm_set_epi64x(static_cast<long long>(kX1088), static_cast<long long>(kX1024));
    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kX192), static_cast<long long>(kX128));

    // Eight independent lanes hide the multiply's latency; each is folded
    // 1024 bits forward onto its next block. (Written out: the compiler
    // keeps an array of lanes in memory.)
    __m128i x0 = Load(p);
    __m128i x1 = Load(p + 16);
    __m128i x2 = Load(p + 32);
    __m128i x3 = Load(p + 48);
    __m128i x4 = Load(p + 64);
    __m128i x5 = Load(p + 80);
    __m128i x6 = Load(p + 96);
    __m128i x7 = Load(p + 112);
    // Continuing from a register equals XOR-ing it into the first four bytes.
    x0 = _mm_xor_si128(x0, _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
    p += 128;
    len -= 128;
    while (len >= 128) {
        x0 = _mm_xor_si128(Fold(x0, k1024), Load(p));
        x1 = _mm_xor_si128(Fold(x1, k1024), Load(p + 16));
        x2 = _mm_xor_si128(Fold(x2, k1024), Load(p + 32));
        x3 = _mm_xor_si128(Fold(x3, k1024), Load(p + 48));
        x4 = _mm_xor_si128(Fold(x4, k1024), Load(p + 64));
        x5 = _mm_xor_si128(Fold(x5, k1024), Load(p + 80));
        x6 = _mm_xor_si128(Fold(x6, k1024), Load(p + 96));
        x7 = _mm_xor_si128(Fold(x7, k1024), Load(p + 112));
        p += 128;
        len -= 128;
    }
    __m128i acc = x0;
    for (__m128i next : {x1, x2, x3, x4, x5, x6, x7}) {
        acc = _mm_xor_si128(Fold(acc, k128), next);
    }
    return FinishFold(acc, k128, p, len);
}

#define CRC_WIDE_TARGET __attribute__((target("avx512f,avx512bw,vpclmulqdq,pclmul,ssse3")))

namespace
{

constexpr std::array<std::uint8_t, 64> MakeReverse4()
{
    std::array<std::uint8_t, 64> r{};
    for (std::size_t i = 0; i < r.size(); ++i) {
        r[i] = static_cast<std::uint8_t>(15 - i % 16);
    }
    return r;
}

alignas(64) constexpr std::array<std::uint8_t, 64> kReverse4 = MakeReverse4();

// The same constant pair in all four lanes.
CRC_WIDE_TARGET inline __m512i Pair4(std::uint64_t hi, std::uint64_t lo)
{
    auto h = static_cast<long long>(hi);
    auto l = static_cast<long long>(lo);
    return _mm512_set_epi64(h, l, h, l, h, l, h, l);
}

// Four 16-byte blocks, each as Load() makes it.
CRC_WIDE_TARGET inline __m512i Load4(const std::uint8_t *p)
{
    return _mm512_shuffle_epi8(_mm512_loadu_si512(p), _mm512_load_si512(kReverse4.data()));
}

// Fold() on four lanes at once, with the next blocks XOR-ed in.
CRC_WIDE_TARGET inline __m512i Fold4(__m512i acc, __m512i k, __m512i next)
{
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(acc, k, 0x11), _mm512_clmulepi64_epi128(acc, k, 0x00),
                                     next, 0x96);
}

} // namespace

CRC_WIDE_TARGET std::uint32_t CRC_Mpeg2Vpclmul(std::uint32_t crc, const void *data, std::size_t len)
{
    const auto *p = static_cast<const std::uint8_t *>(data);
    if (len < 512) {
        return CRC_Mpeg2Clmul(crc, p, len);
    }
    const __m512i k2048 = Pair4(kX2112, kX2048);
    const __m512i k512 = Pair4(kX576, kX512);
    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kX192), static_cast<long long>(kX128));

    // Sixteen lanes in four registers, each folded 2048 bits forward.
    __m512i z0 = _mm512_xor_si512(
        Load4(p), _mm512_inserti32x4(_mm512_setzero_si512(), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0), 0));
    __m512i z1 = Load4(p + 64);
    __m512i z2 = Load4(p + 128);
    __m512i z3 = Load4(p + 192);
    p += 256;
    len -= 256;
    while (len >= 256) {
        z0 = Fold4(z0, k2048, Load4(p));
        z1 = Fold4(z1, k2048, Load4(p + 64));
        z2 = Fold4(z2, k2048, Load4(p + 128));
        z3 = Fold4(z3, k2048, Load4(p + 192));
        p += 256;
        len -= 256;
    }
    z1 = Fold4(z0, k512, z1);
    z2 = Fold4(z1, k512, z2);
    z3 = Fold4(z2, k512, z3);
    // The four lanes of z3, first to last, into one.
    alignas(64) __m128i lanes[4];
    _mm512_store_si512(lanes, z3);
    // Only 128-bit registers from here on. Leaving the upper halves dirty
    // makes every later legacy-SSE instruction of the process (the 128-bit
    // path among them) pay for merging them: about half its speed.
    _mm256_zeroupper();
    __m128i acc = lanes[0];
    acc = _mm_xor_si128(Fold(acc, k128), lanes[1]);
    acc = _mm_xor_si128(Fold(acc, k128), lanes[2]);
    acc = _mm_xor_si128(Fold(acc, k128), lanes[3]);
    return FinishFold(acc, k128, p, len);
}

bool CRC_HaveVpclmul()
{
    return CRC_HaveClmul() && __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512bw");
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

std::uint32_t CRC_Mpeg2Vpclmul(std::uint32_t crc, const void *data, std::size_t len)
{
    return CRC_Mpeg2Sliced(crc, data, len);
}

bool CRC_HaveVpclmul()
{
    return false;
}

#endif

namespace
{

constexpr CRC_ENGINE_INFO_S kEngines[] = {
    {"vpclmul512", CRC_Mpeg2Vpclmul, CRC_HaveVpclmul},
    {"pclmul", CRC_Mpeg2Clmul, CRC_HaveClmul},
    {"pmull64", CRC_Mpeg2Pmull, CRC_HavePmull},
    {"neon-p8", CRC_Mpeg2NeonP8, CRC_HaveNeon},
    {"slice16", CRC_Mpeg2Sliced, nullptr},
    {"bytewise", CRC_Mpeg2Bytewise, nullptr},
};

const CRC_ENGINE_INFO_S &BestInfo()
{
    for (const CRC_ENGINE_INFO_S &e : kEngines) {
        if (CRC_EngineRuns(e)) {
            return e;
        }
    }
    return kEngines[std::size(kEngines) - 1];
}

} // namespace

const CRC_ENGINE_INFO_S *CRC_Mpeg2Engines(std::size_t *pulCount)
{
    *pulCount = std::size(kEngines);
    return kEngines;
}

bool CRC_EngineRuns(const CRC_ENGINE_INFO_S &info)
{
    return info.have == nullptr || info.have();
}

CRC_ENGINE CRC_Mpeg2Best()
{
    return BestInfo().engine;
}

const char *CRC_Mpeg2PathName()
{
    return BestInfo().pszName;
}

namespace
{

CRC_ENGINE g_forcedEngine = nullptr;

} // namespace

CRC_ENGINE CRC_Mpeg2Engine()
{
    // A folding path where the CPU has a carry-less multiply, the sliced
    // table elsewhere; the check runs once.
    static const CRC_ENGINE best = CRC_Mpeg2Best();
    return g_forcedEngine != nullptr ? g_forcedEngine : best;
}

int CRC_ForceEngine(const char *pszName)
{
    for (const CRC_ENGINE_INFO_S &e : kEngines) {
        if (std::strcmp(e.pszName, pszName) == 0 && CRC_EngineRuns(e)) {
            g_forcedEngine = e.engine;
            return 0;
        }
    }
    return -1;
}
