// Rewriting the CRCs of both boot environment copies (/dev/mtd2, /dev/mtd7).
// The boot loader's own tools are the oracle: mkenvimage builds the copies,
// fw_printenv must accept what the rewrite leaves and refuse a broken CRC.
#include "bootenv/envcrc.h"
#include "package/package.h"
#include "package/valid.h"
#include "platform/text.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace
{

constexpr std::size_t k128K = 0x20000;
constexpr std::size_t k512K = 0x80000;

bool HaveEnvTools()
{
    return RunShell("command -v fw_printenv && command -v mkenvimage").status == 0;
}

std::string TempPath(const char *stem)
{
    char tmpl[64];
    (void)TEXT_Format(tmpl, "/tmp/%sXXXXXX", stem);
    int fd = mkstemp(tmpl);
    if (fd >= 0) {
        close(fd);
    }
    return tmpl;
}

// An environment image of the given size built by mkenvimage from NAME=VALUE lines.
std::string MkEnvImage(const std::vector<std::string> &vars, std::size_t size)
{
    std::string in = TempPath("envin");
    std::string out = TempPath("envout");
    std::string text;
    for (const std::string &v : vars) {
        text += v + "\n";
    }
    WriteFile(in, text);
    RunResult r = RunShell("mkenvimage -s " + std::to_string(size) + " -o " + out + " " + in);
    std::string image = r.status == 0 ? ReadFile(out) : std::string();
    unlink(in.c_str());
    unlink(out.c_str());
    return image;
}

// fw_printenv over one copy on its own: a single environment, no flags byte.
// status 0 and the variables, one per line, when the copy is accepted.
RunResult FwPrintenv(const std::string &copy, std::size_t size)
{
    std::string img = TempPath("envimg");
    std::string cfg = TempPath("envcfg");
    WriteFile(img, copy);
    char line[128];
    (void)TEXT_Format(line, "%s 0x0 0x%zx\n", img.c_str(), size);
    WriteFile(cfg, line);
    RunResult r = RunShell("fw_printenv -c " + cfg);
    unlink(img.c_str());
    unlink(cfg.c_str());
    return r;
}

// fw_printenv lists the variables sorted by name.
std::string Lines(std::vector<std::string> vars)
{
    std::sort(vars.begin(), vars.end());
    std::string text;
    for (const std::string &v : vars) {
        text += v + "\n";
    }
    return text;
}

std::uint32_t StoredCrc(const std::string &copy)
{
    const auto *p = reinterpret_cast<const unsigned char *>(copy.data());
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint32_t DataCrc(const std::string &copy, std::size_t size)
{
    return UPDATE_Crc32(0, copy.data() + 4, size - 4);
}

const std::vector<std::string> kMainVars = {"bootdelay=1", "baudrate=115200",
                                            "bootcmd=nand read 0x82000000 0xCC0000 0x800000;bootm 0x82000000",
                                            "ipaddr=192.168.1.10"};
const std::vector<std::string> kBakVars = {"bootdelay=3", "ethaddr=00:1a:2b:3c:4d:5e", "serverip=10.0.0.2"};

class EnvCrc : public testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(board.ok());
        if (!HaveEnvTools()) {
            GTEST_SKIP() << "fw_printenv and mkenvimage (libubootenv-tool, u-boot-tools) are not installed";
        }
        board.useInProcess();
        SetImageVersion("B3121P20");
    }
    static void SetImageVersion(const char *ver) { (void)TEXT_Copy(g_szImgPubVersion, ver); }

    // Stores mkenvimage copies of the given size on both partitions.
    void StoreCopies(const std::vector<std::string> &mainVars, const std::vector<std::string> &bakVars,
                     std::size_t size)
    {
        std::string m = MkEnvImage(mainVars, size);
        std::string b = MkEnvImage(bakVars, size);
        ASSERT_EQ(m.size(), size);
        ASSERT_EQ(b.size(), size);
        board.storeFlash("/dev/mtd2", 0, m);
        board.storeFlash("/dev/mtd7", 0, b);
    }
    void AddFault(const char *dev, const char *line)
    {
        std::string info = std::string(dev) + ".info";
        board.write(info, board.read(info) + line + "\n");
    }
    // Runs the rewrite and returns its console text.
    std::string Rewrite(int *rc)
    {
        testing::internal::CaptureStdout();
        *rc = UPDATE_UpdateEnvCrc();
        return testing::internal::GetCapturedStdout();
    }

    SandboxBoard board{{"--rootfs", "none"}};
};

struct SizeCase {
    const char *pszVersion;
    std::size_t size;
};

class EnvCrcSize : public EnvCrc, public testing::WithParamInterface<SizeCase>
{
};

