// Package CRC speed, side by side in one run on one file in page cache:
//   read      reading the file in 256 KiB chunks, nothing else
//   package   UPDATE_CountCrc (the path the tool uses on this CPU)
//   cksum     coreutils cksum on the same file (a child process)
//   pclmul    read + the 128-bit folding path (where the CPU has it; the
//             package row uses the 512-bit one where the CPU has that)
//   table     read + the slicing-by-16 table path
//   bytewise  read + the one-table-step-per-byte reference
// and then each engine alone on one 256 KiB chunk held in cache (no read),
// which separates the engine's own rate from the cost of reading.
// Each figure is the best of several rounds. Usage:
//   crc_bench [--size MIB] [--rounds N] [FILE]
// Without FILE a file of MIB (default 256) MiB of random bytes is made in
// $TMPDIR (or /tmp) and removed afterwards.
#include "package/crc.h"
#include "package/package.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using Engine = std::uint32_t (*)(std::uint32_t, const void *, std::size_t);

double Seconds(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Reads the file from offset 4096 in 256 KiB chunks, through engine when given.
bool ReadPass(const std::string &path, Engine engine, std::uint32_t *crc)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    std::vector<unsigned char> buf(PACKAGE_CHUNK);
    std::uint32_t c = 0xFFFFFFFFu;
    bool ok = lseek(fd, static_cast<off_t>(PACKAGE_HEADER_AREA), SEEK_SET) >= 0;
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0) {
            ok = ok && n == 0;
            break;
        }
        if (engine != nullptr) {
            c = engine(c, buf.data(), static_cast<std::size_t>(n));
        }
    }
    close(fd);
    *crc = c;
    return ok;
}

bool PackagePass(const std::string &path, std::uint32_t *crc)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    bool ok = UPDATE_CountCrc(fd, crc) == 0;
    close(fd);
    return ok;
}

bool CksumPass(const std::string &path)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string file = path;
    char arg0[] = "cksum";
    char *argv[] = {arg0, file.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "cksum", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        return false;
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// GB/s of engine over one chunk-sized buffer in cache, best of rounds.
double InCacheRate(Engine engine, int rounds)
{
    std::vector<unsigned char> buf(PACKAGE_CHUNK);
    std::mt19937 rng(7);
    for (auto &b : buf) {
        b = static_cast<unsigned char>(rng());
    }
    std::uint32_t c = 0xFFFFFFFFu;
    double best = 1e30;
    constexpr int kPasses = 256; // 64 MiB a round
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        for (int i = 0; i < kPasses; ++i) {
            c = engine(c, buf.data(), buf.size());
        }
        best = std::min(best, Seconds(t0));
    }
    // Keeps the calls from being dropped.
    volatile std::uint32_t sink = c;
    (void)sink;
    return static_cast<double>(buf.size()) * kPasses / best / 1e9;
}

struct RESULT_S {
    const char *name;
    double seconds = 1e30;
    bool ok = true;
};

} // namespace

