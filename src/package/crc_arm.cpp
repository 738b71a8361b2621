// The package CRC engines of 32-bit ARM: folding with NEON's 8-bit
// polynomial multiply (VMULL.P8, any ARMv7 core with NEON) and with the
// crypto extension's 64-bit one (VMULL.P64, ARMv8 cores running 32-bit
// code). The target's baseline has no NEON, so both are compiled for it
// here alone and taken only where the kernel reports the unit (the
// auxiliary vector's HWCAP_NEON and HWCAP2_PMULL).
//
// The ARMv8 CRC32 instructions are of no use here: they compute the
// bit-reflected CRC-32, and this CRC is the unreflected one (MSB first).
#include "package/crc.h"

#if defined(__arm__)

#include <asm/hwcap.h>
#include <sys/auxv.h>

#pragma GCC push_options
#pragma GCC target("fpu=crypto-neon-fp-armv8")
#include <arm_neon.h>

namespace
{

constexpr std::uint32_t kPoly = 0x04C11DB7u;

// x^n mod P, the folding constants.
constexpr std::uint32_t XPowMod(unsigned n)
{
    std::uint32_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r = (r & 0x80000000u) != 0 ? (r << 1) ^ kPoly : r << 1;
    }
    return r;
}

// A 16-byte block as a polynomial (bit 127 the first bit of the message):
// low half in lane 0. The byte reversal leaves the halves swapped; the
// swap costs nothing on ARM (two 64-bit registers).
inline uint64x2_t Load(const std::uint8_t *p)
{
    uint8x16_t raw = vrev64q_u8(vld1q_u8(p));
    uint64x2_t v = vreinterpretq_u64_u8(raw);
    return vcombine_u64(vget_high_u64(v), vget_low_u64(v));
}

// The register as the 16 bytes of the message it stands for, then the
// table finishes: acc is congruent to the message so far, so its CRC from 0
// is the register.
inline std::uint32_t Finish(uint64x2_t acc, const std::uint8_t *p, std::size_t len)
{
    std::uint8_t rest[16];
    uint8x16_t be = vrev64q_u8(vreinterpretq_u8_u64(vcombine_u64(vget_high_u64(acc), vget_low_u64(acc))));
    vst1q_u8(rest, be);
    return CRC_Mpeg2Sliced(CRC_Mpeg2Sliced(0, rest, sizeof rest), p, len);
}

// Continuing from a register equals XOR-ing it into the first four bytes:
// the top 32 bits of the first block.
inline uint64x2_t WithRegister(uint64x2_t block, std::uint32_t crc)
{
    return veorq_u64(block, vreinterpretq_u64_u32(vsetq_lane_u32(crc, vdupq_n_u32(0), 3)));
}

// --- VMULL.P64 -----------------------------------------------------------

// acc * x^D reduced to 96 bits: hi * (x^(D+64) mod P) + lo * (x^D mod P).
inline uint64x2_t Fold64(uint64x2_t acc, poly64_t kLo, poly64_t kHi)
{
    poly128_t h = vmull_p64(static_cast<poly64_t>(vgetq_lane_u64(acc, 1)), kHi);
    poly128_t l = vmull_p64(static_cast<poly64_t>(vgetq_lane_u64(acc, 0)), kLo);
    return veorq_u64(vreinterpretq_u64_p128(h), vreinterpretq_u64_p128(l));
}

// --- VMULL.P8 ------------------------------------------------------------

// The bytes of the two 32-bit constants, byte j of each in one register:
// lanes 0-3 byte j of the high half's constant, lanes 4-7 the low half's.
struct P8_CONSTS_S {
    uint8x8_t k[4];
};

inline P8_CONSTS_S MakeP8(std::uint32_t kLo, std::uint32_t kHi)
{
    P8_CONSTS_S c{};
    for (int j = 0; j < 4; ++j) {
        uint8x8_t hi = vdup_n_u8(static_cast<std::uint8_t>(kHi >> (8 * j)));
        uint8x8_t lo = vdup_n_u8(static_cast<std::uint8_t>(kLo >> (8 * j)));
        c.k[j] = vext_u8(hi, lo, 4);
    }
    return c;
}

// The 128-bit register shifted up by one byte.
inline uint8x16_t ShiftByte(uint8x16_t v)
{
    return vextq_u8(vdupq_n_u8(0), v, 15);
}

