// Rewriting the CRCs of both boot environment copies (/dev/mtd2, /dev/mtd7).
// The boot loader's own tools are the oracle: mkenvimage builds the copies,
// fw_printenv must accept what the rewrite leaves and refuse a broken CRC.
#include "bootenv/envcrc.h"
#include "package/package.h"
#include "package/valid.h"
#include "platform/text.h"
#include "support/bootenv.h"
#include "support/expect.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace
{

constexpr std::size_t k128K = 0x20000;
constexpr std::size_t k512K = 0x80000;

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
    // Gives the copy on dev a right CRC over size bytes, whatever it holds.
    void FixCrc(const char *dev, std::size_t size)
    {
        std::string copy = board.flash(dev, 0, size);
        std::uint32_t crc = DataCrc(copy, size);
        std::string word;
        for (int i = 0; i < 4; ++i) {
            word += static_cast<char>(crc >> (8 * i));
        }
        board.storeFlash(dev, 0, word);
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

// Whatever the release, a rewritten copy carries one CRC for both sizes
// (chosen with the last 4 bytes of the 512 KiB data area, padding past the
// variables): the installed boot loader and the one being written both
// accept it with its variables. What lies beyond 128 KiB stays as it was.
TEST_P(EnvCrcSize, CrcCoversTheReleasesSize)
{
    const SizeCase &c = GetParam();
    SetImageVersion(c.pszVersion);
    StoreCopies(kMainVars, kBakVars, k512K); // CRC over 512 KiB only
    board.storeFlash("/dev/mtd2", k128K + 0x100, "marker beyond 128 KiB");
    FixCrc("/dev/mtd2", k512K);
    std::string mainBefore = board.flash("/dev/mtd2", 0, k512K);

    int rc = -9;
    std::string out = Rewrite(&rc);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "");

    for (const char *dev : {"/dev/mtd2", "/dev/mtd7"}) {
        SCOPED_TRACE(dev);
        std::string copy = board.flash(dev, 0, k512K);
        EXPECT_EQ(StoredCrc(copy), DataCrc(copy, k128K));
        EXPECT_EQ(StoredCrc(copy), DataCrc(copy, k512K));
    }
    EXPECT_TRUE(BothEnvCopiesAccepted(board, {k128K, k512K}, kMainVars, kBakVars));
    std::string mainAfter = board.flash("/dev/mtd2", 0, k512K);
    EXPECT_TRUE(mainAfter.compare(4, k512K - 8, mainBefore, 4, k512K - 8) == 0)
        << "only the CRC and the last 4 bytes change";
    EXPECT_EQ(board.flash("/dev/mtd2", k128K + 0x100, 21), "marker beyond 128 KiB");
}

// Variables that run past 128 KiB leave no padding for a CRC of both sizes:
// the copy gets the release's size only (a 512 KiB one already right stays).
TEST_P(EnvCrcSize, LongEnvironmentGetsTheReleasesSizeOnly)
{
    const SizeCase &c = GetParam();
    SetImageVersion(c.pszVersion);
    const std::vector<std::string> longVars = {"bootdelay=1", "big=" + std::string(k128K + 0x1000, 'x')};
    StoreCopies(longVars, longVars, k512K);
    std::string before = board.flash("/dev/mtd2", 0, k512K);
    int rc = -9;
    std::string out = Rewrite(&rc);
    ASSERT_EQ(rc, 0) << out;
    std::string after = board.flash("/dev/mtd2", 0, k512K);
    EXPECT_EQ(StoredCrc(after), DataCrc(after, c.size));
    EXPECT_TRUE(after.compare(4, c.size - 4, before, 4, c.size - 4) == 0) << "the data area is unchanged";
    if (c.size == k512K) {
        EXPECT_TRUE(after == before) << "a copy right for the release is not rewritten";
    }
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
    // Valid copies keep their data areas (but for the padding of the CRC of
    // both sizes) and their own CRCs; a second run changes nothing.
    EXPECT_TRUE(mainAfter.compare(4, k512K - 8, mainBefore, 4, k512K - 8) == 0);
    EXPECT_TRUE(bakAfter.compare(4, k512K - 8, bakBefore, 4, k512K - 8) == 0);
    EXPECT_NE(StoredCrc(mainAfter), StoredCrc(bakAfter));
    EXPECT_TRUE(BothEnvCopiesAccepted(board, {k128K, k512K}, kMainVars, kBakVars));
    out = Rewrite(&rc);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_TRUE(board.flash("/dev/mtd2", 0, k512K) == mainAfter);
    EXPECT_TRUE(board.flash("/dev/mtd7", 0, k512K) == bakAfter);
}

// A copy whose CRC is right under neither size is never given a new CRC over
// its bytes: fw_printenv refuses it before the rewrite and after it.
TEST_F(EnvCrc, CopyValidUnderNeitherSizeIsLeftAsItIs)
{
    struct BadCase {
        const char *pszName;
        const char *pszVersion;
        bool bBreakBak;
        int rc;
        const char *pszOut;
    };
    const BadCase cases[] = {
        // Only the main copy is broken; the backup is right for the release.
        {"main broken, backup right", "B3121P20", false, 0,
         "Env CRC matches neither 0x20000 nor 0x80000 bytes: left as it is"},
        // Both broken: nothing is written and the update goes on.
        {"both broken", "B3121P20", true, 0,
         "Env CRC matches neither 0x20000 nor 0x80000 bytes: left as it is"
         "BakEnv CRC matches neither 0x20000 nor 0x80000 bytes: left as it is"
         "no valid environment copy: nothing written, the boot loader keeps its defaults"},
        // The backup is the only valid copy and needs the other size: erasing
        // it would leave no valid copy, so nothing is written and the run stops.
        {"backup the only valid copy", "B3123P01", false, -1,
         "Env CRC matches neither 0x20000 nor 0x80000 bytes: left as it is"
         "BakEnv is the only valid environment copy: not erased"},
    };
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.pszName);
        SetImageVersion(c.pszVersion);
        StoreCopies(kMainVars, kBakVars, k512K);
        board.storeFlash("/dev/mtd2", 0x40, "#"); // one byte of a variable
        if (c.bBreakBak) {
            board.storeFlash("/dev/mtd7", 0, std::string("\x12\x34\x56\x78", 4));
        }
        std::string rawMain = board.read("/dev/mtd2");
        std::string rawBak = board.read("/dev/mtd7");
        ASSERT_NE(FwPrintenv(board.flash("/dev/mtd2", 0, k512K), k512K).status, 0)
            << "the oracle must refuse a broken CRC";

        int rc = -9;
        std::string out = Rewrite(&rc);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(out, c.pszOut);
        EXPECT_EQ(board.read("/dev/mtd2"), rawMain);
        EXPECT_EQ(board.read("/dev/mtd7"), rawBak);
        for (std::size_t size : {k128K, k512K}) {
            EXPECT_NE(FwPrintenv(board.flash("/dev/mtd2", 0, size), size).status, 0) << size;
        }
    }
}

