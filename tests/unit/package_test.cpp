#include "package/crc.h"
#include "package/package.h"
#include "support/pkgtool.h"
#include "support/sandbox.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace
{

// An independent bit-at-a-time CRC-32/MPEG-2, so that the engines are not
// only held against their own table.
std::uint32_t BitwiseMpeg2(std::uint32_t crc, const std::uint8_t *p, std::size_t len)
{
    for (std::size_t i = 0; i < len; ++i) {
        crc ^= static_cast<std::uint32_t>(p[i]) << 24;
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto &b : v) {
        b = static_cast<std::uint8_t>(rng());
    }
    return v;
}

using Engine = std::uint32_t (*)(std::uint32_t, const void *, std::size_t);

struct EngineCase {
    const char *name;
    Engine fn;
};

// Every engine this CPU runs (the bytewise reference aside), and the
// dispatch.
std::vector<EngineCase> Engines()
{
    std::vector<EngineCase> e{{"dispatch", UPDATE_Crc32Mpeg2}};
    std::size_t count = 0;
    const CRC_ENGINE_INFO_S *all = CRC_Mpeg2Engines(&count);
    for (std::size_t i = 0; i < count; ++i) {
        if (CRC_EngineRuns(all[i]) && all[i].engine != &CRC_Mpeg2Bytewise) {
            e.push_back({all[i].pszName, all[i].engine});
        }
    }
    return e;
}

TEST(Mpeg2Crc, ReferenceKnownValues)
{
    const auto *check = reinterpret_cast<const std::uint8_t *>("123456789");
    EXPECT_EQ(CRC_Mpeg2Bytewise(0xFFFFFFFFu, check, 9), 0x0376E6E7u); // the catalogue's check value
    EXPECT_EQ(CRC_Mpeg2Bytewise(0xFFFFFFFFu, check, 0), 0xFFFFFFFFu);
    std::vector<std::uint8_t> data = RandomBytes(4099, 1);
    EXPECT_EQ(CRC_Mpeg2Bytewise(0x12345678u, data.data(), data.size()),
              BitwiseMpeg2(0x12345678u, data.data(), data.size()));
}

// Every length up to a few folding blocks, from every misalignment, with a
// register carried in: the edges of the block loops are where faults hide.
TEST(Mpeg2Crc, EnginesEqualReferenceOnAllShortLengthsAndAlignments)
{
    std::vector<std::uint8_t> data = RandomBytes(1100 + 16, 2);
    for (const EngineCase &e : Engines()) {
        for (std::size_t off = 0; off < 16; ++off) {
            for (std::size_t len = 0; len <= 1100; ++len) {
                std::uint32_t init = 0x9E3779B9u * static_cast<std::uint32_t>(len + off);
                ASSERT_EQ(e.fn(init, data.data() + off, len), CRC_Mpeg2Bytewise(init, data.data() + off, len))
                    << e.name << " off " << off << " len " << len;
            }
        }
    }
}

TEST(Mpeg2Crc, EnginesEqualReferenceOnRandomLengthsAndSplits)
{
    std::vector<std::uint8_t> data = RandomBytes(3 * 1024 * 1024 + 77, 3);
    std::mt19937 rng(4);
    for (const EngineCase &e : Engines()) {
        for (int round = 0; round < 40; ++round) {
            std::size_t off = rng() % 64;
            std::size_t len = rng() % (data.size() - off);
            std::uint32_t init = static_cast<std::uint32_t>(rng());
            std::uint32_t want = CRC_Mpeg2Bytewise(init, data.data() + off, len);
            ASSERT_EQ(e.fn(init, data.data() + off, len), want) << e.name << " off " << off << " len " << len;
            // Continuing across an arbitrary split gives the same register.
            std::size_t cut = len == 0 ? 0 : rng() % len;
            std::uint32_t part = e.fn(init, data.data() + off, cut);
            ASSERT_EQ(e.fn(part, data.data() + off + cut, len - cut), want) << e.name << " cut " << cut;
        }
    }
}

TEST(Mpeg2Crc, DispatchTakesTheFastestPathOfThisCpu)
{
    std::string name = CRC_Mpeg2PathName();
    if (CRC_HaveVpclmul()) {
        EXPECT_EQ(name, "vpclmul512");
        EXPECT_EQ(CRC_Mpeg2Best(), &CRC_Mpeg2Vpclmul);
    } else if (CRC_HaveClmul()) {
        EXPECT_EQ(name, "pclmul");
        EXPECT_EQ(CRC_Mpeg2Best(), &CRC_Mpeg2Clmul);
    } else if (CRC_HavePmull()) {
        EXPECT_EQ(name, "pmull64");
        EXPECT_EQ(CRC_Mpeg2Best(), &CRC_Mpeg2Pmull);
    } else if (CRC_HaveNeon()) {
        EXPECT_EQ(name, "neon-p8");
        EXPECT_EQ(CRC_Mpeg2Best(), &CRC_Mpeg2NeonP8);
    } else {
        EXPECT_EQ(name, "slice16");
        EXPECT_EQ(CRC_Mpeg2Best(), &CRC_Mpeg2Sliced);
    }
    EXPECT_EQ(CRC_Mpeg2Engine(), CRC_Mpeg2Best());
}

TEST(Mpeg2Crc, BenchmarkSwitchForcesAnEngineThisCpuRuns)
{
    EXPECT_EQ(CRC_ForceEngine("bytewise"), 0);
    EXPECT_EQ(CRC_Mpeg2Engine(), &CRC_Mpeg2Bytewise);
    EXPECT_EQ(CRC_ForceEngine("slice16"), 0);
    EXPECT_EQ(CRC_Mpeg2Engine(), &CRC_Mpeg2Sliced);
    // Unknown, or not runnable here: nothing changes.
    EXPECT_EQ(CRC_ForceEngine("crc64"), -1);
    EXPECT_EQ(CRC_ForceEngine("pclmul"), CRC_HaveClmul() ? 0 : -1);
    EXPECT_EQ(CRC_Mpeg2Engine(), CRC_HaveClmul() ? &CRC_Mpeg2Clmul : &CRC_Mpeg2Sliced);
    EXPECT_EQ(CRC_ForceEngine("vpclmul512"), CRC_HaveVpclmul() ? 0 : -1);
    EXPECT_EQ(CRC_ForceEngine("pmull64"), CRC_HavePmull() ? 0 : -1);
    EXPECT_EQ(CRC_ForceEngine("neon-p8"), CRC_HaveNeon() ? 0 : -1);
    EXPECT_EQ(CRC_ForceEngine(CRC_Mpeg2PathName()), 0);
    EXPECT_EQ(CRC_Mpeg2Engine(), CRC_Mpeg2Best());
}

#if defined(__x86_64__)
// The 512-bit path must hand back the upper halves of the vector registers
// clean: left dirty, every legacy-SSE instruction that runs after it (the
// 128-bit path, compiler-generated copies) pays for merging them, which
// halved the 128-bit path. XGETBV 1 reports which register state is in use;
// bit 6 is the upper 256 bits of ZMM0-15.
TEST(Mpeg2Crc, WidePathLeavesUpperRegisterHalvesClean)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!CRC_HaveVpclmul() || __get_cpuid_count(0xD, 1, &a, &b, &c, &d) == 0 || (a & (1u << 2)) == 0) {
        GTEST_SKIP() << "no 512-bit path or no XGETBV 1 on this CPU";
    }
    std::vector<std::uint8_t> data = RandomBytes(4096 + 48, 5);
    volatile std::uint32_t crc = CRC_Mpeg2Vpclmul(0xFFFFFFFFu, data.data(), data.size());
    std::uint32_t lo = 0, hi = 0;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(1));
    if ((lo & (1u << 6)) != 0) {
        // A CPU may report the state in use even when it is clean: only a
        // CPU that clears the bit on vzeroupper tells us anything here.
        std::uint32_t lo2 = 0, hi2 = 0;
        asm volatile("vzeroupper\n\txgetbv" : "=a"(lo2), "=d"(hi2) : "c"(1));
        if ((lo2 & (1u << 6)) != 0) {
            GTEST_SKIP() << "this CPU reports the upper register state in use after vzeroupper";
        }
    }
    EXPECT_EQ(lo & (1u << 6), 0u) << std::hex << "XINUSE " << lo;
    EXPECT_EQ(crc, CRC_Mpeg2Bytewise(0xFFFFFFFFu, data.data(), data.size()));
}
#endif

