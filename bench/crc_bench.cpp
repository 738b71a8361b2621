// Package CRC speed on one package in page cache, in two kinds of rows that
// are never mixed in one ratio; every figure is the median of interleaved
// rounds:
// whole processes (spawn to exit: exec, loader, page tables, reading, exit):
//   cat            cat FILE, output to /dev/null (the page-cache read rate)
//   cksum          coreutils cksum FILE
//   inspect        pkgtool inspect FILE (the fastest engine of this CPU)
//   inspect-pclmul pkgtool inspect --engine pclmul FILE (as on an x86-64 CPU
//                  without AVX-512)
// in this process (reading and CRC only, nothing started):
//   read           read(2) of everything after the header area into a
//                  256 KiB buffer, no CRC (the in-process read rate)
//   check          UPDATE_CheckCrc, the tool's own package check
//   check-pclmul   the same with the 128-bit folding path forced
//   table          the same with the slicing-by-16 table path forced
//   bytewise       the same with the one-table-step-per-byte reference
//   signature      UPDATE_VerifyPackage: the signature check of a signed
//                  package against its key, in one pass with the CRC
//   sig-table      the same with the slicing-by-16 table path forced
// then the reading strategies side by side (each with the fastest engine, the
// 128-bit one and the table): read(2) into a buffer at page offset +16 (as new[]
// gives it), into page-aligned buffers of 256 KiB and 1 MiB, and the mapped
// windows of PLAT_ScanFile; and each engine alone on one 256 KiB chunk held
// in cache, which separates the engine's own rate from the cost of reading.
// Usage: crc_bench [--size MIB] [--rounds N] [FILE]
//        crc_bench --ipb [--passes N]
// Without FILE a package of MIB (default 256) MiB of random payload is made
// in $TMPDIR (or /tmp) and removed afterwards; a FILE is used as it is.
// --ipb prints, for each engine this CPU runs, the nanoseconds per byte of
// passes over one 256 KiB chunk in cache ("engine NAME NS"): in a guest
// whose clock counts executed instructions (QEMU's -icount shift=0), the
// instructions per byte of one pass.
#include "package/crc.h"
#include "package/package.h"
#include "package/sign.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern char **environ;

namespace
{

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Signs the package at path in place with a new key, which *pKeys then holds.
bool SignWithNewKey(const std::string &path, PACKAGE_KEYS_S *pKeys)
{
    std::uint8_t sk[PACKAGE_SIG_SECRET_LEN];
    PACKAGE_KEY_S &key = pKeys->astKeys[0];
    if (UPDATE_MakeKeyPair(key.aucPublic, sk) != 0) {
        return false;
    }
    UPDATE_KeyIdOf(key.aucPublic, key.aucId);
    pKeys->ulCount = 1;
    PLAT_FD fd(open(path.c_str(), O_RDWR));
    std::uint8_t record[PACKAGE_SIG_LEN];
    return fd.valid() && UPDATE_SignPackage(fd.get(), sk, record) == 0 &&
           pwrite(fd.get(), record, sizeof record, PACKAGE_SIG_OFFSET) == static_cast<ssize_t>(sizeof record);
}

double Median(std::vector<double> v)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Runs argv with standard output to /dev/null; true when it exits with a
// status in okMask (bit n: status n).
bool Run(std::vector<std::string> args, unsigned okMask)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (auto &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        return false;
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) < 32 &&
           (okMask >> WEXITSTATUS(status) & 1u) != 0;
}

