// The package CRC on the recorder's CPU kind (ARMv7, built by
// scripts/test.d/package-armhf.sh and run under qemu-arm): the engine chosen
// there is the sliced table, and it must equal the bytewise reference.
// Prints a rough speed ratio (emulated, so only indicative).
#include "package/crc.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

int main()
{
    int failures = 0;
    auto check = [&](bool ok, const char *what) {
        if (!ok) {
            std::printf("FAIL: %s\n", what);
            ++failures;
        }
    };
    check(CRC_Mpeg2Bytewise(0xFFFFFFFFu, "123456789", 9) == 0x0376E6E7u, "check value");
    check(CRC_Mpeg2Best() == &CRC_Mpeg2Sliced, "sliced table chosen");
    check(!CRC_HaveClmul() && !CRC_HaveVpclmul(), "no folding path");
    std::mt19937 rng(1);
    std::vector<unsigned char> data(1 << 20);
    for (auto &b : data) {
        b = static_cast<unsigned char>(rng());
    }
    int cases = 0;
    for (std::size_t off = 0; off < 8; ++off) {
        for (std::size_t len = 0; len < 300; ++len, ++cases) {
            std::uint32_t init = rng() & 0xFFFFFFFFu;
            check(CRC_Mpeg2Sliced(init, data.data() + off, len) == CRC_Mpeg2Bytewise(init, data.data() + off, len),
                  "short length");
        }
    }
    for (int i = 0; i < 20; ++i, ++cases) {
        std::size_t off = rng() % 16;
        std::size_t len = rng() % (data.size() - off);
        check(CRC_Mpeg2Sliced(7, data.data() + off, len) == CRC_Mpeg2Bytewise(7, data.data() + off, len),
              "random length");
    }
    using Clock = std::chrono::steady_clock;
    auto time = [&](CRC_ENGINE fn) {
        auto t0 = Clock::now();
        volatile std::uint32_t sink = fn(0xFFFFFFFFu, data.data(), data.size());
        (void)sink;
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    double sliced = time(CRC_Mpeg2Sliced);
    double bytewise = time(CRC_Mpeg2Bytewise);
    std::printf("armhf CRC: %d cases, %d failures; table/bytewise speed (emulated) %.1fx\n", cases, failures,
                bytewise / sliced);
    return failures == 0 ? 0 : 1;
}
