#include "platform/board.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "support/board_fixture.h"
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

namespace
{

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

// The platform boundary in process on a board. (The suite keeps the name of
// the MTD tests it once held, which are now in sandbox_mtd_test.cpp.)
class EmulatedMtd : public testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(board.ok());
        UT_UseBoardInProcess(board);
    }
    PLAT_FD open(const char *dev) { return PLAT_FD(PLAT_Open(PLAT_Path(dev), O_RDWR)); }
    SandboxBoard board{{"--bad", "mtd4:2,5"}};
};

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

// Collects what PLAT_ScanFile hands over.
struct SCANNED_S {
    std::string bytes;
    std::size_t pieces = 0;
    std::size_t largest = 0;
    int stopAfter = -1;  // pieces before the pass is stopped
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
    // Each fails with the exit status of the command it stands for (1).
    // rm -rf: a tree with a link out of it (the link goes, its target stays),
    // a plain file, a missing path.
    ASSERT_EQ(RunShell("mkdir -p " + board.path("/tmp/keep") + " " + board.path("/tmp/tree/a/b")).status, 0);
    board.write("/tmp/keep/target", "kept");
    board.write("/tmp/tree/a/b/c", "x");
    board.write("/tmp/tree/file", "y");
    ASSERT_EQ(symlink(board.path("/tmp/keep").c_str(), board.path("/tmp/tree/a/link").c_str()), 0);
    EXPECT_EQ(PLAT_RemoveTree(board.path("/tmp/tree").c_str()), 0);
    struct stat st = {};
    EXPECT_NE(lstat(board.path("/tmp/tree").c_str(), &st), 0);
    EXPECT_EQ(board.read("/tmp/keep/target"), "kept");
    EXPECT_EQ(PLAT_RemoveTree(board.path("/tmp/tree").c_str()), 0);
    EXPECT_EQ(PLAT_RemoveTree(board.path("/tmp/keep/target").c_str()), 0);
    // rm -f: a file, a missing one, never a directory.
    board.write("/tmp/f", "z");
    EXPECT_EQ(PLAT_RemoveFile(board.path("/tmp/f").c_str()), 0);
    EXPECT_EQ(PLAT_RemoveFile(board.path("/tmp/f").c_str()), 0);
    EXPECT_EQ(PLAT_RemoveFile(board.path("/tmp/keep").c_str()), 1);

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
    EXPECT_EQ(PLAT_CopyFile(board.path("/tmp/missing").c_str(), board.path("/tmp/old").c_str()), 1);
    EXPECT_TRUE(board.read("/tmp/old") == big);
    // ln -s, and its refusal when the link exists.
    EXPECT_EQ(PLAT_Symlink(board.path("/tmp/src").c_str(), board.path("/tmp/ln").c_str()), 0);
    EXPECT_TRUE(board.read("/tmp/ln") == big);
    errno = 0;
    EXPECT_EQ(PLAT_Symlink(board.path("/tmp/src").c_str(), board.path("/tmp/ln").c_str()), 1);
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