// Fold64() from 8x8-bit products. The halves' even bytes (lanes 0-3: the
// high half's, 4-7: the low half's) and odd bytes are multiplied by byte j
// of their constants; a product of even byte 2i lands at bit 16i of its
// lane group as it should, one of odd byte 2i+1 one byte higher, and each
// constant byte j shifts it by j bytes. The two lane groups of a product
// belong to the two halves and are summed; the sums are then shifted into
// place, five byte offsets from 0 to 4, highest first.
inline uint64x2_t FoldP8(uint64x2_t acc, const P8_CONSTS_S &c)
{
    uint8x8x2_t eo = vuzp_u8(vreinterpret_u8_u64(vget_high_u64(acc)), vreinterpret_u8_u64(vget_low_u64(acc)));
    const uint8x8_t even = eo.val[0];
    const uint8x8_t odd = eo.val[1];
    // Group s: the products shifted by s bytes.
    uint8x16_t g4 = vreinterpretq_u8_p16(vmull_p8(vreinterpret_p8_u8(odd), vreinterpret_p8_u8(c.k[3])));
    uint8x16_t g3 =
        veorq_u8(vreinterpretq_u8_p16(vmull_p8(vreinterpret_p8_u8(even), vreinterpret_p8_u8(c.k[3]))),
                 vreinterpretq_u8_p16(vmull_p8(vreinterpret_p8_u8(odd), vreinterpret_p8_u8(c.k[2]))));
    uint8x16_t g2 =
        veorq_u8(vreinterpretq_u8_p16(vmull_p8(vreinterpret_p8_u8(even), vreinterpret_p8_u8(c.k[2]))),
                 vreinterpretq_u8_p16(vmull_p8(vreinterpret_p8_u8(odd), vreinterpret_p8_u8(c.k[1]))));
    uint8x16_t g1 =
        veorq_u8(vreinterpretq_u8_p16(vmull_p8(vreinterpret_p8_u8(even), vreinterpret_p8_u8(c.k[1]))),
                 vreinterpretq_u8_p16(vmull_p8(vreinterpret_p8_u8(odd), vreinterpret_p8_u8(c.k[0]))));
    uint8x16_t g0 = vreinterpretq_u8_p16(vmull_p8(vreinterpret_p8_u8(even), vreinterpret_p8_u8(c.k[0])));
    auto sum = [](uint8x16_t g) {
        uint8x8_t s = veor_u8(vget_low_u8(g), vget_high_u8(g));
        return vcombine_u8(s, vdup_n_u8(0));
    };
    uint8x16_t r = sum(g4);
    r = veorq_u8(ShiftByte(r), sum(g3));
    r = veorq_u8(ShiftByte(r), sum(g2));
    r = veorq_u8(ShiftByte(r), sum(g1));
    r = veorq_u8(ShiftByte(r), sum(g0));
    return vreinterpretq_u64_u8(r);
}

} // namespace

std::uint32_t CRC_Mpeg2Pmull(std::uint32_t crc, const void *data, std::size_t len)
{
    const auto *p = static_cast<const std::uint8_t *>(data);
    if (len < 128) {
        return CRC_Mpeg2Sliced(crc, p, len);
    }
    const auto k512Lo = static_cast<poly64_t>(XPowMod(512));
    const auto k512Hi = static_cast<poly64_t>(XPowMod(512 + 64));
    const auto k128Lo = static_cast<poly64_t>(XPowMod(128));
    const auto k128Hi = static_cast<poly64_t>(XPowMod(128 + 64));
    // Four independent lanes, each folded 512 bits forward onto its next
    // block.
    uint64x2_t x0 = WithRegister(Load(p), crc);
    uint64x2_t x1 = Load(p + 16);
    uint64x2_t x2 = Load(p + 32);
    uint64x2_t x3 = Load(p + 48);
    p += 64;
    len -= 64;
    while (len >= 64) {
        x0 = veorq_u64(Fold64(x0, k512Lo, k512Hi), Load(p));
        x1 = veorq_u64(Fold64(x1, k512Lo, k512Hi), Load(p + 16));
        x2 = veorq_u64(Fold64(x2, k512Lo, k512Hi), Load(p + 32));
        x3 = veorq_u64(Fold64(x3, k512Lo, k512Hi), Load(p + 48));
        p += 64;
        len -= 64;
    }
    uint64x2_t acc = veorq_u64(Fold64(x0, k128Lo, k128Hi), x1);
    acc = veorq_u64(Fold64(acc, k128Lo, k128Hi), x2);
    acc = veorq_u64(Fold64(acc, k128Lo, k128Hi), x3);
    while (len >= 16) {
        acc = veorq_u64(Fold64(acc, k128Lo, k128Hi), Load(p));
        p += 16;
        len -= 16;
    }
    return Finish(acc, p, len);
}

std::uint32_t CRC_Mpeg2NeonP8(std::uint32_t crc, const void *data, std::size_t len)
{
    const auto *p = static_cast<const std::uint8_t *>(data);
    if (len < 64) {
        return CRC_Mpeg2Sliced(crc, p, len);
    }
    const P8_CONSTS_S k128 = MakeP8(XPowMod(128), XPowMod(128 + 64));
    uint64x2_t acc = WithRegister(Load(p), crc);
    p += 16;
    len -= 16;
    while (len >= 16) {
        acc = veorq_u64(FoldP8(acc, k128), Load(p));
        p += 16;
        len -= 16;
    }
    return Finish(acc, p, len);
}

#pragma GCC pop_options

bool CRC_HaveNeon()
{
    return (getauxval(AT_HWCAP) & HWCAP_NEON) != 0;
}

bool CRC_HavePmull()
{
    return CRC_HaveNeon() && (getauxval(AT_HWCAP2) & HWCAP2_PMULL) != 0;
}

#else

std::uint32_t CRC_Mpeg2Pmull(std::uint32_t crc, const void *data, std::size_t len)
{
    return CRC_Mpeg2Sliced(crc, data, len);
}

std::uint32_t CRC_Mpeg2NeonP8(std::uint32_t crc, const void *data, std::size_t len)
{
    return CRC_Mpeg2Sliced(crc, data, len);
}

bool CRC_HaveNeon()
{
    return false;
}

bool CRC_HavePmull()
{
    return false;
}

#endif
