// The package CRC on the recorder's CPU kind (32-bit ARM, built by
// scripts/test.d/package-armhf.sh and run under qemu-arm with several CPU
// models): every engine this CPU runs equals the bytewise reference on all
// short lengths and alignments and on random long ones, and the dispatch
// picks the engine named on the command line (the fastest of the model).
// Usage: crc_check EXPECTED_ENGINE
#include "package/crc.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    int failures = 0;
    auto check = [&](bool ok, const char *what, const char *engine, std::size_t off, std::size_t len) {
        if (!ok && failures++ < 10) {
            std::printf("FAIL: %s: %s off %zu len %zu\n", engine, what, off, len);
        }
    };
    check(CRC_Mpeg2Bytewise(0xFFFFFFFFu, "123456789", 9) == 0x0376E6E7u, "check value", "bytewise", 0, 9);
    const char *want = argc > 1 ? argv[1] : "";
    check(std::strcmp(CRC_Mpeg2PathName(), want) == 0, "dispatch", CRC_Mpeg2PathName(), 0, 0);
    std::mt19937 rng(1);
    std::vector<unsigned char> data(1 << 20);
    for (auto &b : data) {
        b = static_cast<unsigned char>(rng());
    }
    std::size_t count = 0;
    const CRC_ENGINE_INFO_S *engines = CRC_Mpeg2Engines(&count);
    int cases = 0;
    std::string ran;
    for (std::size_t e = 0; e < count; ++e) {
        if (!CRC_EngineRuns(engines[e])) {
            continue;
        }
        ran += std::string(" ") + engines[e].pszName;
        CRC_ENGINE fn = engines[e].engine;
        for (std::size_t off = 0; off < 16; ++off) {
            for (std::size_t len = 0; len < 600; ++len, ++cases) {
                auto init = static_cast<std::uint32_t>(rng());
                check(fn(init, data.data() + off, len) == CRC_Mpeg2Bytewise(init, data.data() + off, len),
                      "short length", engines[e].pszName, off, len);
            }
        }
        for (int i = 0; i < 30; ++i, ++cases) {
            std::size_t off = rng() % 64;
            std::size_t len = rng() % (data.size() - off);
            auto init = static_cast<std::uint32_t>(rng());
            std::uint32_t whole = CRC_Mpeg2Bytewise(init, data.data() + off, len);
            check(fn(init, data.data() + off, len) == whole, "random length", engines[e].pszName, off, len);
            std::size_t cut = len == 0 ? 0 : rng() % len;
            check(fn(fn(init, data.data() + off, cut), data.data() + off + cut, len - cut) == whole, "split",
                  engines[e].pszName, off, cut);
        }
    }
    std::printf("armhf CRC: engines%s (chosen %s): %d cases, %d failures\n", ran.c_str(), CRC_Mpeg2PathName(), cases,
                failures);
    return failures == 0 ? 0 : 1;
}