TEST(StandardCrc32, EqualsZlibOnRandomLengthsAlignmentsAndContinuation)
{
    std::vector<std::uint8_t> data = RandomBytes(200000, 5);
    std::mt19937 rng(6);
    for (int round = 0; round < 300; ++round) {
        std::size_t off = rng() % 8;
        std::size_t len = round < 100 ? static_cast<std::size_t>(round) : rng() % (data.size() - off);
        const std::uint8_t *p = data.data() + off;
        uLong want = crc32(0L, p, static_cast<uInt>(len));
        ASSERT_EQ(UPDATE_Crc32(0, p, len), want) << "off " << off << " len " << len;
        std::size_t cut = len == 0 ? 0 : rng() % len;
        ASSERT_EQ(UPDATE_Crc32(UPDATE_Crc32(0, p, cut), p + cut, len - cut), want) << "cut " << cut;
    }
    EXPECT_EQ(UPDATE_Crc32(0, "123456789", 9), 0xCBF43926u);
}

// A package on disk made by pkgtool, in a temporary folder of its own.
class PackageFile : public testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/pkgXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        pkg = dir + "/Program.bin";
    }
    void TearDown() override { (void)RunShell("rm -rf '" + dir + "'"); }

    std::string file(const std::string &name, const std::string &content) const
    {
        std::string p = dir + "/" + name;
        WriteFile(p, content);
        return p;
    }
    void build(const std::vector<std::string> &options) const
    {
        RunResult r = PKG_Build(pkg, options);
        ASSERT_EQ(r.status, 0) << r.out;
    }
    std::uint32_t countCrc() const
    {
        int fd = open(pkg.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        std::uint32_t crc = 0;
        EXPECT_EQ(UPDATE_CountCrc(fd, &crc), 0);
        close(fd);
        return crc;
    }
    void patchByte(std::size_t at) const
    {
        std::string bytes = ReadFile(pkg);
        ASSERT_LT(at, bytes.size());
        bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
        WriteFile(pkg, bytes);
    }

    std::string dir;
    std::string pkg;
};

