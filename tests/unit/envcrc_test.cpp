// Rewriting the CRCs of both boot environment copies (/dev/mtd2, /dev/mtd7).
// The boot loader's own tools are the oracle: mkenvimage builds the copies,
// fw_printenv must accept what the rewrite leaves and refuse a broken CRC.
#include "bootenv/envcrc.h"
#include "package/package.h"
#include "package/valid.h"
#include "platform/text.h"
#include "support/board_fixture.h"
#include "support/bootenv.h"
#include "support/expect.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdint>
#include <sstream>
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
        UT_UseBoardInProcess(board);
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
    // The erase and write requests journalled since the flash plan was set,
    // one "N erase|write DEV OFFSET LENGTH" each.
    std::vector<std::string> FlashRequests() const
    {
        std::vector<std::string> out;
        std::istringstream in(board.read("/.board/flash-journal"));
        for (std::string line; std::getline(in, line);) {
            if (line.find(" erase ") != std::string::npos || line.find(" write ") != std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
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
// its own bytes. Beside exactly one valid copy whose variables end inside the
// size the written copy gets, it is written from that copy's variables, as
// the boot loader's save writes its inactive copy: the head page of a copy
// cut while it was programmed would otherwise block every later rewrite.
// Otherwise it is left as it is, and fw_printenv refuses it before and after.
TEST_F(EnvCrc, CopyValidUnderNeitherSize)
{
    enum class Valid { Own, NoEnd, Long, Broken };
    struct BadCase {
        const char *pszName;
        const char *pszVersion;
        const char *pszBad; // the copy neither valid nor empty
        bool bTorn;         // its head page half programmed, else one byte changed
        Valid eOther;       // what the other copy holds
        int rc;
        const char *pszOut;
        bool bRepaired; // both copies end with the other copy's variables
    };
    const BadCase cases[] = {
        {"main torn, backup right", "B3121P20", "/dev/mtd2", true, Valid::Own, 0,
         "Env CRC matched neither 0x20000 nor 0x80000 bytes: written from BakEnv", true},
        {"backup torn, main right", "B3121P20", "/dev/mtd7", true, Valid::Own, 0,
         "BakEnv CRC matched neither 0x20000 nor 0x80000 bytes: written from Env", true},
        // The valid copy needs the other size: it is rewritten only after the
        // broken one reads back valid.
        {"main changed, backup valid under the other size", "B3123P01", "/dev/mtd2", false, Valid::Own, 0,
         "Env CRC matched neither 0x20000 nor 0x80000 bytes: written from BakEnv", true},
        {"main torn, backup valid under the other size", "B3123P01", "/dev/mtd2", true, Valid::Own, 0,
         "Env CRC matched neither 0x20000 nor 0x80000 bytes: written from BakEnv", true},
        // Both broken: nothing is written and the update goes on.
        {"both broken", "B3121P20", "/dev/mtd2", false, Valid::Broken, 0,
         "Env CRC matches neither 0x20000 nor 0x80000 bytes: left as it is"
         "BakEnv CRC matches neither 0x20000 nor 0x80000 bytes: left as it is"
         "no valid environment copy: nothing written, the boot loader keeps its defaults",
         false},
        // The valid copy's variables have no end (two NULs) inside its size:
        // a copy written from them would lack the end; it stays as it is.
        {"backup's variables without an end", "B3121P20", "/dev/mtd2", true, Valid::NoEnd, 0,
         "Env CRC matches neither 0x20000 nor 0x80000 bytes: left as it is", false},
        // The backup's variables end past 128 KiB: a 128 KiB copy cannot hold
        // them, and erasing the only valid copy is refused.
        {"backup's variables past the release's size", "B3123P01", "/dev/mtd2", true, Valid::Long, -1,
         "Env CRC matches neither 0x20000 nor 0x80000 bytes: left as it is"
         "BakEnv is the only valid environment copy: not erased",
         false},
    };
    const std::vector<std::string> tornVars = {"bootdelay=1", "pad=" + std::string(1500, 'p')};
    const std::vector<std::string> longVars = {"bootdelay=1", "big=" + std::string(k128K + 0x1000, 'x')};
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.pszName);
        SetImageVersion(c.pszVersion);
        const char *other = c.pszBad == std::string("/dev/mtd2") ? "/dev/mtd7" : "/dev/mtd2";
        const std::vector<std::string> &otherVars = c.eOther == Valid::Long ? longVars : kBakVars;
        board.storeFlash(other, 0, MkEnvImage(otherVars, k512K));
        if (c.eOther == Valid::NoEnd) {
            board.storeFlash(other, 4, std::string(k512K - 4, 'x'));
            FixCrc(other, k512K);
        } else if (c.eOther == Valid::Broken) {
            board.storeFlash(other, 0, std::string("\x12\x34\x56\x78", 4));
        }
        board.storeFlash(c.pszBad, 0, MkEnvImage(c.bTorn ? tornVars : kMainVars, k512K));
        if (c.bTorn) {
            board.storeFlash(c.pszBad, 1024, std::string(1024, '\xff'));
        } else {
            board.storeFlash(c.pszBad, 0x40, "#"); // one byte of a variable
        }
        std::string rawBad = board.read(c.pszBad);
        std::string rawOther = board.read(other);
        ASSERT_NE(FwPrintenv(board.flash(c.pszBad, 0, k512K), k512K).status, 0)
            << "the oracle must refuse a broken CRC";
        board.write("/.board/flash-plan", "count 0\n");
        board.remove("/.board/flash-count");
        board.remove("/.board/flash-journal");

        int rc = -9;
        std::string out = Rewrite(&rc);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(out, c.pszOut);
        std::vector<std::string> journal = FlashRequests();
        board.remove("/.board/flash-plan");
        if (!c.bRepaired) {
            EXPECT_EQ(board.read(c.pszBad), rawBad);
            EXPECT_EQ(board.read(other), rawOther);
            for (std::size_t size : {k128K, k512K}) {
                EXPECT_NE(FwPrintenv(board.flash(c.pszBad, 0, size), size).status, 0) << size;
            }
            continue;
        }
        EXPECT_TRUE(BothEnvCopiesAccepted(board, {k128K, k512K}, otherVars, otherVars));
        // The broken copy first: erased, its data, its head page last; the
        // valid copy only after it.
        ASSERT_GE(journal.size(), 3U);
        const std::string bad = std::string(" ") + c.pszBad + " ";
        EXPECT_NE(journal[0].find(" erase" + bad), std::string::npos) << journal[0];
        EXPECT_NE(journal[1].find(" write" + bad + "2048 "), std::string::npos) << journal[1];
        EXPECT_NE(journal[2].find(" write" + bad + "0 2048"), std::string::npos) << journal[2];
        for (std::size_t i = 3; i < journal.size(); ++i) {
            EXPECT_EQ(journal[i].find(bad), std::string::npos) << journal[i];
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
// variables; the next run brings both copies to the release's size. So from
// both copies valid under the installed size, and from a main copy whose
// head page was cut while it was programmed beside a valid backup: the
// backup is only erased once the main copy reads back with its variables.
TEST_F(EnvCrc, PowerCutAtEveryRequestKeepsOneCopy)
{
    struct StartCase {
        const char *pszName;
        bool bMainTorn;
        std::vector<const std::vector<std::string> *> mainVars; // what it may hold once valid
    };
    const StartCase starts[] = {
        {"both valid", false, {&kMainVars, &kBakVars}},
        {"main torn", true, {&kBakVars}},
    };
    SetImageVersion("B3123P01");
    for (const StartCase &s : starts) {
        SCOPED_TRACE(s.pszName);
        auto stage = [&]() {
            StoreCopies(kMainVars, kBakVars, k512K);
            if (s.bMainTorn) {
                board.storeFlash("/dev/mtd2", 0x40, std::string(2048 - 0x40, '\xff'));
            }
        };
        auto holds = [&](const char *dev, const std::string &lines) {
            if (dev == std::string("/dev/mtd7")) {
                return lines == EnvLines(kBakVars);
            }
            return std::any_of(s.mainVars.begin(), s.mainVars.end(),
                               [&](const std::vector<std::string> *v) { return lines == EnvLines(*v); });
        };
        stage();
        board.write("/.board/flash-plan", "count 0\n");
        board.remove("/.board/flash-count");
        int rc = -9;
        std::string out = Rewrite(&rc);
        ASSERT_EQ(rc, 0) << out;
        board.remove("/.board/flash-plan");
        const unsigned long total = std::stoul(board.read("/.board/flash-count"));
        ASSERT_GE(total, 4UL); // an erase and two writes per copy
        int tried = 0;
        for (unsigned long n = 1; n <= total; ++n) {
            for (const char *mode : {"cut-before", "cut-mid", "cut-after"}) {
                SCOPED_TRACE(std::string(mode) + " " + std::to_string(n));
                stage();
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
                    RunResult fw = FwPrintenv(board.flash(d, 0, k512K), k512K);
                    accepted += fw.status == 0 && holds(d, fw.out) ? 1 : 0;
                }
                EXPECT_GE(accepted, 1) << "no copy left with its variables";

                out = Rewrite(&rc);
                EXPECT_EQ(rc, 0) << out;
                for (const char *d : {"/dev/mtd2", "/dev/mtd7"}) {
                    for (std::size_t size : {k128K, k512K}) {
                        RunResult fw = FwPrintenv(board.flash(d, 0, size), size);
                        EXPECT_EQ(fw.status, 0) << d << " " << size << ": " << fw.out;
                        EXPECT_TRUE(fw.out == EnvLines(kBakVars) || (!s.bMainTorn && fw.out == EnvLines(kMainVars)))
                            << d << ": " << fw.out;
                    }
                }
            }
        }
        std::printf("%s: power cuts tried: %d over %lu requests\n", s.pszName, tried, total);
    }
}

} // namespace
