// The sandbox board's MTD emulation answers as the real kernel's MTD stack
// does (as measured in the device tier, tests/device/cases/kernel.sh).
#include "platform/board.h"
#include "platform/platform.h"
#include "support/sandbox.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace {

constexpr std::uint32_t kBlock = 0x20000;

class SandboxMtdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_board.ok());
        // A NOR chip beside the NAND layout, as QEMU's CFI flash shows it.
        m_board.write("/dev/mtd12", "");
        m_board.write("/dev/mtd12.info", "type=nor\nsize=0x40000\nerasesize=0x1000\nwritesize=1\n");
        m_board.useInProcess();
    }

    PLAT_FD Open(const char *dev) const { return PLAT_FD(PLAT_Open(PLAT_Path(dev), O_RDWR)); }

    SandboxBoard m_board{{"--rootfs", "none", "--bad", "mtd4:2"}};
};

TEST_F(SandboxMtdTest, EraseStopsAtBadBlockWithTheBlocksBeforeItErased)
{
    const std::string data(kBlock, '\x5a');
    for (std::uint32_t blk : {0U, 1U, 3U}) {
        m_board.storeFlash("/dev/mtd4", blk * kBlock, data);
    }
    PLAT_FD fd = Open("/dev/mtd4");
    ASSERT_TRUE(fd.valid());
    FLASH_ERASE_INFO_S ei{0, 4 * kBlock};
    errno = 0;
    EXPECT_EQ(PLAT_Ioctl(fd.get(), PLAT_MEMERASE, &ei), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(m_board.flash("/dev/mtd4", 0, 2 * kBlock), std::string(2 * kBlock, '\xff'));
    EXPECT_EQ(m_board.flash("/dev/mtd4", 3 * kBlock, kBlock), data); // past the bad block: untouched
}

TEST_F(SandboxMtdTest, NorAnswersTheBadBlockQueryWithGoodBlocks)
{
    PLAT_FD fd = Open("/dev/mtd12");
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
    PLAT_FD fd = Open("/dev/mtd4");
    ASSERT_TRUE(fd.valid());
    FLASH_ERASE_INFO_S ei{0, kBlock};
    errno = 0;
    EXPECT_EQ(PLAT_Ioctl(fd.get(), PLAT_MEMUNLOCK, &ei), -1);
    EXPECT_EQ(errno, 524); // ENOTSUPP inside the kernel; "Unknown error 524" to the C library
}

TEST_F(SandboxMtdTest, NorUnlocksWholeEraseBlocksOnly)
{
    PLAT_FD fd = Open("/dev/mtd12");
    ASSERT_TRUE(fd.valid());
    struct Case {
        FLASH_ERASE_INFO_S range;
        int result;
        int error;
    };
    const Case cases[] = {
        {{0, 0x40000}, 0, 0},
        {{0x1000, 0x2000}, 0, 0},
        {{0x800, 0x1000}, -1, EINVAL},
        {{0, 0x800}, -1, EINVAL},
        {{0, 0x41000}, -1, EINVAL},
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
        m_board.write("/.board/flash-plan", line + "\n");
        m_board.remove("/.board/flash-count");
        m_board.remove("/.board/flash-journal");
    }
    std::string Journal() const { return m_board.read("/.board/flash-journal"); }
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
        PLAT_FD fd = Open("/dev/mtd4");
        FLASH_ERASE_INFO_S ei{0, 2 * kBlock};
        ASSERT_EQ(PLAT_Ioctl(fd.get(), PLAT_MEMERASE, &ei), 0);
        ASSERT_EQ(WritePages(fd.get()), 4 * 2048);
        PLAT_FD rate(PLAT_Open(PLAT_Path("/tmp/update_rate.log"), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        ASSERT_EQ(PLAT_Write(rate.get(), "60", 2), 2);
    }
    RunResult r = m_board.run({"flash_eraseall", m_board.path("/dev/mtd9")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(m_board.read("/.board/flash-count"), "6\n");
    EXPECT_EQ(Journal(), "1 erase /dev/mtd4 0 262144\n"
                         "2 write /dev/mtd4 131072 8192\n"
                         "progress 60\n"
                         "3 erase /dev/mtd9 0 131072\n"
                         "4 erase /dev/mtd9 131072 131072\n"
                         "5 erase /dev/mtd9 262144 131072\n"
                         "6 erase /dev/mtd9 393216 131072\n");
    m_board.remove("/.board/flash-plan");
    PLAT_FD fd = Open("/dev/mtd4");
    ASSERT_EQ(WritePages(fd.get()), 4 * 2048);
    EXPECT_EQ(m_board.read("/.board/flash-count"), "6\n") << "without a plan nothing is counted";
}

TEST_F(FlashPlanTest, FailsOnlyTheNthRequestAndLeavesTheFlashAlone)
{
    Plan("fail 2");
    PLAT_FD fd = Open("/dev/mtd4");
    FLASH_ERASE_INFO_S ei{0, kBlock};
    EXPECT_EQ(PLAT_Ioctl(fd.get(), PLAT_MEMERASE, &ei), 0);
    m_board.storeFlash("/dev/mtd4", kBlock, "old");
    errno = 0;
    EXPECT_EQ(WritePages(fd.get()), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(m_board.flash("/dev/mtd4", kBlock, 3), "old");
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
            m_board.storeFlash("/dev/mtd10", blk * kBlock, data);
        }
        FLASH_ERASE_INFO_S ei{0, kBlock};
        {
            PLAT_FD fd = Open("/dev/mtd4");
            ASSERT_EQ(PLAT_Ioctl(fd.get(), PLAT_MEMERASE, &ei), 0);
        }
        ei = {kBlock, kBlock};
        {
            PLAT_FD fd = Open("/dev/mtd4");
            ASSERT_EQ(PLAT_Ioctl(fd.get(), PLAT_MEMERASE, &ei), 0);
        }
        Plan(std::string(c.mode) + " 1");
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            PLAT_FD fd = Open(c.erase ? "/dev/mtd10" : "/dev/mtd4");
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
                EXPECT_EQ(m_board.flash("/dev/mtd10", blk * kBlock, kBlock),
                          blk < c.blocksErased ? std::string(kBlock, '\xff') : data)
                    << blk;
            }
        } else {
            std::string got = m_board.flash("/dev/mtd4", kBlock, 4 * 2048);
            EXPECT_EQ(got, std::string(c.pagesWritten * 2048, '\x11') +
                               std::string((4 - c.pagesWritten) * 2048, '\xff'));
        }
    }
}

} // namespace
