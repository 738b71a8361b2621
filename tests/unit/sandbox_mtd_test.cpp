// The sandbox board's MTD emulation: requests, writes and erases answer as
// the real kernel's MTD stack does (as measured in the device tier,
// tests/device/cases/kernel.sh), the nandwrite stand-in writes around bad
// blocks, and the flash fault plan fails or cuts the power at a request (of
// the flash or of the NVRAM device).
#include "platform/board.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "support/board_fixture.h"
#include "support/sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace
{

constexpr std::uint32_t kBlock = 0x20000;

// One board for every test of the emulation: mtd4 of the NAND layout with
// bad blocks 2 and 5, and a NOR chip beside it (mtd12) as QEMU's CFI flash
// shows it.
class SandboxMtdTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(board.ok());
        board.write("/dev/mtd12", "");
        board.write("/dev/mtd12.info", "type=nor\nsize=0x40000\nerasesize=0x1000\nwritesize=1\n");
        UT_UseBoardInProcess(board);
    }

    PLAT_FD open(const char *dev) const { return PLAT_FD(PLAT_Open(PLAT_Path(dev), O_RDWR)); }

    SandboxBoard board{{"--rootfs", "none", "--bad", "mtd4:2,5"}};
};
// The emulation's tests of requests, writes and the nandwrite stand-in keep
// the suite name they were written under.
using EmulatedMtd = SandboxMtdTest;