// The package's release picks the size that the CRC covers; what lies beyond
// that size stays as it was.
TEST_P(EnvCrcSize, CrcCoversTheReleasesSize)
{
    const SizeCase &c = GetParam();
    SetImageVersion(c.pszVersion);
    StoreCopies(kMainVars, kBakVars, k512K); // CRC over 512 KiB: wrong for a 128 KiB release
    board.storeFlash("/dev/mtd2", k128K + 0x100, "marker beyond 128 KiB");

    int rc = -9;
    std::string out = Rewrite(&rc);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "");

    for (const char *dev : {"/dev/mtd2", "/dev/mtd7"}) {
        std::string copy = board.flash(dev, 0, k512K);
        std::size_t other = c.size == k128K ? k512K : k128K;
        EXPECT_EQ(StoredCrc(copy), DataCrc(copy, c.size)) << dev;
        EXPECT_NE(StoredCrc(copy), DataCrc(copy, other)) << dev;
        RunResult fw = FwPrintenv(copy.substr(0, c.size), c.size);
        EXPECT_EQ(fw.status, 0) << dev << ": " << fw.out;
        EXPECT_EQ(fw.out, Lines(dev == std::string("/dev/mtd2") ? kMainVars : kBakVars)) << dev;
    }
    EXPECT_EQ(board.flash("/dev/mtd2", k128K + 0x100, 21), "marker beyond 128 KiB");
}

INSTANTIATE_TEST_SUITE_P(Releases, EnvCrcSize,
                         testing::Values(SizeCase{"B3123P01", k128K}, SizeCase{"B3122P15", k128K},
                                         SizeCase{"B3122P16", k128K}, SizeCase{"B3122P14", k512K},
                                         SizeCase{"B3121P20", k512K}, SizeCase{"B3122", k512K}, SizeCase{"", k512K}));

TEST_F(EnvCrc, EachCopyKeepsItsVariablesAndGetsItsOwnCrc)
{
    StoreCopies(kMainVars, kBakVars, k512K);
    std::string mainBefore = board.flash("/dev/mtd2", 0, k512K);
    std::string bakBefore = board.flash("/dev/mtd7", 0, k512K);
    int rc = -9;
    std::string out = Rewrite(&rc);
    ASSERT_EQ(rc, 0) << out;
    std::string mainAfter = board.flash("/dev/mtd2", 0, k512K);
    std::string bakAfter = board.flash("/dev/mtd7", 0, k512K);
    // Valid copies come out byte for byte as they were.
    EXPECT_EQ(mainAfter, mainBefore);
    EXPECT_EQ(bakAfter, bakBefore);
    EXPECT_NE(StoredCrc(mainAfter), StoredCrc(bakAfter));
    RunResult fwMain = FwPrintenv(mainAfter, k512K);
    RunResult fwBak = FwPrintenv(bakAfter, k512K);
    EXPECT_EQ(fwMain.status, 0) << fwMain.out;
    EXPECT_EQ(fwMain.out, Lines(kMainVars));
    EXPECT_EQ(fwBak.status, 0) << fwBak.out;
    EXPECT_EQ(fwBak.out, Lines(kBakVars));
}

TEST_F(EnvCrc, WrongCrcComesOutRightOverUnchangedData)
{
    StoreCopies(kMainVars, kBakVars, k512K);
    board.storeFlash("/dev/mtd2", 0, std::string("\x12\x34\x56\x78", 4));
    board.storeFlash("/dev/mtd7", 1, std::string("\x00", 1));
    std::string mainBefore = board.flash("/dev/mtd2", 0, k512K);
    ASSERT_NE(FwPrintenv(mainBefore, k512K).status, 0) << "the oracle must refuse a broken CRC";
    ASSERT_NE(FwPrintenv(board.flash("/dev/mtd7", 0, k512K), k512K).status, 0);

    int rc = -9;
    std::string out = Rewrite(&rc);
    ASSERT_EQ(rc, 0) << out;
    std::string mainAfter = board.flash("/dev/mtd2", 0, k512K);
    EXPECT_EQ(mainAfter.substr(4), mainBefore.substr(4));
    RunResult fwMain = FwPrintenv(mainAfter, k512K);
    RunResult fwBak = FwPrintenv(board.flash("/dev/mtd7", 0, k512K), k512K);
    EXPECT_EQ(fwMain.status, 0) << fwMain.out;
    EXPECT_EQ(fwMain.out, Lines(kMainVars));
    EXPECT_EQ(fwBak.status, 0) << fwBak.out;
    EXPECT_EQ(fwBak.out, Lines(kBakVars));
}

