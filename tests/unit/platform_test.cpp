#include "platform/board.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "support/sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

TEST(Text, FormatCopyAndQuote)
{
    char small[8];
    EXPECT_EQ(TEXT_Format(small, "%s", "1234567"), 0);
    EXPECT_EQ(TEXT_Format(small, "%s", "12345678"), 1);
    EXPECT_STREQ(small, "1234567");
    EXPECT_EQ(TEXT_Append(small, "x"), 1);
    char copy[4];
    EXPECT_EQ(TEXT_Copy(copy, "abc"), 0);
    EXPECT_EQ(TEXT_Copy(copy, "abcd"), 1);
    EXPECT_STREQ(copy, "abc");

    struct Q {
        const char *word, *quoted;
    };
    for (Q q : {Q{"plain", "'plain'"}, Q{"", "''"}, Q{"it's", "'it'\\''s'"}, Q{"a;rm -rf /", "'a;rm -rf /'"},
                Q{"$(id)`x`", "'$(id)`x`'"}}) {
        char buf[64];
        EXPECT_EQ(TEXT_ShellQuote(buf, q.word), 0);
        EXPECT_STREQ(buf, q.quoted);
        // The shell gives the word back unchanged.
        RunResult r = RunShell(std::string("printf '%s' ") + buf);
        EXPECT_EQ(r.out, q.word);
    }
    char tiny[4];
    EXPECT_EQ(TEXT_ShellQuote(tiny, "abcd"), -1);
    EXPECT_STREQ(tiny, "");
}

class EmulatedMtd : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(board.ok());
        board.useInProcess();
    }
    PLAT_FD open(const char *dev) { return PLAT_FD(PLAT_Open(PLAT_Path(dev), O_RDWR)); }
    SandboxBoard board{{"--bad", "mtd4:2,5"}};
};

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
    struct stat st {};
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
        {0, 0x20000, 0, 0},          {0x20000, 0x20000, 0, 0},  {0x1000, 0x20000, -1, EINVAL},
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
    // NOR drivers answer it with 0, see sandbox_mtd_test.cpp).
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

TEST_F(EmulatedMtd, NvramGetAndSet)
{
    PLAT_FD fd(PLAT_Open(PLAT_Path("/dev/hal_nvram"), O_RDWR));
    ASSERT_TRUE(fd.valid());
    NVRAM_ENV_S env{};
    (void)TEXT_Copy(env.szName, "bootdelay");
    ASSERT_EQ(PLAT_Ioctl(fd.get(), NVRAM_IOC_GET, &env), 0);
    EXPECT_STREQ(env.szValue, "1");
    (void)TEXT_Copy(env.szValue, "3");
    ASSERT_EQ(PLAT_Ioctl(fd.get(), NVRAM_IOC_SET, &env), 0);
    NVRAM_ENV_S again{};
    (void)TEXT_Copy(again.szName, "bootdelay");
    ASSERT_EQ(PLAT_Ioctl(fd.get(), NVRAM_IOC_GET, &again), 0);
    EXPECT_STREQ(again.szValue, "3");
    EXPECT_EQ(board.calls().back(), "NVRAM_SET bootdelay=3");
    NVRAM_ENV_S missing{};
    (void)TEXT_Copy(missing.szName, "nosuch");
    EXPECT_EQ(PLAT_Ioctl(fd.get(), NVRAM_IOC_GET, &missing), -1);
    board.write("/dev/hal_nvram.fail", "set\n");
    EXPECT_EQ(PLAT_Ioctl(fd.get(), NVRAM_IOC_SET, &env), -1);
}

TEST_F(EmulatedMtd, PathsRebootAndSleep)
{
    EXPECT_EQ(std::string(PLAT_Path("/tmp/Program.bin").sz), board.root() + "/tmp/Program.bin");
    EXPECT_EQ(std::string(PLAT_Path("/proc/self/exe").sz), "/proc/self/exe");
    EXPECT_EQ(PLAT_BoardView(board.root() + "/dev/mtd4"), "/dev/mtd4");
    PLAT_SignalInit();
    EXPECT_EQ(board.calls().back(), "kill -TERM 1");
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
    EXPECT_EQ(board.calls().back(), "/usr/sbin/nandwrite -p /dev/mtd4 -g 4 -l " + std::to_string(data.size()) +
                                        " -m /tmp/img.bin");
    // Options outside the contract are refused.
    EXPECT_NE(RunShell("UPDATE_SANDBOX=" + board.root() + " " + board.path("/usr/sbin/nandwrite") +
                       " -q /dev/mtd4")
                  .status,
              0);
}

} // namespace