TEST_F(PackageFile, TableReadsSlotsAndEmptyEntries)
{
    build({"--slot", "3=" + file("kernel", std::string(5000, 'k')), "--slot", "8=" + file("tool", "#!/bin/sh\n"),
           "--name", "3=uImage", "--flash", "3=0x40000"});
    std::uint32_t count = 0;
    testing::internal::CaptureStdout();
    PACKAGE_FILE_S *t = UPDATE_GetFileStruct(pkg.c_str(), &count);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "sub image count 14");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(count, 14u);
    EXPECT_STREQ(t[3].FileName, "uImage");
    EXPECT_EQ(t[3].FileLength, 5000u);
    EXPECT_EQ(t[3].FileOffset, 4096u);
    EXPECT_EQ(t[3].FlashOffset, 0x40000u);
    EXPECT_EQ(t[8].FileLength, 10u);
    EXPECT_EQ(t[8].FileOffset, 4096u + 5000u);
    EXPECT_EQ(UPDATE_GetSlot(t, count, 8), &t[8]);
    EXPECT_EQ(t[0].FileLength, 0u);
    UPDATE_FreeFileStruct(t);
}

TEST_F(PackageFile, FewerEntriesThanSlotsReadAsEmpty)
{
    build({"--slot", "0=" + file("uboot", "u"), "--count", "2"});
    std::uint32_t count = 0;
    testing::internal::CaptureStdout();
    PACKAGE_FILE_S *t = UPDATE_GetFileStruct(pkg.c_str(), &count);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(UPDATE_GetSlot(t, count, 0)->FileLength, 1u);
    for (std::uint32_t slot : {2u, 13u, 0xFFFFFFFFu}) {
        const PACKAGE_FILE_S *e = UPDATE_GetSlot(t, count, slot);
        EXPECT_EQ(e->FileLength, 0u);
        EXPECT_EQ(e->FileOffset, 0u);
        EXPECT_EQ(e->FileName[0], '\0');
    }
    EXPECT_EQ(UPDATE_GetSlot(nullptr, 0, 0)->FileLength, 0u);
    UPDATE_FreeFileStruct(t);
}

