// The CRC engines behind UPDATE_Crc32Mpeg2, one per CPU kind, each exposed
// so that tests and the benchmark can hold them against the bytewise loop.
// All return the CRC-32/MPEG-2 register continued from crc (no reflection,
// no final inversion); all give bit-identical results.
#pragma once

#include <cstddef>
#include <cstdint>

// The reference: one table step per byte.
std::uint32_t CRC_Mpeg2Bytewise(std::uint32_t crc, const void *data, std::size_t len);
// Slicing-by-16 over the same polynomial: the path for CPUs without a
// carry-less multiply (ARMv7 without NEON).
std::uint32_t CRC_Mpeg2Sliced(std::uint32_t crc, const void *data, std::size_t len);
// Carry-less-multiply folding (PCLMULQDQ). Only valid when CRC_HaveClmul().
std::uint32_t CRC_Mpeg2Clmul(std::uint32_t crc, const void *data, std::size_t len);
// True when this CPU runs CRC_Mpeg2Clmul (always false off x86-64).
bool CRC_HaveClmul();
// The same folding on 512-bit registers (VPCLMULQDQ with AVX-512), four
// times the blocks per instruction. Only valid when CRC_HaveVpclmul().
std::uint32_t CRC_Mpeg2Vpclmul(std::uint32_t crc, const void *data, std::size_t len);
bool CRC_HaveVpclmul();
// 32-bit ARM: folding with the crypto extension's 64-bit polynomial multiply
// (VMULL.P64, ARMv8 cores running 32-bit code). Only valid when
// CRC_HavePmull() (always false off 32-bit ARM).
std::uint32_t CRC_Mpeg2Pmull(std::uint32_t crc, const void *data, std::size_t len);
bool CRC_HavePmull();
// 32-bit ARM: the same folding built from NEON's 8-bit polynomial multiply
// (VMULL.P8, ARMv7 cores with NEON). Only valid when CRC_HaveNeon().
std::uint32_t CRC_Mpeg2NeonP8(std::uint32_t crc, const void *data, std::size_t len);
bool CRC_HaveNeon();

using CRC_ENGINE = std::uint32_t (*)(std::uint32_t crc, const void *data, std::size_t len);

// Every engine, fastest first: "vpclmul512", "pclmul", "pmull64", "neon-p8",
// "slice16", "bytewise". have is null for the portable ones (every CPU runs
// them), else true when this CPU runs the engine.
struct CRC_ENGINE_INFO_S {
    const char *pszName;
    CRC_ENGINE engine;
    bool (*have)();
};
const CRC_ENGINE_INFO_S *CRC_Mpeg2Engines(std::size_t *pulCount);
// True when this CPU runs the engine.
bool CRC_EngineRuns(const CRC_ENGINE_INFO_S &info);

// The fastest engine this CPU runs; UPDATE_Crc32Mpeg2 picks it once.
CRC_ENGINE CRC_Mpeg2Best();
// Its name (one of CRC_Mpeg2Engines()).
const char *CRC_Mpeg2PathName();

// The engine UPDATE_Crc32Mpeg2 uses: the best one, chosen once per process,
// unless a benchmark forced another.
CRC_ENGINE CRC_Mpeg2Engine();
// For benchmarks and host tools only (the recorder's command line has no way
// to it): makes UPDATE_Crc32Mpeg2 use the engine of that name (one of
// CRC_Mpeg2Engines()) from now on. 0, or -1 when the name is unknown or this
// CPU cannot run that engine (nothing changes).
[[nodiscard]] int CRC_ForceEngine(const char *pszName);
