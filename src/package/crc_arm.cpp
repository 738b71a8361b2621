// The package CRC engines of 32-bit ARM: folding with NEON's 8-bit
// polynomial multiply (VMULL.P8, any ARMv7 core with NEON) and with the
// crypto extension's 64-bit one (VMULL.P64, ARMv8 cores running 32-bit
// code). The target's baseline has no NEON, so both are compiled for it
// here alone and taken only where the kernel reports the unit (the
// auxiliary vector's HWCAP_NEON and HWCAP2_PMULL).
//
// The ARMv8 CRC32 instructions compute the bit-reflected CRC-32 over the
// same polynomial; this CRC is the unreflected one (MSB first), which they
// give only with every word bit-reversed (RBIT, REV) on the way in: about
// one instruction a byte, more than VMULL.P64 takes. Not used.
#include "package/crc.h"

#if defined(__arm__)

#include <asm/hwcap.h>
#include <sys/auxv.h>

#include <array>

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

// The folding loops are written in assembly: the compiler's register moves
// around the 64-bit halves cost a quarter more instructions. Both keep the
// lane registers in memory outside the loop (lanes: the 16-byte registers,
// low half first).

// Four lanes, each folded 512 bits forward onto its next block per round
// of 64 bytes: hi * (x^576 mod P) + lo * (x^512 mod P), then the block,
// whose halves come swapped from the load. len: a multiple of 64.
void FoldLanesP64(std::uint64_t (&lanes)[8], const std::uint8_t *p, std::size_t len)
{
    alignas(16) static constexpr std::uint64_t kK[2] = {XPowMod(512), XPowMod(512 + 64)};
    const std::uint8_t *end = p + len;
    std::uint64_t *s = lanes;
    // clang-format off
    __asm__ volatile("vld1.64 {d0-d3}, [%[s]]!\n\t"
                     "vld1.64 {d4-d7}, [%[s]]\n\t"
                     "sub %[s], %[s], #32\n\t"
                     "vld1.64 {d30-d31}, [%[k]]\n\t"
                     "1:\n\t"
                     "vld1.8 {d16-d19}, [%[p]]!\n\t"
                     "vld1.8 {d20-d23}, [%[p]]!\n\t"
                     "vmull.p64 q12, d1, d31\n\t"
                     "vmull.p64 q0, d0, d30\n\t"
                     "vmull.p64 q13, d3, d31\n\t"
                     "vmull.p64 q1, d2, d30\n\t"
                     "veor q0, q0, q12\n\t"
                     "veor q1, q1, q13\n\t"
                     "vmull.p64 q12, d5, d31\n\t"
                     "vmull.p64 q2, d4, d30\n\t"
                     "vmull.p64 q13, d7, d31\n\t"
                     "vmull.p64 q3, d6, d30\n\t"
                     "veor q2, q2, q12\n\t"
                     "veor q3, q3, q13\n\t"
                     "vrev64.8 q8, q8\n\t"
                     "vrev64.8 q9, q9\n\t"
                     "vrev64.8 q10, q10\n\t"
                     "vrev64.8 q11, q11\n\t"
                     "veor d0, d0, d17\n\t"
                     "veor d1, d1, d16\n\t"
                     "veor d2, d2, d19\n\t"
                     "veor d3, d3, d18\n\t"
                     "veor d4, d4, d21\n\t"
                     "veor d5, d5, d20\n\t"
                     "veor d6, d6, d23\n\t"
                     "veor d7, d7, d22\n\t"
                     "cmp %[p], %[end]\n\t"
                     "bne 1b\n\t"
                     "vst1.64 {d0-d3}, [%[s]]!\n\t"
                     "vst1.64 {d4-d7}, [%[s]]\n\t"
                     : [p] "+r"(p), [s] "+r"(s)
                     : [end] "r"(end), [k] "r"(kK)
                     : "cc", "memory", "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d16", "d17", "d18", "d19",
                       "d20", "d21", "d22", "d23", "d24", "d25", "d26", "d27", "d30", "d31");
    // clang-format on
}

// acc * x^D reduced to 96 bits: hi * (x^(D+64) mod P) + lo * (x^D mod P).
inline uint64x2_t Fold64(uint64x2_t acc, poly64_t kLo, poly64_t kHi)
{
    poly128_t h = vmull_p64(static_cast<poly64_t>(vgetq_lane_u64(acc, 1)), kHi);
    poly128_t l = vmull_p64(static_cast<poly64_t>(vgetq_lane_u64(acc, 0)), kLo);
    return veorq_u64(vreinterpretq_u64_p128(h), vreinterpretq_u64_p128(l));
}

// The byte j of the constants of a fold by 128 bits, one register each:
// lanes 0-3 byte j of x^192 mod P (the high half's), lanes 4-7 byte j of
// x^128 mod P (the low half's).
constexpr std::array<std::uint8_t, 32> MakeP8Consts()
{
    std::array<std::uint8_t, 32> c{};
    for (unsigned j = 0; j < 4; ++j) {
        for (unsigned i = 0; i < 8; ++i) {
            c[8 * j + i] = static_cast<std::uint8_t>((i < 4 ? XPowMod(128 + 64) : XPowMod(128)) >> (8 * j));
        }
    }
    return c;
}