TEST_F(PackageFile, TableCutShortLeavesMissingEntriesZero)
{
    // The file ends 10 bytes into entry 3.
    build({"--slot", "0=" + file("a", "aaaa"), "--slot", "4=" + file("b", "bb"), "--truncate",
           std::to_string(PACKAGE_TABLE_OFFSET + 3 * PACKAGE_ENTRY_LEN + 10)});
    std::uint32_t count = 0;
    testing::internal::CaptureStdout();
    PACKAGE_FILE_S *t = UPDATE_GetFileStruct(pkg.c_str(), &count);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(count, 14u);
    EXPECT_EQ(t[0].FileLength, 4u);
    for (std::uint32_t i = 3; i < count; ++i) {
        EXPECT_EQ(t[i].FileLength, 0u) << i;
        EXPECT_EQ(t[i].FileOffset, 0u) << i;
    }
    UPDATE_FreeFileStruct(t);
}

struct RefusedCase {
    const char *what;
    std::vector<std::string> options;
    const char *message; // followed by the package path
};

TEST_F(PackageFile, UnusableCountsAreRefusedWithWhatIsWrong)
{
    const std::string past = std::to_string(PACKAGE_MAX_COUNT + 1);
    const std::string pastMessage = "sub image count " + past + " is wrong. BinFile:";
    const RefusedCase cases[] = {
        {"count 0", {"--count", "0"}, "Read image file failed. BinFile:"},
        {"absurd count", {"--count", "0xFFFFFFFF"}, "sub image count 4294967295 is wrong. BinFile:"},
        {"count past the bound", {"--count", past}, pastMessage.c_str()},
        {"file ends inside the count", {"--truncate", "2050"}, "Read image file failed. BinFile:"},
        {"file ends before the count", {"--truncate", "100"}, "Read image file failed. BinFile:"},
    };
    for (const RefusedCase &c : cases) {
        build(c.options);
        std::uint32_t count = 77;
        testing::internal::CaptureStdout();
        PACKAGE_FILE_S *t = UPDATE_GetFileStruct(pkg.c_str(), &count);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message + pkg) << c.what;
        EXPECT_EQ(t, nullptr) << c.what;
        EXPECT_EQ(count, 77u) << c.what;
        UPDATE_FreeFileStruct(t);
    }
}

// Nothing fails to read in a table longer than the header area: a count far
// above any real table is taken, but only the entries of the header area are
// held (what lies past it is payload), however large the package.
TEST_F(PackageFile, LargeCountsHoldOnlyTheHeaderAreasEntries)
{
    const std::string program = file("program", std::string(1 << 20, 'p'));
    for (std::uint32_t n : {15u, 2000u, PACKAGE_MAX_COUNT}) {
        build({"--count", std::to_string(n), "--slot", "4=" + program});
        std::uint32_t count = 0;
        testing::internal::CaptureStdout();
        PACKAGE_FILE_S *t = UPDATE_GetFileStruct(pkg.c_str(), &count);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "sub image count " + std::to_string(n)) << n;
        ASSERT_NE(t, nullptr) << n;
        EXPECT_EQ(count, 14u) << n;
        EXPECT_EQ(UPDATE_GetSlot(t, count, 14)->FileLength, 0u) << n;
        EXPECT_EQ(UPDATE_GetSlot(t, count, n - 1)->FileLength, 0u) << n;
        EXPECT_EQ(UPDATE_GetSlot(t, count, 4)->FileLength, 1u << 20) << n;
        UPDATE_FreeFileStruct(t);
    }
}