// One reading strategy for the strategy table: the CRC of everything after
// the header area through read(2) into a buffer of chunk bytes at page
// offset skew.
bool ReadInto(const std::string &path, std::size_t chunk, std::size_t skew, std::uint32_t *pCrc, bool withCrc = true)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    std::vector<unsigned char> raw(chunk + 8192);
    auto at = (reinterpret_cast<std::uintptr_t>(raw.data()) + 4095) / 4096 * 4096 + skew;
    auto *buf = reinterpret_cast<unsigned char *>(at);
    std::uint32_t c = 0xFFFFFFFFu;
    bool ok = lseek(fd, static_cast<off_t>(PACKAGE_HEADER_AREA), SEEK_SET) >= 0;
    for (ssize_t n = 0; ok && (n = read(fd, buf, chunk)) != 0;) {
        ok = n > 0;
        if (ok && withCrc) {
            c = UPDATE_Crc32Mpeg2(c, buf, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    *pCrc = c;
    return ok;
}

bool Mapped(const std::string &path, std::uint32_t *pCrc)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    bool ok = UPDATE_CountCrc(fd, pCrc) == 0;
    close(fd);
    return ok;
}

// GB/s of engine over one chunk-sized buffer in cache, best of rounds.
double InCacheRate(CRC_ENGINE engine, int rounds)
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

struct ROW_S {
    explicit ROW_S(const char *pszName) : name(pszName) {}
    std::string name;
    std::vector<double> seconds;
    bool ok = true;
    double median() const { return Median(seconds); }
};

// Writes a package of mib MiB of random payload whose head carries its CRC.
bool MakePackage(const std::string &path, std::size_t mib)
{
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) {
        return false;
    }
    std::vector<unsigned char> area(PACKAGE_HEADER_AREA, 0);
    area[PACKAGE_COUNT_OFFSET] = 1; // one empty entry
    bool ok = write(fd, area.data(), area.size()) == static_cast<ssize_t>(area.size());
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> block(1 << 17); // 1 MiB
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t m = 0; ok && m < mib; ++m) {
        for (auto &w : block) {
            w = rng();
        }
        crc = UPDATE_Crc32Mpeg2(crc, block.data(), block.size() * 8);
        ok = write(fd, block.data(), block.size() * 8) == static_cast<ssize_t>(block.size() * 8);
    }
    std::string head = "BENCH$$BENCH$" + std::to_string(crc);
    ok = ok && pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size());
    return close(fd) == 0 && ok;
}

std::uint32_t HeadCrc(const std::string &path)
{
    char head[PACKAGE_HEAD_LEN + 1] = {};
    int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        (void)pread(fd, head, PACKAGE_HEAD_LEN, 0);
        close(fd);
    }
    const char *p = head;
    for (int i = 0; i < 3 && p != nullptr; ++i) {
        p = std::strchr(p, '$');
        p = p != nullptr ? p + 1 : nullptr;
    }
    return p != nullptr ? static_cast<std::uint32_t>(std::strtoul(p, nullptr, 10)) : 0;
}