int main(int argc, char **argv)
{
    std::size_t mib = 256;
    int rounds = 5;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--size" && i + 1 < argc) {
            mib = std::strtoul(argv[++i], nullptr, 10);
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (a == "-h" || a == "--help") {
            std::puts("usage: crc_bench [--size MIB] [--rounds N] [FILE]");
            return 0;
        } else {
            path = a;
        }
    }
    bool made = false;
    if (path.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        path = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/crc_bench.XXXXXX";
        int fd = mkstemp(path.data());
        if (fd < 0) {
            std::perror("mkstemp");
            return 1;
        }
        made = true;
        std::mt19937_64 rng(42);
        std::vector<std::uint64_t> block(1 << 17); // 1 MiB
        for (std::size_t m = 0; m < mib; ++m) {
            for (auto &w : block) {
                w = rng();
            }
            if (write(fd, block.data(), block.size() * 8) != static_cast<ssize_t>(block.size() * 8)) {
                std::perror("write");
                close(fd);
                unlink(path.c_str());
                return 1;
            }
        }
        close(fd);
    }
    std::uint32_t crc = 0;
    (void)ReadPass(path, nullptr, &crc); // into page cache

    RESULT_S read{"read"}, package{"package"}, cksum{"cksum"}, pclmul{"pclmul"}, table{"table"}, bytewise{"bytewise"};
    std::uint32_t crcPackage = 0, crcPclmul = 0, crcTable = 0, crcBytewise = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        read.ok = ReadPass(path, nullptr, &crc) && read.ok;
        read.seconds = std::min(read.seconds, Seconds(t0));

        t0 = Clock::now();
        package.ok = PackagePass(path, &crcPackage) && package.ok;
        package.seconds = std::min(package.seconds, Seconds(t0));

        t0 = Clock::now();
        cksum.ok = CksumPass(path) && cksum.ok;
        cksum.seconds = std::min(cksum.seconds, Seconds(t0));

        if (CRC_HaveClmul()) {
            t0 = Clock::now();
            pclmul.ok = ReadPass(path, CRC_Mpeg2Clmul, &crcPclmul) && pclmul.ok;
            pclmul.seconds = std::min(pclmul.seconds, Seconds(t0));
        }

        t0 = Clock::now();
        table.ok = ReadPass(path, CRC_Mpeg2Sliced, &crcTable) && table.ok;
        table.seconds = std::min(table.seconds, Seconds(t0));
    }
    // The reference is slow; fewer rounds suffice.
    for (int r = 0; r < (rounds < 2 ? rounds : 2); ++r) {
        auto t0 = Clock::now();
        bytewise.ok = ReadPass(path, CRC_Mpeg2Bytewise, &crcBytewise) && bytewise.ok;
        bytewise.seconds = std::min(bytewise.seconds, Seconds(t0));
    }
    if (made) {
        unlink(path.c_str());
    }

    double mb = static_cast<double>(mib) * 1048576.0 / 1e6;
    std::printf("file: %zu MiB, best of %d rounds, package CRC path: %s\n", mib, rounds, CRC_Mpeg2PathName());
    for (const RESULT_S *x : {&read, &package, &cksum, &pclmul, &table, &bytewise}) {
        if (x == &pclmul && !CRC_HaveClmul()) {
            continue;
        }
        std::printf("  %-9s %8.3f s %9.0f MB/s%s\n", x->name, x->seconds, mb / x->seconds,
                    x->ok ? "" : "  (FAILED)");
    }
    bool same = crcPackage == crcTable && crcTable == crcBytewise && (!CRC_HaveClmul() || crcPclmul == crcTable);
    std::printf("CRC %08x, paths agree: %s\n", crcPackage, same ? "yes" : "NO");
    double vsRead = read.seconds / package.seconds;
    double vsCksum = cksum.seconds / package.seconds;
    double tableVsByte = bytewise.seconds / table.seconds;
    std::printf("package CRC rate / read rate:  %5.2f  (goal >= 0.60: %s)\n", vsRead, vsRead >= 0.6 ? "met" : "missed");
    std::printf("package CRC rate / cksum rate: %5.2f  (goal >= 1.00: %s)\n", vsCksum,
                vsCksum >= 1.0 ? "met" : "missed");
    if (CRC_HaveClmul()) {
        std::printf("pclmul rate / read rate:       %5.2f   pclmul rate / cksum rate: %5.2f\n",
                    read.seconds / pclmul.seconds, cksum.seconds / pclmul.seconds);
    }
    std::printf("table rate / bytewise rate:    %5.2f  (goal >= 4.00: %s)\n", tableVsByte,
                tableVsByte >= 4.0 ? "met" : "missed");
    std::printf("engines alone, %zu KiB chunk in cache:", PACKAGE_CHUNK / 1024);
    if (CRC_HaveVpclmul()) {
        std::printf("  vpclmul512 %.2f GB/s", InCacheRate(CRC_Mpeg2Vpclmul, rounds));
    }
    if (CRC_HaveClmul()) {
        std::printf("  pclmul %.2f GB/s", InCacheRate(CRC_Mpeg2Clmul, rounds));
    }
    std::printf("  slice16 %.2f GB/s\n", InCacheRate(CRC_Mpeg2Sliced, rounds));
    return same && read.ok && package.ok && cksum.ok && pclmul.ok && table.ok && bytewise.ok ? 0 : 1;
}