TEST_F(PackageFile, MissingPackage)
{
    std::string missing = dir + "/none.bin";
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_GetFileStruct(missing.c_str(), nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Get patifition failed. BinFile:" + missing);
    EXPECT_EQ(UPDATE_CheckCrc(0, missing.c_str()), -1);
}

TEST_F(PackageFile, EmptyPayloadHasAllOnesCrc)
{
    build({});
    EXPECT_EQ(ReadFile(pkg).size(), 4096u);
    EXPECT_EQ(countCrc(), 0xFFFFFFFFu);
    RunResult r = PKG_Inspect(pkg);
    EXPECT_NE(r.out.find("head.3: 4294967295\n"), std::string::npos) << r.out;
    EXPECT_EQ(UPDATE_CheckCrc(4294967295u, pkg.c_str()), 0);
    // Shorter than the header area: the seek succeeds, the first read ends.
    WriteFile(pkg, std::string(100, 'x'));
    EXPECT_EQ(countCrc(), 0xFFFFFFFFu);
}

TEST_F(PackageFile, CrcCoversThePayloadOnly)
{
    // Several read chunks and an odd tail.
    std::vector<std::uint8_t> image = RandomBytes(3 * PACKAGE_CHUNK + 12345, 7);
    build({"--head-pub", "B1234P05", "--compat", "NVR$X", "--slot",
           "4=" + file("img", std::string(image.begin(), image.end()))});
    std::uint32_t base = countCrc();
    EXPECT_EQ(base, BitwiseMpeg2(0xFFFFFFFFu, image.data(), image.size()));
    EXPECT_EQ(PKG_Inspect(pkg).status, 0);
    for (std::size_t at : {0u, 300u, 2048u, 2100u, 4095u}) {
        patchByte(at);
        EXPECT_EQ(countCrc(), base) << "header byte " << at;
    }
    for (std::size_t at : {std::size_t{4096}, std::size_t{4096 + PACKAGE_CHUNK}, 4096 + image.size() - 1}) {
        patchByte(at);
        EXPECT_NE(countCrc(), base) << "payload byte " << at;
        patchByte(at);
        EXPECT_EQ(countCrc(), base);
    }
    EXPECT_EQ(UPDATE_CheckCrc(base, pkg.c_str()), 0);
    EXPECT_EQ(UPDATE_CheckCrc(base ^ 0x80000000u, pkg.c_str()), -1);
}

TEST_F(PackageFile, CheckCrcRefusesDamagedPackages)
{
    std::string img = file("img", std::string(10000, 'p'));
    build({"--slot", "4=" + img});
    std::uint32_t good = countCrc();
    build({"--slot", "4=" + img, "--bad-crc"});
    EXPECT_EQ(UPDATE_CheckCrc(good, pkg.c_str()), 0);
    RunResult r = PKG_Inspect(pkg);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("crc: bad"), std::string::npos);
    build({"--slot", "4=" + img, "--truncate", "9000"});
    EXPECT_EQ(UPDATE_CheckCrc(good, pkg.c_str()), -1);
    EXPECT_EQ(PKG_Inspect(pkg).status, 1);
}

TEST_F(PackageFile, CountCrcReportsUnreadableDescriptors)
{
    std::uint32_t crc = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CountCrc(-1, &crc), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "lseek packet file failed!");
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CountCrc(fd, &crc), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "read head file failed!");
    close(fd);
    EXPECT_EQ(crc, 1u);
}

} // namespace