// One lane folded 128 bits forward per block from 8x8-bit products, two
// blocks a round. The halves' even bytes (lanes 0-3: the high half's, 4-7:
// the low half's) and odd bytes are multiplied by byte j of their
// constants: a product of even byte 2i lands at bit 16i of its lane group as
// it should, one of odd byte 2i+1 one byte higher, and constant byte j
// shifts it by j bytes. Products of the same shift s (0-4 bytes) are summed
// into group g_s; the two lane groups of g_s belong to the two halves and
// are summed as well; the sums are shifted into place highest first (q10's
// high half stays zero for the first). len: a multiple of 32.
void FoldLaneP8(std::uint64_t (&lane)[2], const std::uint8_t *p, std::size_t len)
{
    alignas(16) static constexpr std::array<std::uint8_t, 32> kK = MakeP8Consts();
    const std::uint8_t *end = p + len;
    // clang-format off
#define CRC_P8_BLOCK(dh, dl)                                                                                         \
    "vuzp.8 d1, d0\n\t"                                                                                                \
    "vmull.p8 q11, d1, d2\n\t"                                                                                         \
    "vmull.p8 q12, d0, d2\n\t"                                                                                         \
    "vmull.p8 q13, d1, d3\n\t"                                                                                         \
    "vmull.p8 q14, d0, d3\n\t"                                                                                         \
    "vmull.p8 q15, d1, d4\n\t"                                                                                         \
    "veor q12, q12, q13\n\t"                                                                                           \
    "veor q14, q14, q15\n\t"                                                                                           \
    "vmull.p8 q13, d0, d4\n\t"                                                                                         \
    "vmull.p8 q15, d1, d5\n\t"                                                                                         \
    "vmull.p8 q0, d0, d5\n\t"                                                                                          \
    "veor q13, q13, q15\n\t"                                                                                           \
    "veor d20, d0, d1\n\t"                                                                                             \
    "vext.8 q0, q3, q10, #15\n\t"                                                                                      \
    "veor d0, d0, d26\n\t"                                                                                             \
    "veor d0, d0, d27\n\t"                                                                                             \
    "vext.8 q0, q3, q0, #15\n\t"                                                                                       \
    "veor d0, d0, d28\n\t"                                                                                             \
    "veor d0, d0, d29\n\t"                                                                                             \
    "vext.8 q0, q3, q0, #15\n\t"                                                                                       \
    "veor d0, d0, d24\n\t"                                                                                             \
    "veor d0, d0, d25\n\t"                                                                                             \
    "vext.8 q0, q3, q0, #15\n\t"                                                                                       \
    "veor d0, d0, d22\n\t"                                                                                             \
    "veor d0, d0, d23\n\t"                                                                                             \
    "veor d0, d0, " dl "\n\t"                                                                                          \
    "veor d1, d1, " dh "\n\t"
    __asm__ volatile("vld1.64 {d0-d1}, [%[s]]\n\t"
                     "vld1.8 {d2-d5}, [%[k]]\n\t"
                     "vmov.i8 q3, #0\n\t"
                     "vmov.i8 q10, #0\n\t"
                     "1:\n\t"
                     "vld1.8 {d16-d19}, [%[p]]!\n\t"
                     "vrev64.8 q8, q8\n\t"
                     "vrev64.8 q9, q9\n\t" CRC_P8_BLOCK("d16", "d17") CRC_P8_BLOCK("d18", "d19")
                     "cmp %[p], %[end]\n\t"
                     "bne 1b\n\t"
                     "vst1.64 {d0-d1}, [%[s]]\n\t"
                     : [p] "+r"(p)
                     : [end] "r"(end), [k] "r"(kK.data()), [s] "r"(lane)
                     : "cc", "memory", "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d16", "d17", "d18", "d19",
                       "d20", "d21", "d22", "d23", "d24", "d25", "d26", "d27", "d28", "d29", "d30", "d31");
#undef CRC_P8_BLOCK
    // clang-format on
}

inline uint64x2_t LoadLane(const std::uint64_t *lane)
{
    return vld1q_u64(lane);
}

} // namespace

std::uint32_t CRC_Mpeg2Pmull(std::uint32_t crc, const void *data, std::size_t len)
{
    const auto *p = static_cast<const std::uint8_t *>(data);
    if (len < 128) {
        return CRC_Mpeg2Sliced(crc, p, len);
    }
    const auto k128Lo = static_cast<poly64_t>(XPowMod(128));
    const auto k128Hi = static_cast<poly64_t>(XPowMod(128 + 64));
    alignas(16) std::uint64_t lanes[8];
    vst1q_u64(lanes, WithRegister(Load(p), crc));
    vst1q_u64(lanes + 2, Load(p + 16));
    vst1q_u64(lanes + 4, Load(p + 32));
    vst1q_u64(lanes + 6, Load(p + 48));
    p += 64;
    len -= 64;
    std::size_t whole = len / 64 * 64;
    if (whole != 0) {
        FoldLanesP64(lanes, p, whole);
        p += whole;
        len -= whole;
    }
    uint64x2_t acc = veorq_u64(Fold64(LoadLane(lanes), k128Lo, k128Hi), LoadLane(lanes + 2));
    acc = veorq_u64(Fold64(acc, k128Lo, k128Hi), LoadLane(lanes + 4));
    acc = veorq_u64(Fold64(acc, k128Lo, k128Hi), LoadLane(lanes + 6));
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
    alignas(16) std::uint64_t lane[2];
    vst1q_u64(lane, WithRegister(Load(p), crc));
    p += 16;
    len -= 16;
    std::size_t whole = len / 32 * 32;
    FoldLaneP8(lane, p, whole);
    p += whole;
    len -= whole;
    return Finish(LoadLane(lane), p, len);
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
