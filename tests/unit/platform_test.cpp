#include "platform/board.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "support/sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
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

// No command the tool starts may wait for an answer on the terminal: each
// gets /dev/null as its standard input, whatever the tool's own is, except
// where the caller keeps the terminal (a launched copy of the tool).
TEST_F(EmulatedMtd, CommandsGetNoTerminal)
{
    int answers[2];
    ASSERT_EQ(pipe(answers), 0);
    const int savedIn = dup(0);
    ASSERT_EQ(dup2(answers[0], 0), 0);
    const std::string out = board.path("/tmp/stdin-of");
    auto input = [&] {
        std::string text = ReadFile(out);
        std::remove(out.c_str());
        return text;
    };
    EXPECT_EQ(PLAT_System(("readlink /proc/$$/fd/0 > " + out).c_str()), 0);
    EXPECT_EQ(input(), "/dev/null\n");
    {
        PLAT_PIPE p = PLAT_Popen("readlink /proc/$$/fd/0");
        ASSERT_TRUE(p);
        char line[64] = {};
        ASSERT_NE(std::fgets(line, sizeof line, p.get()), nullptr);
        EXPECT_STREQ(line, "/dev/null\n");
    }
    std::string script = "readlink /proc/self/fd/0 > " + out;
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), script.data(), nullptr};
    int status = -1;
    pid_t pid = PLAT_Spawn(argv, nullptr);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(PLAT_WaitPid(pid, &status, 0), pid);
    EXPECT_EQ(input(), "/dev/null\n");
    {
        PLAT_KEEP_TERMINAL_S keep;
        EXPECT_EQ(PLAT_System(("readlink /proc/$$/fd/0 > " + out).c_str()), 0);
        EXPECT_TRUE(input().starts_with("pipe:"));
    }
    EXPECT_EQ(PLAT_System(("readlink /proc/$$/fd/0 > " + out).c_str()), 0);
    EXPECT_EQ(input(), "/dev/null\n");
    ASSERT_EQ(dup2(savedIn, 0), 0);
    close(savedIn);
    close(answers[0]);
    close(answers[1]);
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

// Collects what PLAT_ScanFile hands over.
struct SCANNED_S {
    std::string bytes;
    std::size_t pieces = 0;
    std::size_t largest = 0;
    int stopAfter = -1; // pieces before the pass is stopped
    int truncateFd = -1; // cut to 4096 bytes after the first piece
};

int Collect(void *pCtx, const unsigned char *pData, std::size_t len)
{
    auto *s = static_cast<SCANNED_S *>(pCtx);
    s->bytes.append(reinterpret_cast<const char *>(pData), len);
    s->largest = std::max(s->largest, len);
    if (s->truncateFd >= 0 && s->pieces == 0 && ftruncate(s->truncateFd, 4096) != 0) {
        return -1;
    }
    return ++s->pieces == static_cast<std::size_t>(s->stopAfter) ? 1 : 0;
}

mode_t CurrentUmask()
{
    mode_t m = umask(0);
    umask(m);
    return m;
}

std::string Pattern(std::size_t size)
{
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        s[i] = static_cast<char>(i * 7 + i / 4099);
    }
    return s;
}

TEST_F(EmulatedMtd, ScanFileHandsOverTheRangeInOrder)
{
    // A regular file (mapped windows) and an emulated flash device (the
    // read path, through the device emulation): the same ranges either way.
    const std::size_t win = PLAT_SCAN_WINDOW;
    std::string file = Pattern(2 * win + 5000);
    board.write("/tmp/scan.bin", file);
    PLAT_FD dev = open("/dev/mtd5");
    ASSERT_TRUE(dev.valid());
    std::string flash = Pattern(3 * 0x20000);
    ASSERT_EQ(PLAT_Write(dev.get(), flash.data(), flash.size()), static_cast<ssize_t>(flash.size()));
    flash += std::string(4096, '\xff'); // erased beyond

    struct CASE_S {
        std::uint64_t offset, length;
    };
    for (CASE_S c : {CASE_S{0, UINT64_MAX}, CASE_S{4096, UINT64_MAX}, CASE_S{4097, win}, CASE_S{win - 1, 3},
                     CASE_S{5, 2 * win}, CASE_S{file.size(), 10}, CASE_S{file.size() + 9000, 10}, CASE_S{100, 0}}) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        PLAT_FD fd(PLAT_Open(board.path("/tmp/scan.bin").c_str(), O_RDONLY));
        SCANNED_S got;
        ASSERT_EQ(PLAT_ScanFile(fd.get(), c.offset, c.length, Collect, &got), 0);
        std::size_t from = PLAT_MinSize(c.offset, file.size());
        EXPECT_TRUE(got.bytes == file.substr(from, PLAT_MinSize(c.length, file.size() - from)));
        EXPECT_LE(got.largest, win);

        if (c.length <= flash.size() && c.offset <= flash.size()) {
            SCANNED_S fromDev;
            ASSERT_EQ(PLAT_ScanFile(dev.get(), c.offset, c.length, Collect, &fromDev), 0);
            EXPECT_TRUE(fromDev.bytes ==
                        flash.substr(PLAT_MinSize(c.offset, flash.size()), PLAT_MinSize(c.length, flash.size())));
        }
    }
}