std::string SelfDir()
{
    char buf[PLAT_PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string self(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    std::size_t slash = self.rfind('/');
    return slash == std::string::npos ? "." : self.substr(0, slash);
}

// --ipb: nanoseconds per byte of each engine this CPU runs, over passes of
// one chunk in cache (the CLOCK_MONOTONIC of a guest that counts
// instructions). Checks each pass against the reference.
int EngineCosts(int passes)
{
    std::vector<unsigned char> buf(PACKAGE_CHUNK);
    std::mt19937 rng(7);
    for (auto &b : buf) {
        b = static_cast<unsigned char>(rng());
    }
    const std::uint32_t want = CRC_Mpeg2Bytewise(0xFFFFFFFFu, buf.data(), buf.size());
    std::size_t count = 0;
    const CRC_ENGINE_INFO_S *engines = CRC_Mpeg2Engines(&count);
    bool ok = true;
    for (std::size_t e = 0; e < count; ++e) {
        if (!CRC_EngineRuns(engines[e])) {
            continue;
        }
        // The reference is slow; one pass tells its cost.
        int n = engines[e].engine == &CRC_Mpeg2Bytewise ? 1 : passes;
        double best = 1e30;
        for (int r = 0; r < 3; ++r) {
            auto t0 = Clock::now();
            bool same = true;
            for (int i = 0; i < n; ++i) {
                same = engines[e].engine(0xFFFFFFFFu, buf.data(), buf.size()) == want && same;
            }
            best = std::min(best, Seconds(t0));
            ok = ok && same;
        }
        std::printf("engine %s %.3f\n", engines[e].pszName, best * 1e9 / (static_cast<double>(buf.size()) * n));
    }
    std::printf("chosen %s\nall passes equal: %s\n", CRC_Mpeg2PathName(), ok ? "yes" : "NO");
    return ok ? 0 : 1;
}

void Goal(const char *what, double ratio, double goal)
{
    std::printf("%-34s %5.2f  (goal >= %.2f: %s)\n", what, ratio, goal, ratio >= goal ? "met" : "missed");
}

} // namespace

int main(int argc, char **argv)
{
    std::size_t mib = 256;
    int rounds = 9;
    std::string path;
    int ipbPasses = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--size" && i + 1 < argc) {
            mib = std::strtoul(argv[++i], nullptr, 10);
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--ipb") {
            ipbPasses = std::max(ipbPasses, 8);
        } else if (a == "--passes" && i + 1 < argc) {
            ipbPasses = std::max(1, std::atoi(argv[++i]));
        } else if (a == "-h" || a == "--help") {
            std::puts("usage: crc_bench [--size MIB] [--rounds N] [FILE]\n       crc_bench --ipb [--passes N]");
            return 0;
        } else {
            path = a;
        }
    }
    if (ipbPasses > 0) {
        return EngineCosts(ipbPasses);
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
        close(fd);
        made = true;
        if (!MakePackage(path, mib)) {
            std::perror("write");
            unlink(path.c_str());
            return 1;
        }
    }
    const std::string best = CRC_Mpeg2PathName();
    const std::string pkgtool = SelfDir() + "/pkgtool";
    const std::uint32_t expected = HeadCrc(path);
    const bool clmul = CRC_HaveClmul();
    std::uint32_t crc = 0;
    (void)Mapped(path, &crc); // into page cache

    ROW_S cat{"cat"}, cksum{"cksum"}, readOnly{"read"}, inspect{"inspect"}, inspectPclmul{"inspect-pclmul"},
        check{"check"}, checkPclmul{"check-pclmul"}, table{"table"}, bytewise{"bytewise"}, signature{"signature"},
        sigTable{"sig-table"};
    // The package signed with a key of its own, which the check trusts (the
    // record is in the header area: the CRC stays).
    static PACKAGE_KEYS_S keys;
    bool signedOk = SignWithNewKey(path, &keys);
    auto verifyWith = [&](const char *engine, ROW_S *row) {
        PLAT_FD fd(open(path.c_str(), O_RDONLY));
        PACKAGE_VERIFY_S v = {};
        (void)CRC_ForceEngine(engine);
        auto t0 = Clock::now();
        UPDATE_VerifyPackage(fd.get(), &keys, &v);
        row->seconds.push_back(Seconds(t0));
        row->ok = row->ok && signedOk && v.eState == PACKAGE_SIG_VALID && v.ulCrc == expected;
        (void)CRC_ForceEngine(best.c_str());
    };
    // The package check with engine forced, timed into row.
    auto checkWith = [&](const char *engine, ROW_S *row) {
        if (CRC_ForceEngine(engine) != 0) {
            row->ok = false;
            return;
        }
        auto t0 = Clock::now();
        row->ok = UPDATE_CheckCrc(expected, path.c_str()) == 0 && row->ok;
        row->seconds.push_back(Seconds(t0));
        (void)CRC_ForceEngine(best.c_str());
    };
    auto process = [&](std::vector<std::string> args, unsigned okMask, ROW_S *row) {
        auto t0 = Clock::now();
        row->ok = Run(std::move(args), okMask) && row->ok;
        row->seconds.push_back(Seconds(t0));
    };
    for (int r = 0; r < rounds; ++r) {
        process({"cat", path}, 1u, &cat);
        process({"cksum", path}, 1u, &cksum);
        process({pkgtool, "inspect", path}, 1u, &inspect);
        if (clmul) {
            process({pkgtool, "inspect", "--engine", "pclmul", path}, 1u, &inspectPclmul);
        }
        {
            std::uint32_t ignored = 0;
            auto t0 = Clock::now();
            readOnly.ok = ReadInto(path, 256u << 10, 0, &ignored, false) && readOnly.ok;
            readOnly.seconds.push_back(Seconds(t0));
        }
        checkWith(best.c_str(), &check);
        if (clmul) {
            checkWith("pclmul", &checkPclmul);
        }
        checkWith("slice16", &table);
        verifyWith(best.c_str(), &signature);
        verifyWith("slice16", &sigTable);
        // The reference is slow; fewer rounds suffice.
        if (r < 3) {
            checkWith("bytewise", &bytewise);
        }
    }

    // Reading strategies, interleaved the same way.
    struct STRATEGY_S {
        const char *name;
        std::size_t chunk; // 0: the mapped windows
        std::size_t skew;
    };
    constexpr STRATEGY_S kStrategies[] = {
        {"read 256 KiB at +16", 256u << 10, 16},
        {"read 256 KiB aligned", 256u << 10, 0},
        {"read 1 MiB aligned", 1u << 20, 0},
        {"mapped windows", 0, 0},
    };
    constexpr std::size_t kStrategyCount = sizeof kStrategies / sizeof kStrategies[0];
    // The fastest engine, the 128-bit one, and the table (the armhf path).
    const char *stratEngines[3] = {best.c_str(), clmul ? "pclmul" : nullptr, "slice16"};
    std::vector<double> stratTimes[3][kStrategyCount];
    bool stratOk = true;
    for (int r = 0; r < rounds; ++r) {
        for (int e = 0; e < 3; ++e) {
            if (stratEngines[e] == nullptr) {
                continue;
            }
            (void)CRC_ForceEngine(stratEngines[e]);
            for (std::size_t s = 0; s < kStrategyCount; ++s) {
                std::uint32_t c = 0;
                auto t0 = Clock::now();
                bool ok = kStrategies[s].chunk == 0 ? Mapped(path, &c)
                                                    : ReadInto(path, kStrategies[s].chunk, kStrategies[s].skew, &c);
                stratTimes[e][s].push_back(Seconds(t0));
                stratOk = stratOk && ok && c == expected;
            }
        }
    }
    (void)CRC_ForceEngine(best.c_str());
    if (made) {
        unlink(path.c_str());
    }

    double mb = static_cast<double>(mib) * 1048576.0 / 1e6;
    std::printf("package: %zu MiB payload, medians of %d interleaved rounds, fastest CRC path: %s\n", mib, rounds,
                best.c_str());
    bool allOk = stratOk;
    for (const ROW_S *x : {&cat, &cksum, &inspect, &inspectPclmul, &readOnly, &check, &checkPclmul, &table, &bytewise,
                           &signature, &sigTable}) {
        if (x->seconds.empty()) {
            continue;
        }
        allOk = allOk && x->ok;
        std::printf("  %-15s %8.4f s %9.0f MB/s%s\n", x->name.c_str(), x->median(), mb / x->median(),
                    x->ok ? "" : "  (FAILED)");
    }
    std::puts("whole processes:");
    Goal("inspect rate / cat rate:", cat.median() / inspect.median(), 0.9);
    Goal("inspect rate / cksum rate:", cksum.median() / inspect.median(), 1.3);
    if (clmul) {
        Goal("inspect-pclmul rate / cksum rate:", cksum.median() / inspectPclmul.median(), 1.0);
    }
    std::puts("in this process (no start-up, no exit):");
    Goal("check rate / read rate:", readOnly.median() / check.median(), 0.9);
    if (clmul) {
        std::printf("%-34s %5.2f\n", "check-pclmul rate / read rate:", readOnly.median() / checkPclmul.median());
    }
    Goal("table rate / bytewise rate:", bytewise.median() / table.median(), 8.0);
    const double sliceAlone = InCacheRate(CRC_Mpeg2Sliced, rounds);
    const double byteAlone = InCacheRate(CRC_Mpeg2Bytewise, 2);
    Goal("  the same, engines alone in cache:", sliceAlone / byteAlone, 8.0);
    std::printf("%-34s %5.2f\n", "signature check rate / check rate:", check.median() / signature.median());
    std::printf("%-34s %5.2f\n", "  the same on the table path:", table.median() / sigTable.median());
    std::printf("reading strategies (MB/s, medians):      %-10s%s  slice16\n", best.c_str(), clmul ? "  pclmul" : "");
    for (std::size_t s = 0; s < kStrategyCount; ++s) {
        std::printf("  %-24s %14.0f", kStrategies[s].name, mb / Median(stratTimes[0][s]));
        if (clmul) {
            std::printf(" %9.0f", mb / Median(stratTimes[1][s]));
        }
        std::printf(" %8.0f\n", mb / Median(stratTimes[2][s]));
    }
    std::printf("engines alone, %zu KiB chunk in cache:", PACKAGE_CHUNK / 1024);
    if (CRC_HaveVpclmul()) {
        std::printf("  vpclmul512 %.2f GB/s", InCacheRate(CRC_Mpeg2Vpclmul, rounds));
    }
    if (clmul) {
        std::printf("  pclmul %.2f GB/s", InCacheRate(CRC_Mpeg2Clmul, rounds));
    }
    std::printf("  slice16 %.2f GB/s  bytewise %.2f GB/s\n", sliceAlone, byteAlone);
    std::printf("all passes ok and equal: %s\n", allOk ? "yes" : "NO");
    return allOk ? 0 : 1;
}