TEST_F(EnvCrc, MissingBackupLeavesTheMainCopyUntouched)
{
    StoreCopies(kMainVars, kBakVars, k512K);
    std::string rawMain = board.read("/dev/mtd2");
    board.remove("/dev/mtd7");
    board.remove("/dev/mtd7.info");
    int rc = 0;
    std::string out = Rewrite(&rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, "Failed to open /dev/mtd7");
    EXPECT_EQ(board.read("/dev/mtd2"), rawMain);
}

// A short read of either copy fails before anything is erased (a device
// smaller than the environment reads short).
TEST_F(EnvCrc, ShortReadErasesNothing)
{
    for (const char *dev : {"/dev/mtd2", "/dev/mtd7"}) {
        SCOPED_TRACE(dev);
        StoreCopies(kMainVars, kBakVars, k512K);
        std::string info = std::string(dev) + ".info";
        std::string oldInfo = board.read(info);
        board.write(info, oldInfo + "size=" + std::to_string(k128K) + "\n");
        std::string rawMain = board.read("/dev/mtd2");
        std::string rawBak = board.read("/dev/mtd7");
        int rc = 0;
        std::string out = Rewrite(&rc);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(out, dev == std::string("/dev/mtd2") ? "Env Failed to read flash" : "BakEnv Failed to read flash");
        EXPECT_EQ(board.read("/dev/mtd2"), rawMain);
        EXPECT_EQ(board.read("/dev/mtd7"), rawBak);
        board.write(info, oldInfo);
    }
}

// The main copy is already erased when the backup's erase fails: it is
// written back from memory, so both copies stay intact.
TEST_F(EnvCrc, FailedBackupEraseWritesTheMainCopyBack)
{
    StoreCopies(kMainVars, kBakVars, k512K);
    board.storeFlash("/dev/mtd2", 0, std::string("\xde\xad\xbe\xef", 4)); // comes back with a right CRC
    std::string mainBefore = board.flash("/dev/mtd2", 0, k512K);
    std::string bakBefore = board.flash("/dev/mtd7", 0, k512K);
    AddFault("/dev/mtd7", "fail=erase");
    int rc = 0;
    std::string out = Rewrite(&rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, "BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x80000), lRet=-1\n"
                   "Env written back after the failure");
    std::string mainAfter = board.flash("/dev/mtd2", 0, k512K);
    EXPECT_EQ(mainAfter.substr(4), mainBefore.substr(4));
    EXPECT_EQ(StoredCrc(mainAfter), DataCrc(mainAfter, k512K));
    EXPECT_EQ(board.flash("/dev/mtd7", 0, k512K), bakBefore);
    RunResult fwMain = FwPrintenv(mainAfter, k512K);
    EXPECT_EQ(fwMain.status, 0) << fwMain.out;
    EXPECT_EQ(fwMain.out, Lines(kMainVars));
}

TEST_F(EnvCrc, FailedMainEraseTouchesNeitherCopy)
{
    StoreCopies(kMainVars, kBakVars, k512K);
    std::string rawMain = board.read("/dev/mtd2");
    std::string rawBak = board.read("/dev/mtd7");
    AddFault("/dev/mtd2", "fail=erase");
    int rc = 0;
    std::string out = Rewrite(&rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, "Env Failed to erase flash stFhEraseInfo (0x0, 0x80000), lRet=-1\n");
    EXPECT_EQ(board.read("/dev/mtd2"), rawMain);
    EXPECT_EQ(board.read("/dev/mtd7"), rawBak);
}

// The main write fails with both copies erased: the backup is still written
// from memory; the main copy is erased and written once more, which fails again
// on a device that refuses every write.
TEST_F(EnvCrc, FailedMainWriteStillWritesTheBackup)
{
    StoreCopies(kMainVars, kBakVars, k512K);
    std::string bakBefore = board.flash("/dev/mtd7", 0, k512K);
    AddFault("/dev/mtd2", "fail=write");
    int rc = 0;
    std::string out = Rewrite(&rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, "Failed to wirte bakenv"
                   "Env Failed to write back flash"
                   "BakEnv written back after the failure");
    EXPECT_EQ(board.flash("/dev/mtd7", 0, k512K), bakBefore);
    RunResult fwBak = FwPrintenv(bakBefore, k512K);
    EXPECT_EQ(fwBak.status, 0) << fwBak.out;
    EXPECT_EQ(fwBak.out, Lines(kBakVars));
}

TEST_F(EnvCrc, FailedBackupWriteIsRetriedOnceAfterAnErase)
{
    StoreCopies(kMainVars, kBakVars, k512K);
    std::string mainBefore = board.flash("/dev/mtd2", 0, k512K);
    AddFault("/dev/mtd7", "fail=write");
    int rc = 0;
    std::string out = Rewrite(&rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, "Failed to wirte bakenv"
                   "BakEnv Failed to write back flash");
    EXPECT_EQ(board.flash("/dev/mtd2", 0, k512K), mainBefore);
}

} // namespace