TEST_F(EmulatedMtd, ScanFileStopsAndFailsCleanly)
{
    board.write("/tmp/scan.bin", Pattern(3 * PLAT_SCAN_WINDOW));
    std::string path = board.path("/tmp/scan.bin");
    {
        // The callback ends the pass.
        PLAT_FD fd(PLAT_Open(path.c_str(), O_RDONLY));
        SCANNED_S got;
        got.stopAfter = 1;
        EXPECT_EQ(PLAT_ScanFile(fd.get(), 0, UINT64_MAX, Collect, &got), -1);
        EXPECT_EQ(got.pieces, 1u);
    }
    {
        // A file cut under its mapping (another process truncating the
        // package) ends the pass with EIO instead of killing the process.
        PLAT_FD fd(PLAT_Open(path.c_str(), O_RDWR));
        SCANNED_S got;
        got.truncateFd = fd.get();
        got.bytes.reserve(4 * PLAT_SCAN_WINDOW); // the fault comes in the copy, never in an allocation
        errno = 0;
        EXPECT_EQ(PLAT_ScanFile(fd.get(), 0, UINT64_MAX, Collect, &got), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(got.pieces, 1u);
    }
    // Unreadable descriptors: a bad one, a directory.
    SCANNED_S none;
    EXPECT_EQ(PLAT_ScanFile(-1, 0, 10, Collect, &none), -1);
    PLAT_FD dir(PLAT_Open(board.root().c_str(), O_RDONLY | O_DIRECTORY));
    errno = 0;
    EXPECT_EQ(PLAT_ScanFile(dir.get(), 0, 10, Collect, &none), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(none.pieces, 0u);
}

TEST_F(EmulatedMtd, FileCommandsServedByCode)
{
    // rm -rf: a tree with a link out of it (the link goes, its target stays),
    // a plain file, a missing path.
    ASSERT_EQ(RunShell("mkdir -p " + board.path("/tmp/keep") + " " + board.path("/tmp/tree/a/b")).status, 0);
    board.write("/tmp/keep/target", "kept");
    board.write("/tmp/tree/a/b/c", "x");
    board.write("/tmp/tree/file", "y");
    ASSERT_EQ(symlink(board.path("/tmp/keep").c_str(), board.path("/tmp/tree/a/link").c_str()), 0);
    EXPECT_EQ(PLAT_RemoveTree(board.path("/tmp/tree").c_str()), 0);
    struct stat st {};
    EXPECT_NE(lstat(board.path("/tmp/tree").c_str(), &st), 0);
    EXPECT_EQ(board.read("/tmp/keep/target"), "kept");
    EXPECT_EQ(PLAT_RemoveTree(board.path("/tmp/tree").c_str()), 0);
    EXPECT_EQ(PLAT_RemoveTree(board.path("/tmp/keep/target").c_str()), 0);
    // rm -f: a file, a missing one, never a directory.
    board.write("/tmp/f", "z");
    EXPECT_EQ(PLAT_RemoveFile(board.path("/tmp/f").c_str()), 0);
    EXPECT_EQ(PLAT_RemoveFile(board.path("/tmp/f").c_str()), 0);
    EXPECT_EQ(PLAT_RemoveFile(board.path("/tmp/keep").c_str()), -1);

    // cp -f: a new copy takes the source's mode, an existing one keeps its
    // own and is cut to the source's length; a missing source fails and
    // leaves the destination alone.
    std::string big = Pattern(PLAT_SCAN_WINDOW + 12345);
    board.write("/tmp/src", big);
    ASSERT_EQ(chmod(board.path("/tmp/src").c_str(), 0750), 0);
    EXPECT_EQ(PLAT_CopyFile(board.path("/tmp/src").c_str(), board.path("/tmp/new").c_str()), 0);
    EXPECT_TRUE(board.read("/tmp/new") == big);
    ASSERT_EQ(stat(board.path("/tmp/new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u & ~CurrentUmask());
    board.write("/tmp/old", std::string(3 * PLAT_SCAN_WINDOW, 'o'));
    ASSERT_EQ(chmod(board.path("/tmp/old").c_str(), 0600), 0);
    EXPECT_EQ(PLAT_CopyFile(board.path("/tmp/src").c_str(), board.path("/tmp/old").c_str()), 0);
    EXPECT_TRUE(board.read("/tmp/old") == big);
    ASSERT_EQ(stat(board.path("/tmp/old").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(PLAT_CopyFile(board.path("/tmp/missing").c_str(), board.path("/tmp/old").c_str()), -1);
    EXPECT_TRUE(board.read("/tmp/old") == big);
    // ln -s, and its refusal when the link exists.
    EXPECT_EQ(PLAT_Symlink(board.path("/tmp/src").c_str(), board.path("/tmp/ln").c_str()), 0);
    EXPECT_TRUE(board.read("/tmp/ln") == big);
    errno = 0;
    EXPECT_EQ(PLAT_Symlink(board.path("/tmp/src").c_str(), board.path("/tmp/ln").c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    // cat: a file's text, nothing for a missing one.
    board.write("/tmp/t", "line one\nline two\n");
    PLAT_FILE fp = PLAT_OpenText(board.path("/tmp/t").c_str());
    ASSERT_TRUE(fp);
    char line[32];
    ASSERT_NE(std::fgets(line, sizeof line, fp.get()), nullptr);
    EXPECT_STREQ(line, "line one\n");
    EXPECT_FALSE(PLAT_OpenText(board.path("/tmp/none").c_str()));
}

} // namespace
