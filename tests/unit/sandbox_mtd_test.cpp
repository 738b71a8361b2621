// The sandbox board's MTD emulation answers as the real kernel's MTD stack
// does (as measured in the device tier, tests/device/cases/kernel.sh).
#include "platform/board.h"
#include "platform/platform.h"
#include "support/sandbox.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cerrno>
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

} // namespace