// Erased copies hold no variables: giving them a CRC would make the boot
// loader accept an empty environment without bootcmd.
TEST_F(EnvCrc, ErasedCopiesStayErased)
{
    SandboxBoard blank{{"--rootfs", "none", "--no-env"}};
    ASSERT_TRUE(blank.ok());
    blank.useInProcess();
    int rc = -9;
    std::string out = Rewrite(&rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "no valid environment copy: nothing written, the boot loader keeps its defaults");
    for (const char *dev : {"/dev/mtd2", "/dev/mtd7"}) {
        EXPECT_EQ(blank.flash(dev, 0, k512K), std::string(k512K, '\xff')) << dev;
    }
    board.useInProcess();
}

// An erased copy beside a valid one gets the valid copy's variables, first,
// so that the valid copy is only erased once the other is good.
TEST_F(EnvCrc, ErasedCopyIsWrittenFromTheValidOne)
{
    for (const char *dev : {"/dev/mtd2", "/dev/mtd7"}) {
        SCOPED_TRACE(dev);
        SetImageVersion("B3123P01");
        StoreCopies(kMainVars, kBakVars, k512K);
        board.storeFlash(dev, 0, std::string(k512K, '\xff'));
        bool bMainErased = dev == std::string("/dev/mtd2");
        int rc = -9;
        std::string out = Rewrite(&rc);
        ASSERT_EQ(rc, 0) << out;
        EXPECT_EQ(out, bMainErased ? "Env written from BakEnv" : "BakEnv written from Env");
        const std::vector<std::string> &vars = bMainErased ? kBakVars : kMainVars;
        EXPECT_TRUE(BothEnvCopiesAccepted(board, {k128K}, vars, vars));
    }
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

// The copies are rewritten one at a time, each erased, written and read back
// before the other is touched: whichever request fails, the copy not being
// written is still valid, and a run without the fault finishes the job.
TEST_F(EnvCrc, FailedRequestLeavesTheOtherCopyValid)
{
    struct FaultCase {
        const char *dev;
        const char *fault;
        const char *out;
        bool bMainRewritten;
    };
    const FaultCase cases[] = {
        {"/dev/mtd2", "fail=erase", "Env Failed to erase flash stFhEraseInfo (0x0, 0x80000), lRet=-1\n", false},
        {"/dev/mtd2", "fail=write", "Failed to wirte bakenv", false},
        {"/dev/mtd7", "fail=erase", "BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x80000), lRet=-1\n", true},
        {"/dev/mtd7", "fail=write", "Failed to wirte bakenv", true},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(std::string(c.dev) + " " + c.fault);
        SetImageVersion("B3123P01");
        StoreCopies(kMainVars, kBakVars, k512K);
        std::string info = std::string(c.dev) + ".info";
        std::string oldInfo = board.read(info);
        std::string bakBefore = board.flash("/dev/mtd7", 0, k512K);
        AddFault(c.dev, c.fault);
        int rc = 0;
        std::string out = Rewrite(&rc);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(out, c.out);
        if (c.bMainRewritten) {
            RunResult fw = FwPrintenv(board.flash("/dev/mtd2", 0, k128K), k128K);
            EXPECT_EQ(fw.status, 0) << fw.out;
            EXPECT_EQ(fw.out, EnvLines(kMainVars));
        } else {
            EXPECT_EQ(board.flash("/dev/mtd7", 0, k512K), bakBefore);
        }
        board.write(info, oldInfo);
        out = Rewrite(&rc);
        ASSERT_EQ(rc, 0) << out;
        EXPECT_TRUE(BothEnvCopiesAccepted(board, {k128K}));
    }
}

// A power cut at any erase or write request of the rewrite (before it, in the
// middle of it, after it) leaves a copy that fw_printenv accepts with its
// variables; the next run brings both copies to the release's size.
TEST_F(EnvCrc, PowerCutAtEveryRequestKeepsOneCopy)
{
    SetImageVersion("B3123P01");
    auto requests = [&]() {
        board.write("/.board/flash-plan", "count 0\n");
        board.remove("/.board/flash-count");
        int rc = -9;
        (void)Rewrite(&rc);
        EXPECT_EQ(rc, 0);
        board.remove("/.board/flash-plan");
        return std::stoul(board.read("/.board/flash-count"));
    };
    StoreCopies(kMainVars, kBakVars, k512K);
    const unsigned long total = requests();
    ASSERT_GE(total, 4UL); // an erase and two writes per copy
    int tried = 0;
    for (unsigned long n = 1; n <= total; ++n) {
        for (const char *mode : {"cut-before", "cut-mid", "cut-after"}) {
            SCOPED_TRACE(std::string(mode) + " " + std::to_string(n));
            StoreCopies(kMainVars, kBakVars, k512K);
            board.write("/.board/flash-plan", std::string(mode) + " " + std::to_string(n) + "\n");
            board.remove("/.board/flash-count");
            std::fflush(stdout);
            pid_t pid = fork();
            if (pid == 0) {
                (void)UPDATE_UpdateEnvCrc();
                _exit(0); // the cut never came
            }
            int st = 0;
            ASSERT_EQ(waitpid(pid, &st, 0), pid);
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "the power was not cut";
            board.remove("/.board/flash-plan");
            ++tried;

            // The installed boot loader (512 KiB) still finds a copy.
            int accepted = 0;
            for (const char *d : {"/dev/mtd2", "/dev/mtd7"}) {
                const std::vector<std::string> &own = d == std::string("/dev/mtd2") ? kMainVars : kBakVars;
                RunResult fw = FwPrintenv(board.flash(d, 0, k512K), k512K);
                accepted += fw.status == 0 && fw.out == EnvLines(own) ? 1 : 0;
            }
            EXPECT_GE(accepted, 1) << "no copy left with its variables";

            int rc = -9;
            std::string out = Rewrite(&rc);
            EXPECT_EQ(rc, 0) << out;
            for (const char *d : {"/dev/mtd2", "/dev/mtd7"}) {
                for (std::size_t size : {k128K, k512K}) {
                    RunResult fw = FwPrintenv(board.flash(d, 0, size), size);
                    EXPECT_EQ(fw.status, 0) << d << " " << size << ": " << fw.out;
                    EXPECT_TRUE(fw.out == EnvLines(kMainVars) || fw.out == EnvLines(kBakVars)) << d << ": " << fw.out;
                }
            }
        }
    }
    std::printf("power cuts tried: %d over %lu requests\n", tried, total);
}

} // namespace