TEST_F(EmulatedMtd, InfoMatchesTheLayout)
{
    PLAT_FD fd = open("/dev/mtd4");
    ASSERT_TRUE(fd.valid());
    MTD_INFO_S info{};
    ASSERT_EQ(PLAT_Ioctl(fd.get(), PLAT_MEMGETINFO, &info), 0);
    EXPECT_EQ(info.type, MTD_NANDFLASH);
    EXPECT_EQ(info.size, 0x800000u);
    EXPECT_EQ(info.erasesize, 0x20000u);
    EXPECT_EQ(info.writesize, 2048u);
    struct stat st = {};
    ASSERT_EQ(PLAT_Fstat(fd.get(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(EmulatedMtd, EraseChecksTheGridAndBadBlocks)
{
    PLAT_FD fd = open("/dev/mtd4");
    struct Row {
        std::uint32_t start, length;
        int rc, err;
    };
    const Row rows[] = {
        {0, 0x20000, 0, 0},          {0x20000, 0x20000, 0, 0},        {0x1000, 0x20000, -1, EINVAL},
        {0, 0x1000, -1, EINVAL},     {0x7E0000, 0x40000, -1, EINVAL}, {0x40000, 0x20000, -1, EIO},
        {0x20000, 0x40000, -1, EIO}, {0x7E0000, 0x20000, 0, 0},
    };
    for (const Row &r : rows) {
        FLASH_ERASE_INFO_S ei{r.start, r.length};
        errno = 0;
        EXPECT_EQ(PLAT_Ioctl(fd.get(), PLAT_MEMERASE, &ei), r.rc) << r.start;
        if (r.rc != 0) {
            EXPECT_EQ(errno, r.err) << r.start;
        }
    }
    for (auto [ofs, bad] : {std::pair<loff_t, int>{0, 0}, {0x40000, 1}, {0x40001, 1}, {0xA0000, 1}, {0x60000, 0}}) {
        loff_t o = ofs;
        EXPECT_EQ(PLAT_Ioctl(fd.get(), PLAT_MEMGETBADBLOCK, &o), bad) << ofs;
    }
    loff_t past = 0x800000;
    EXPECT_EQ(PLAT_Ioctl(fd.get(), PLAT_MEMGETBADBLOCK, &past), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(EmulatedMtd, WritesOnlyClearBits)
{
    PLAT_FD fd = open("/dev/mtd3");
    std::string page(2048, '\x0f');
    ASSERT_EQ(PLAT_Write(fd.get(), page.data(), page.size()), 2048);
    std::string second(2048, '\x3c');
    ASSERT_EQ(PLAT_Lseek(fd.get(), 0, SEEK_SET), 0);
    ASSERT_EQ(PLAT_Write(fd.get(), second.data(), second.size()), 2048);
    EXPECT_EQ(board.flash("/dev/mtd3", 0, 2048), std::string(2048, '\x0c'));
    EXPECT_EQ(board.flash("/dev/mtd3", 2048, 4), std::string(4, '\xff'));
    // NAND writes are page aligned in start and length.
    errno = 0;
    EXPECT_EQ(PLAT_Write(fd.get(), page.data(), 100), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(PLAT_Lseek(fd.get(), 0, SEEK_SET), 0);
    char back[4];
    ASSERT_EQ(PLAT_Read(fd.get(), back, 4), 4);
    EXPECT_EQ(std::string(back, 4), std::string(4, '\x0c'));
    // Erase brings the block back to 0xFF.
    FLASH_ERASE_INFO_S ei{0, 0x20000};
    ASSERT_EQ(PLAT_Ioctl(fd.get(), PLAT_MEMERASE, &ei), 0);
    EXPECT_EQ(board.flash("/dev/mtd3", 0, 2048), std::string(2048, '\xff'));
}

TEST_F(EmulatedMtd, WritesIntoBadBlocksAndPastTheEndFail)
{
    PLAT_FD fd = open("/dev/mtd4");
    std::string page(2048, 'x');
    ASSERT_EQ(PLAT_Lseek(fd.get(), 0x40000, SEEK_SET), 0x40000);
    errno = 0;
    EXPECT_EQ(PLAT_Write(fd.get(), page.data(), page.size()), -1);
    EXPECT_EQ(errno, EIO);
    ASSERT_EQ(PLAT_Lseek(fd.get(), 0x800000, SEEK_SET), 0x800000);
    EXPECT_EQ(PLAT_Write(fd.get(), page.data(), page.size()), -1);
    EXPECT_EQ(errno, ENOSPC);
    char c;
    EXPECT_EQ(PLAT_Read(fd.get(), &c, 1), 0);
}

TEST_F(EmulatedMtd, NorDeviceAndInjectedFaults)
{
    // badblock=0: a NOR driver without the bad-block query (the kernel's own
    // NOR drivers answer it with 0, see NorAnswersTheBadBlockQueryWithGoodBlocks).
    board.write("/dev/mtd3.info", "type=nor\nsize=262144\nerasesize=65536\nwritesize=1\nbadblock=0\nfail=erase\n");
    PLAT_FD fd = open("/dev/mtd3");
    MTD_INFO_S info{};
    ASSERT_EQ(PLAT_Ioctl(fd.get(), PLAT_MEMGETINFO, &info), 0);
    EXPECT_EQ(info.type, MTD_NORFLASH);
    loff_t o = 0;
    EXPECT_EQ(PLAT_Ioctl(fd.get(), PLAT_MEMGETBADBLOCK, &o), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    FLASH_ERASE_INFO_S ei{0, 65536};
    EXPECT_EQ(PLAT_Ioctl(fd.get(), PLAT_MEMERASE, &ei), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(PLAT_Ioctl(fd.get(), PLAT_MEMUNLOCK, &ei), 0);
    EXPECT_EQ(board.calls().back(), "MEMUNLOCK /dev/mtd3 0 65536");
    // NOR writes need no alignment.
    EXPECT_EQ(PLAT_Write(fd.get(), "abc", 3), 3);
    EXPECT_EQ(board.flash("/dev/mtd3", 0, 3), "abc");
    PLAT_FD nand = open("/dev/mtd4");
    EXPECT_EQ(PLAT_Ioctl(nand.get(), PLAT_MEMUNLOCK, &ei), -1);
    EXPECT_EQ(errno, 524); // the kernel's raw NAND layer: ENOTSUPP
}

TEST_F(EmulatedMtd, HostDescriptorsNeverSeeBoardRequests)
{
    PLAT_FD devnull(PLAT_Open("/dev/null", O_RDWR));
    ASSERT_TRUE(devnull.valid());
    MTD_INFO_S info{};
    EXPECT_EQ(PLAT_Ioctl(devnull.get(), PLAT_MEMGETINFO, &info), -1);
    EXPECT_EQ(errno, ENOTTY);
    errno = 0;
    EXPECT_EQ(PLAT_Open("/dev/mtd0", O_RDWR), -1); // a host device, not the board's
    EXPECT_EQ(errno, EACCES);
}

TEST_F(EmulatedMtd, NandwriteStandInWritesAroundBadBlocks)
{
    // 3 blocks of data into mtd4, whose block 2 is bad: the third block of
    // data lands in block 3.
    std::string data;
    for (int b = 0; b < 3; ++b) {
        data += std::string(0x20000, static_cast<char>('A' + b));
    }
    data += "tail";
    board.write("/tmp/img.bin", "HEAD" + data);
    std::string cmd = "UPDATE_SANDBOX=" + board.root() + " " + board.path("/usr/sbin/nandwrite") +
                      " -p /dev/mtd4 -g 4 -l " + std::to_string(data.size()) + " -m " + board.path("/tmp/img.bin");
    RunResult r = RunShell(cmd);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(board.flash("/dev/mtd4", 0, 0x40000), data.substr(0, 0x40000));
    EXPECT_EQ(board.flash("/dev/mtd4", 0x40000, 16), std::string(16, '\xff')); // bad block untouched
    EXPECT_EQ(board.flash("/dev/mtd4", 0x60000, 0x20000), data.substr(0x40000, 0x20000));
    EXPECT_EQ(board.flash("/dev/mtd4", 0x80000, 6), std::string("tail\xff\xff", 6));
    EXPECT_EQ(board.calls().back(),
              "/usr/sbin/nandwrite -p /dev/mtd4 -g 4 -l " + std::to_string(data.size()) + " -m /tmp/img.bin");
    // Options outside the contract are refused.
    EXPECT_NE(
        RunShell("UPDATE_SANDBOX=" + board.root() + " " + board.path("/usr/sbin/nandwrite") + " -q /dev/mtd4").status,
        0);
}

TEST_F(SandboxMtdTest, EraseStopsAtBadBlockWithTheBlocksBeforeItErased)
{
    const std::string data(kBlock, '\x5a');
    for (std::uint32_t blk : {0U, 1U, 3U}) {
        board.storeFlash("/dev/mtd4", blk * kBlock, data);
    }
    PLAT_FD fd = open("/dev/mtd4");
    ASSERT_TRUE(fd.valid());
    FLASH_ERASE_INFO_S ei{0, 4 * kBlock};
    errno = 0;
    EXPECT_EQ(PLAT_Ioctl(fd.get(), PLAT_MEMERASE, &ei), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(board.flash("/dev/mtd4", 0, 2 * kBlock), std::string(2 * kBlock, '\xff'));
    EXPECT_EQ(board.flash("/dev/mtd4", 3 * kBlock, kBlock), data); // past the bad block: untouched
}

TEST_F(SandboxMtdTest, NorAnswersTheBadBlockQueryWithGoodBlocks)
{
    PLAT_FD fd = open("/dev/mtd12");
    ASSERT_TRUE(fd.valid());
    loff_t ofs = 0;
    EXPECT_EQ(PLAT_Ioctl(fd.get(), PLAT_MEMGETBADBLOCK, &ofs), 0);
    ofs = 0x40000;
    errno = 0;
    EXPECT_EQ(PLAT_Ioctl(fd.get(), PLAT_MEMGETBADBLOCK, &ofs), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(SandboxMtdTest, NandRefusesUnlockWithTheKernelsENOTSUPP)
{
    PLAT_FD fd = open("/dev/mtd4");
    ASSERT_TRUE(fd.valid());
    FLASH_ERASE_INFO_S ei{0, kBlock};
    errno = 0;
    EXPECT_EQ(PLAT_Ioctl(fd.get(), PLAT_MEMUNLOCK, &ei), -1);
    EXPECT_EQ(errno, 524); // ENOTSUPP inside the kernel; "Unknown error 524" to the C library
}

TEST_F(SandboxMtdTest, NorUnlocksWholeEraseBlocksOnly)
{
    PLAT_FD fd = open("/dev/mtd12");
    ASSERT_TRUE(fd.valid());
    struct Case {
        FLASH_ERASE_INFO_S range;
        int result;
        int error;
    };
    const Case cases[] = {
        {{0, 0x40000}, 0, 0},     {{0x1000, 0x2000}, 0, 0},   {{0x800, 0x1000}, -1, EINVAL},
        {{0, 0x800}, -1, EINVAL}, {{0, 0x41000}, -1, EINVAL},
    };
    for (const Case &c : cases) {
        FLASH_ERASE_INFO_S ei = c.range;
        errno = 0;
        EXPECT_EQ(PLAT_Ioctl(fd.get(), PLAT_MEMUNLOCK, &ei), c.result) << c.range.start << "+" << c.range.length;
        EXPECT_EQ(errno, c.error) << c.range.start << "+" << c.range.length;
    }
}

// ---- the flash fault plan ----------------------------------------------------

class FlashPlanTest : public SandboxMtdTest
{
  protected:
    void Plan(const std::string &line) const
    {
        board.write("/.board/flash-plan", line + "\n");
        board.remove("/.board/flash-count");
        board.remove("/.board/flash-journal");
    }
    std::string Journal() const { return board.read("/.board/flash-journal"); }
    // Four NAND pages at block 1 of mtd4.
    ssize_t WritePages(int fd) const
    {
        std::string data(4 * 2048, '\x11');
        if (PLAT_Lseek(fd, kBlock, SEEK_SET) != static_cast<off_t>(kBlock)) {
            return -1;
        }
        return PLAT_Write(fd, data.data(), data.size());
    }
};

// Requests of every process of the board count in one sequence; writes of
// the progress file are journalled between them.
TEST_F(FlashPlanTest, CountsRequestsAcrossProcessesAndJournalsProgress)
{
    Plan("count 0");
    {
        PLAT_FD fd = open("/dev/mtd4");
        FLASH_ERASE_INFO_S ei{0, 2 * kBlock};
        ASSERT_EQ(PLAT_Ioctl(fd.get(), PLAT_MEMERASE, &ei), 0);
        ASSERT_EQ(WritePages(fd.get()), 4 * 2048);
        PLAT_FD rate(PLAT_Open(PLAT_Path("/tmp/update_rate.log"), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        ASSERT_EQ(PLAT_Write(rate.get(), "60", 2), 2);
    }
    RunResult r = board.run({"flash_eraseall", board.path("/dev/mtd9")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(board.read("/.board/flash-count"), "6\n");
    EXPECT_EQ(Journal(), "1 erase /dev/mtd4 0 262144\n"
                         "2 write /dev/mtd4 131072 8192\n"
                         "progress 60\n"
                         "3 erase /dev/mtd9 0 131072\n"
                         "4 erase /dev/mtd9 131072 131072\n"
                         "5 erase /dev/mtd9 262144 131072\n"
                         "6 erase /dev/mtd9 393216 131072\n");
    board.remove("/.board/flash-plan");
    PLAT_FD fd = open("/dev/mtd4");
    ASSERT_EQ(WritePages(fd.get()), 4 * 2048);
    EXPECT_EQ(board.read("/.board/flash-count"), "6\n") << "without a plan nothing is counted";
}

TEST_F(FlashPlanTest, FailsOnlyTheNthRequestAndLeavesTheFlashAlone)
{
    Plan("fail 2");
    PLAT_FD fd = open("/dev/mtd4");
    FLASH_ERASE_INFO_S ei{0, kBlock};
    EXPECT_EQ(PLAT_Ioctl(fd.get(), PLAT_MEMERASE, &ei), 0);
    board.storeFlash("/dev/mtd4", kBlock, "old");
    errno = 0;
    EXPECT_EQ(WritePages(fd.get()), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(board.flash("/dev/mtd4", kBlock, 3), "old");
    ei = {3 * kBlock, kBlock}; // (block 2 is bad)
    EXPECT_EQ(PLAT_Ioctl(fd.get(), PLAT_MEMERASE, &ei), 0);
    EXPECT_NE(Journal().find("fail 2\n"), std::string::npos) << Journal();
}

// The power fails before a request, in its middle (half of its pages or
// blocks done) or after it.
TEST_F(FlashPlanTest, PowerCutStopsTheProcessAtTheRequest)
{
    struct CutCase {
        const char *mode;
        bool erase;
        std::size_t pagesWritten; // of the 4 pages of the write
        std::size_t blocksErased; // of the 4 blocks of the erase
    };
    const CutCase cases[] = {
        {"cut-before", false, 0, 0}, {"cut-mid", false, 2, 0}, {"cut-after", false, 4, 0},
        {"cut-before", true, 0, 0},  {"cut-mid", true, 0, 2},  {"cut-after", true, 0, 4},
    };
    const std::string data(kBlock, '\x5a');
    for (const CutCase &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.erase ? " erase" : " write"));
        for (std::uint32_t blk = 0; blk < 4; ++blk) {
            board.storeFlash("/dev/mtd10", blk * kBlock, data);
        }
        FLASH_ERASE_INFO_S ei{0, kBlock};
        {
            PLAT_FD fd = open("/dev/mtd4");
            ASSERT_EQ(PLAT_Ioctl(fd.get(), PLAT_MEMERASE, &ei), 0);
        }
        ei = {kBlock, kBlock};
        {
            PLAT_FD fd = open("/dev/mtd4");
            ASSERT_EQ(PLAT_Ioctl(fd.get(), PLAT_MEMERASE, &ei), 0);
        }
        Plan(std::string(c.mode) + " 1");
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            PLAT_FD fd = open(c.erase ? "/dev/mtd10" : "/dev/mtd4");
            FLASH_ERASE_INFO_S all{0, 4 * kBlock};
            if (c.erase) {
                (void)PLAT_Ioctl(fd.get(), PLAT_MEMERASE, &all);
            } else {
                (void)WritePages(fd.get());
            }
            _exit(0);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
        EXPECT_EQ(Journal().substr(Journal().find('\n') + 1), "cut 1\n");
        if (c.erase) {
            for (std::size_t blk = 0; blk < 4; ++blk) {
                EXPECT_EQ(board.flash("/dev/mtd10", blk * kBlock, kBlock),
                          blk < c.blocksErased ? std::string(kBlock, '\xff') : data)
                    << blk;
            }
        } else {
            std::string got = board.flash("/dev/mtd4", kBlock, 4 * 2048);
            EXPECT_EQ(got,
                      std::string(c.pagesWritten * 2048, '\x11') + std::string((4 - c.pagesWritten) * 2048, '\xff'));
        }
    }
}

// NVRAM get and set requests count in the same sequence as the flash's; the
// plan fails one (the variables unchanged) or cuts the power before it (a cut
// in its middle is one before it: the device stores a set in one piece) or
// after it (the set stored).
TEST_F(FlashPlanTest, NvramRequestsCountFailAndCut)
{
    struct NvramCase {
        const char *plan;
        bool bCut;
        int status; // of the child when not cut: 0 stored, 1 refused with EIO
        const char *value;
        const char *journal; // after "1 get /dev/hal_nvram bootdelay\n2 set /dev/hal_nvram bootdelay\n"
    };
    const NvramCase cases[] = {
        {"count 0", false, 0, "5", ""},
        {"fail 2", false, 1, "1", "fail 2\n"},
        {"cut-before 2", true, 0, "1", "cut 2\n"},
        {"cut-mid 2", true, 0, "1", "cut 2\n"},
        {"cut-after 2", true, 0, "5", "cut 2\n"},
    };
    for (const NvramCase &c : cases) {
        SCOPED_TRACE(c.plan);
        board.write("/dev/hal_nvram", "bootdelay=1\n");
        Plan(c.plan);
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            NVRAM_ENV_S env{};
            (void)TEXT_Copy(env.szName, "bootdelay");
            PLAT_FD fd = open("/dev/hal_nvram");
            if (PLAT_Ioctl(fd.get(), NVRAM_IOC_GET, &env) != 0 || std::strcmp(env.szValue, "1") != 0) {
                _exit(3);
            }
            (void)TEXT_Copy(env.szValue, "5");
            errno = 0;
            int rc = PLAT_Ioctl(fd.get(), NVRAM_IOC_SET, &env);
            _exit(rc == 0 ? 0 : errno == EIO ? 1 : 2);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        if (c.bCut) {
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
        } else {
            ASSERT_TRUE(WIFEXITED(st));
            EXPECT_EQ(WEXITSTATUS(st), c.status);
        }
        EXPECT_EQ(board.read("/dev/hal_nvram"), std::string("bootdelay=") + c.value + "\n");
        EXPECT_EQ(Journal(),
                  std::string("1 get /dev/hal_nvram bootdelay\n2 set /dev/hal_nvram bootdelay\n") + c.journal);
    }
}

} // namespace
