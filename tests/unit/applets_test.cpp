// The flashcp and flash_eraseall applets on emulated NAND and NOR devices,
// run as the real binary and in-process; their die-on-error helpers; and the
// emulation's agreement with the kernel's MTD character device.
#include "applets/applet_io.h"
#include "applets/applets.h"

#include "platform/board.h"
#include "platform/platform.h"
#include "support/board_fixture.h"
#include "support/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace
{

constexpr std::size_t kNorSize = 0x100000; // 16 blocks of 64 KiB
constexpr std::size_t kNandBlock = 0x20000;

// Test data that shows a shift. Since 37 is odd, i * 37 alone repeats after 256 bytes, and i / 509
// breaks that repeat. With seed 1, byte 0 is 1 and byte 4096 is 9, because 4096 * 37 is a multiple
// of 256 and 4096 / 509 is 8.
std::string Pattern(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 37 + seed + i / 509) & 0xff);
    }
    return s;
}

// Gives each test a new board with a NAND device that has a bad block (mtd8) and a NOR device made
// here (mtd12). A typical test stores a file with Image(), puts old bytes on a device with
// storeFlash(), runs an applet and compares status, output and flash.
class AppletTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_board.ok());
        UT_UseBoardInProcess(m_board);
        // mtd12: a NOR device without the bad-block query, as NOR chips are.
        m_board.write("/dev/mtd12", "");
        // truncate() does not create a file, so the empty one comes first. The 1 MiB of zero bytes
        // it adds reads as erased flash: a test below expects 0xff from mtd12 without having
        // written it.
        ASSERT_EQ(truncate(Dev("/dev/mtd12").c_str(), kNorSize), 0);
        m_board.write("/dev/mtd12.info",
                      "type=nor\nsize=" + std::to_string(kNorSize) + "\nerasesize=65536\nwritesize=1\nbadblock=0\n");
    }

    std::string Dev(const char *dev) const { return m_board.path(dev); }

    RunResult Flashcp(const std::vector<std::string> &opts, const std::string &file, const char *dev) const
    {
        std::vector<std::string> args = {"flashcp"};
        args.insert(args.end(), opts.begin(), opts.end());
        args.push_back(file);
        args.push_back(Dev(dev));
        return m_board.run(args);
    }

    std::string Image(std::size_t n, unsigned seed = 1) const
    {
        std::string data = Pattern(n, seed);
        m_board.write("/tmp/img", data);
        return data;
    }

    std::string ImagePath() const { return m_board.path("/tmp/img"); }

    // Made anew with the fixture object, so changes to a device or its description do not reach
    // the next test. Block 2 of mtd8, 0x40000 to 0x5ffff, is marked bad.
    SandboxBoard m_board{{"--rootfs", "none", "--bad", "mtd8:2"}};
};

// ---- flashcp -----------------------------------------------------------------

TEST_F(AppletTest, FlashcpCopiesAndVerifiesARangeOnNand)
{
    // 3 chunks and one 2 KiB page: the last chunk is the remainder.
    const std::size_t len = 3 * 8192 + 2048;
    // len is 26624 bytes; the file is 4096 longer, so that -g 4096 with -l len stops exactly at
    // its end.
    std::string data = Image(len + 4096);
    // Stored at the start of block 2. The range lies in block 1 (0x20000 to 0x3ffff), so erasing
    // one block too many would wipe it.
    m_board.storeFlash("/dev/mtd4", 0x40000, "neighbour");
    RunResult r = Flashcp({"-g", "4096", "-l", std::to_string(len), "-o", "0x20000"}, ImagePath(), "/dev/mtd4");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(m_board.flash("/dev/mtd4", 0x20000, len), data.substr(4096, len));
    EXPECT_EQ(m_board.flash("/dev/mtd4", 0x20000 + len, 16), std::string(16, '\xff'));
    EXPECT_EQ(m_board.flash("/dev/mtd4", 0, 16), std::string(16, '\xff'));
    EXPECT_EQ(m_board.flash("/dev/mtd4", 0x40000, 9), "neighbour") << "only the covered block is erased";
    // Writing and verifying print their progress ahead of each chunk, so the last figure is 24 of
    // 26 KiB and not 100%: 24 * 100 / 26 is 92 after rounding down.
    EXPECT_EQ(r.out, "\rErasing block: 1/1 (100%) \n"
                     "\rWriting kb: 0/26 (0%) \rWriting kb: 8/26 (30%) \rWriting kb: 16/26 (61%) "
                     "\rWriting kb: 24/26 (92%) \n"
                     "\rVerifying kb: 0/26 (0%) \rVerifying kb: 8/26 (30%) \rVerifying kb: 16/26 (61%) "
                     "\rVerifying kb: 24/26 (92%) \n");
}

TEST_F(AppletTest, FlashcpCopiesAnOddLengthOnNorAcrossBlocks)
{
    // 75537 bytes from 0x30000 touch blocks 3 and 4. This NOR device has a write size of 1, so the
    // odd length is accepted, where NAND needs whole pages.
    const std::size_t len = 65536 + 10001;
    std::string data = Image(len);
    RunResult r = Flashcp({"-o", "0x30000"}, ImagePath(), "/dev/mtd12"); // no -l: the whole file
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(m_board.flash("/dev/mtd12", 0x30000, len), data);
    EXPECT_TRUE(r.out.starts_with("\rErasing block: 1/2 (50%) \rErasing block: 2/2 (100%) \n")) << r.out;
    // Nine full 8 KiB chunks come before the remainder of 1809 bytes, so the last figure is 72.
    // The total, 75537 / 1024, is rounded down to 73, and 72 * 100 / 73 to 98.
    EXPECT_NE(r.out.find("\rWriting kb: 72/73 (98%) \n"), std::string::npos) << r.out;
}

// Without -l the length is the whole file: from an offset the range runs past
// the file's end, which is found before anything is erased.
TEST_F(AppletTest, FlashcpWithOffsetButNoLengthEndsInShortRead)
{
    Image(3 * 8192);
    m_board.storeFlash("/dev/mtd12", 0, "old image");
    // The length defaults to the file's 24576 bytes, so the range would end at 32768, 8192 bytes
    // past the end.
    RunResult r = Flashcp({"-g", "8192"}, ImagePath(), "/dev/mtd12");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "update: short read\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(m_board.flash("/dev/mtd12", 0, 9), "old image") << "nothing erased";
}

TEST_F(AppletTest, FlashcpEmptyFileDoesNothing)
{
    Image(0);
    RunResult r = Flashcp({}, ImagePath(), "/dev/mtd12");
    EXPECT_EQ(r.status, 0) << r.err;
    // The erase, write and verify stages each still end their progress line, though with no bytes
    // there is no step to print.
    EXPECT_EQ(r.out, "\n\n\n");
}

TEST_F(AppletTest, FlashcpFailures)
{
    Image(8192);
    const std::string nor = Dev("/dev/mtd12");
    struct Case {
        std::vector<std::string> opts;
        const char *dev;
        // The exact message tells which check stopped the run. With the 8192-byte image, -l
        // 0x20000 breaks both limits and the device's is reported, so that check comes before the
        // file's. Numbers from 2^32 up must be refused, not cut: in 32 bits 0x100000000 would
        // become 0, a valid offset.
        std::string err;
    } const cases[] = {
        // Not on an erase-block boundary: the first erase fails.
        {{"-o", "0x1000"}, "/dev/mtd12", "update: erase error at 0x1000 on " + nor + " (error Invalid argument)\n"},
        // Past the end of the device, of the file: refused before any erase.
        {{"-l", "0x20000", "-o", "0xF0000"},
         "/dev/mtd12",
         "update: 131072 bytes at 0xf0000 do not fit " + nor + " (1048576 bytes)\n"},
        {{"-l", "0x4000"}, "/dev/mtd12", "update: short read\n"},
        // 2^32 and more, on every build.
        {{"-o", "0x100000000"}, "/dev/mtd12", "update: -o 0x100000000 is out of range\n"},
        {{"-g", "4294967296"}, "/dev/mtd12", "update: -g 4294967296 is out of range\n"},
        {{"-l", "99999999999999999999999"}, "/dev/mtd12", "update: -l 99999999999999999999999 is out of range\n"},
        {{"-l", "0x40000000000"}, "/dev/mtd12", "update: -l 0x40000000000 is out of range\n"},
    };
    // Markers in the last and the first block, where the cases aim: 0xF0000 + 0x20000 is 0x110000,
    // one block past the device's end at 0x100000.
    m_board.storeFlash("/dev/mtd12", 0xF0000, "old image");
    m_board.storeFlash("/dev/mtd12", 0, "old image");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        RunResult r = Flashcp(c.opts, ImagePath(), c.dev);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(m_board.flash("/dev/mtd12", 0xF0000, 9), "old image") << "nothing erased";
        EXPECT_EQ(m_board.flash("/dev/mtd12", 0, 9), "old image") << "nothing erased";
    }
    // A file larger than the device: refused before the first erase.
    Image(kNorSize + 8192);
    RunResult r = Flashcp({}, ImagePath(), "/dev/mtd12");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "update: 1056768 bytes at 0x0 do not fit " + nor + " (1048576 bytes)\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(m_board.flash("/dev/mtd12", 0, 9), "old image") << "nothing erased";
    // A small file again, so that the failures below cannot come from its size.
    Image(8192);

    r = m_board.run({"flashcp", ImagePath(), m_board.path("/tmp/img")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "update: " + ImagePath() + " is not a MTD flash device\n");

    r = m_board.run({"flashcp", m_board.path("/tmp/none"), nor});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "update: can't open '" + m_board.path("/tmp/none") + "' (error No such file or directory)\n");

    // Kept for last, because the added line stays in the description and the erase before the
    // failing verify stage removes the old image.
    m_board.write("/dev/mtd12.info", m_board.read("/dev/mtd12.info") + "fail=read\n");
    r = Flashcp({}, ImagePath(), "/dev/mtd12");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "update: short read\n") << "a failing read-back is a short read";
}

// On NAND a range that could not be written whole is refused before the
// first erase: pages are programmed whole, and a bad block in the range would
// stop the erase after the blocks before it (mtd8: block 2 bad).
TEST_F(AppletTest, FlashcpRefusesNandRangesThatCannotBeWrittenWhole)
{
    // 512 KiB, more than the longest -l used here (0x20801), so none of the refusals can be a
    // short read.
    Image(4 * kNandBlock);
    const std::string mtd8 = Dev("/dev/mtd8");
    struct Case {
        std::vector<std::string> opts;
        const char *dev;
        const char *info;  // more lines of the device's description
        std::size_t first; // the range's first block
        // 0x20801 is 65 pages and one byte. From 0x20000, 0x20800 bytes run one page into the bad
        // block 2, hence 1 of 2 blocks; at 0x40000 a single page lies in block 2 itself, hence 1
        // of 1. With fail=badblock the query itself fails, which also stops the run before the
        // erase.
        std::string err;
    } const cases[] = {
        // clang-format off
        {{"-l", "1000"}, "/dev/mtd4", "", 0,
         "update: 1000 bytes are not whole pages of " + Dev("/dev/mtd4") + " (2048 bytes a page)\n"},
        {{"-l", "0x20801", "-o", "0x20000"}, "/dev/mtd4", "", 1,
         "update: 133121 bytes are not whole pages of " + Dev("/dev/mtd4") + " (2048 bytes a page)\n"},
        {{"-l", "0x20800", "-o", "0x20000"}, "/dev/mtd8", "", 1,
         "update: 133120 bytes at 0x20000 cover bad blocks of " + mtd8 + " (1 of 2)\n"},
        {{"-l", "0x800", "-o", "0x40000"}, "/dev/mtd8", "", 2,
         "update: 2048 bytes at 0x40000 cover bad blocks of " + mtd8 + " (1 of 1)\n"},
        {{"-l", "0x800"}, "/dev/mtd8", "fail=badblock\n", 0,
         "update: MEMGETBADBLOCK error (error Input/output error)\n"},
        // clang-format on
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        const std::string info = m_board.read(std::string(c.dev) + ".info");
        m_board.write(std::string(c.dev) + ".info", info + c.info);
        m_board.storeFlash(c.dev, c.first * kNandBlock, "old image");
        RunResult r = Flashcp(c.opts, ImagePath(), c.dev);
        // Put back at once: the fail=badblock line of the last case would otherwise also stop the
        // write to mtd8 after the loop.
        m_board.write(std::string(c.dev) + ".info", info);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(m_board.flash(c.dev, c.first * kNandBlock, 9), "old image") << "nothing erased";
    }
    // Beside the bad block, the same range is written.
    RunResult r = Flashcp({"-l", "0x20800", "-o", "0x60000"}, ImagePath(), "/dev/mtd8");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(m_board.flash("/dev/mtd8", 0x60000, 0x20800), m_board.read("/tmp/img").substr(0, 0x20800));
}

TEST_F(AppletTest, FlashcpRefusesVerboseHelpAndBadOptions)
{
    Image(100);
    for (const std::vector<std::string> &opts :
         std::vector<std::vector<std::string>>{{"-v"}, {"-h"}, {"-x"}, {"-g"}, {"-l", "1", "-q"}}) {
        std::vector<std::string> args = {"flashcp"};
        args.insert(args.end(), opts.begin(), opts.end());
        RunResult r = m_board.run(args);
        EXPECT_EQ(r.status, 1) << opts[0];
        EXPECT_EQ(r.err, "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(m_board.flash("/dev/mtd12", 0, 4), std::string(4, '\xff'));
}

TEST_F(AppletTest, FlashcpInProcess)
{
    std::string data = Image(20000);
    std::string file = ImagePath();
    std::string dev = Dev("/dev/mtd12");
    // One number in each base: 0x10 is 16, 017000 is 7680 (4096 + 7 * 512), and 65536 is the start
    // of block 1. Bytes 16 to 7695 of the file are copied.
    std::vector<std::string> words = {"flashcp", "-g", "0x10", "-l", "017000", "-o", "65536", file, dev};
    std::vector<char *> argv;
    for (std::string &w : words) {
        // argv points into the strings of words, so words must not change or go away while the
        // applet uses it.
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(APPLET_FlashcpMain(static_cast<int>(words.size()), argv.data()), 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(m_board.flash("/dev/mtd12", 65536, 017000), data.substr(0x10, 017000)) << "octal length";
    EXPECT_NE(out.find("Verifying kb"), std::string::npos);

    // A second run in the same process parses its own options afresh.
    std::vector<std::string> bad = {"flashcp", "-v", file, dev};
    std::vector<char *> badArgv;
    for (std::string &w : bad) {
        badArgv.push_back(w.data());
    }
    badArgv.push_back(nullptr);
    // The usage error ends the process, so it runs in the child of a death test. The first run
    // came before it, so option-parser state left behind would show here.
    EXPECT_EXIT(APPLET_FlashcpMain(static_cast<int>(bad.size()), badArgv.data()), ::testing::ExitedWithCode(1),
                "Usage: flashcp");
}

// A device named as on the board ("update flash_eraseall /dev/mtd12") is
// the board's device, never one of the host.
TEST_F(AppletTest, BoardDevicePathsNameTheBoardsDevices)
{
    const std::string data = Image(70000, 9);
    // The order matters: flashcp first puts the image there, and then the erased bytes after
    // flash_eraseall prove that it worked on the same device.
    struct {
        std::vector<std::string> args;
        std::string expected; // the device's first bytes afterwards
    } const cases[] = {
        {{"flashcp", ImagePath(), "/dev/mtd12"}, data.substr(0, 64)},
        {{"flash_eraseall", "/dev/mtd12"}, std::string(64, '\xff')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        RunResult r = m_board.run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(m_board.flash("/dev/mtd12", 0, 64), c.expected);
    }
}

// ---- flash_eraseall ------------------------------------------------------------

TEST_F(AppletTest, EraseallSkipsBadBlocksOnNand)
{
    // mtd8: 1 MiB of NAND, block 2 bad.
    for (std::size_t b = 0; b < 8; ++b) {
        m_board.storeFlash("/dev/mtd8", b * kNandBlock, "data");
    }
    RunResult r = m_board.run({"flash_eraseall", Dev("/dev/mtd8")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Offsets are in hex without a prefix, and the percentage is the offset over 1 MiB, rounded
    // down: block 3 at 0x60000 is 37.5%, shown as 37. Block 2 has the skip message in place of its
    // 25% line. A skip is no error, so it goes to stdout and the status stays 0.
    EXPECT_EQ(r.out, "\rErasing 128 Kibyte @ 0 -  0% complete."
                     "\rErasing 128 Kibyte @ 20000 - 12% complete."
                     "update: \nSkipping bad block at 0x00040000\n"
                     "\rErasing 128 Kibyte @ 60000 - 37% complete."
                     "\rErasing 128 Kibyte @ 80000 - 50% complete."
                     "\rErasing 128 Kibyte @ a0000 - 62% complete."
                     "\rErasing 128 Kibyte @ c0000 - 75% complete."
                     "\rErasing 128 Kibyte @ e0000 - 87% complete."
                     "\rErasing 128 Kibyte @ 100000 - 100% complete.\n");
    for (std::size_t b = 0; b < 8; ++b) {
        EXPECT_EQ(m_board.flash("/dev/mtd8", b * kNandBlock, 4), b == 2 ? "data" : "\xff\xff\xff\xff") << b;
    }
}

TEST_F(AppletTest, EraseallRefusesNandWithoutBadBlockQuery)
{
    // Without the query a bad block on NAND could not be told from a good one, so the applet
    // refuses before its first progress line. The next test shows that NOR is erased all the same.
    m_board.write("/dev/mtd8.info", m_board.read("/dev/mtd8.info") + "badblock=0\n");
    m_board.storeFlash("/dev/mtd8", 0, "data");
    RunResult r = m_board.run({"flash_eraseall", Dev("/dev/mtd8")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "update: bad block check not available\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(m_board.flash("/dev/mtd8", 0, 4), "data");
}

TEST_F(AppletTest, EraseallErasesEveryNorBlockWithoutBadBlockQuery)
{
    for (std::size_t b = 0; b < 16; ++b) {
        m_board.storeFlash("/dev/mtd12", b * 65536, "data");
    }
    RunResult r = m_board.run({"flash_eraseall", Dev("/dev/mtd12"), "ignored"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (std::size_t b = 0; b < 16; ++b) {
        EXPECT_EQ(m_board.flash("/dev/mtd12", b * 65536, 4), "\xff\xff\xff\xff") << b;
    }
    EXPECT_TRUE(r.out.starts_with("\rErasing 64 Kibyte @ 0 -  0% complete.\rErasing 64 Kibyte @ 10000 -  6% complete."))
        << r.out;
    EXPECT_TRUE(r.out.ends_with("\rErasing 64 Kibyte @ f0000 - 93% complete.\rErasing 64 Kibyte @ 100000 - 100% "
                                "complete.\n"));
}

TEST_F(AppletTest, EraseallFailures)
{
    struct Case {
        std::vector<std::string> args;
        // flash_eraseall takes its first word as the device: with none it tries an empty path, and
        // -q is a file name like another. /proc/mtd fails on its file type instead.
        std::string err;
    } const cases[] = {
        {{"flash_eraseall"}, "update: can't open '' (error No such file or directory)\n"},
        {{"flash_eraseall", "-q"}, "update: can't open '-q' (error No such file or directory)\n"},
        {{"flash_eraseall", m_board.path("/proc/mtd")},
         "update: " + m_board.path("/proc/mtd") + ": not a char device\n"},
        {{"flash_eraseall", "/dev/null"}, "update: ioctl 0x80204d01 failed (error Inappropriate ioctl for device)\n"},
    };
    // The board's /dev/null: a character device that is no MTD device.
    ASSERT_EQ(symlink("/dev/null", Dev("/dev/null").c_str()), 0);
    for (const Case &c : cases) {
        RunResult r = m_board.run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
    m_board.write("/dev/mtd12.info", m_board.read("/dev/mtd12.info") + "fail=erase\n");
    RunResult r = m_board.run({"flash_eraseall", Dev("/dev/mtd12")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "update: ioctl 0x40084d02 failed (error Input/output error)\n");
    // The line for block 0 is printed before its erase, so it stands on stdout without a line
    // break when the run stops there.
    EXPECT_EQ(r.out, "\rErasing 64 Kibyte @ 0 -  0% complete.");
}

// ---- die-on-error helpers --------------------------------------------------------

TEST(AppletIo, PartialTransfersAndShortReads)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "abc", 3), 3);
    // Needed for the end of file: with the write end open, reading 8 bytes would wait for more
    // after the 3.
    close(p[1]);
    char buf[8] = {};
    EXPECT_EQ(APPLET_ReadAll(p[0], buf, sizeof buf), 3) << "end of file ends the read";
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(APPLET_ReadAll(p[0], buf, sizeof buf), 0);
    close(p[0]);
    errno = 0;
    EXPECT_EQ(APPLET_ReadAll(-1, buf, sizeof buf), -1) << "an error before any byte is the error";
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(APPLET_WriteAll(-1, buf, sizeof buf), -1);
    APPLET_ReadExactOrDie(-1, buf, 0); // nothing to read, nothing to fail

    EXPECT_EXIT(
        {
            int q[2];
            if (pipe(q) != 0 || write(q[1], "ab", 2) != 2) {
                // A status other than the expected 1, so that a broken set-up is not taken for the
                // helper's own exit.
                _exit(9);
            }
            close(q[1]);
            char b[4];
            APPLET_ReadExactOrDie(q[0], b, sizeof b);
        },
        ::testing::ExitedWithCode(1), "^update: short read\n$");
    EXPECT_EXIT(APPLET_OpenOrDie("/nonexistent/x", O_RDONLY), ::testing::ExitedWithCode(1),
                "update: can't open '/nonexistent/x' \\(error No such file or directory\\)");
    EXPECT_EXIT(APPLET_SeekOrDie(-1, 4096, SEEK_SET), ::testing::ExitedWithCode(1),
                "update: lseek\\(4096\\) \\(error Bad file descriptor\\)");
    // An offset of 0 is left out of the message; compare lseek(4096) above.
    EXPECT_EXIT(APPLET_SeekOrDie(-1, 0, SEEK_CUR), ::testing::ExitedWithCode(1),
                "update: lseek \\(error Bad file descriptor\\)");
    int dummy = 0;
    EXPECT_EXIT(APPLET_IoctlOrDie(-1, PLAT_MEMERASE, &dummy), ::testing::ExitedWithCode(1),
                "update: ioctl 0x40084d02 failed");
}

// ---- the emulation against the kernel's MTD character device --------------------

TEST_F(AppletTest, EmulationFollowsTheKernelDevice)
{
    PLAT_FD ro(PLAT_Open(Dev("/dev/mtd12").c_str(), O_RDONLY));
    ASSERT_TRUE(ro.valid());
    MTD_INFO_S info{};
    ASSERT_EQ(PLAT_Ioctl(ro.get(), PLAT_MEMGETINFO, &info), 0);
    EXPECT_EQ(info.type, MTD_NORFLASH);
    EXPECT_EQ(info.flags, static_cast<std::uint32_t>(MTD_CAP_NORFLASH));
    EXPECT_EQ(info.size, kNorSize);
    EXPECT_EQ(info.erasesize, 65536U);
    // A start and a length that are valid for the device. The same erase works below through a
    // descriptor opened for writing, so the refusal comes from the open mode.
    FLASH_ERASE_INFO_S ei{0, 65536};
    errno = 0;
    EXPECT_EQ(PLAT_Ioctl(ro.get(), PLAT_MEMERASE, &ei), -1) << "changing requests need write access";
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(PLAT_Ioctl(ro.get(), PLAT_MEMUNLOCK, &ei), -1);
    EXPECT_EQ(errno, EPERM);

    PLAT_FD rw(PLAT_Open(Dev("/dev/mtd12").c_str(), O_RDWR));
    ASSERT_TRUE(rw.valid());
    // The end itself, 0x100000, is a valid position, and one byte further is not.
    EXPECT_EQ(PLAT_Lseek(rw.get(), 0, SEEK_END), static_cast<off_t>(kNorSize));
    EXPECT_EQ(PLAT_Lseek(rw.get(), 1, SEEK_END), -1) << "no position past the end";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(PLAT_Lseek(rw.get(), -1, SEEK_SET), -1);
    EXPECT_EQ(PLAT_Lseek(rw.get(), 16, SEEK_SET), 16);
    EXPECT_EQ(PLAT_Lseek(rw.get(), 16, SEEK_CUR), 32);
    // Even an empty range needs a start inside the device: its last block is 15, and this would be
    // block 16.
    ei = {static_cast<std::uint32_t>(kNorSize), 0};
    EXPECT_EQ(PLAT_Ioctl(rw.get(), PLAT_MEMERASE, &ei), -1) << "a start at the end is outside";
    EXPECT_EQ(errno, EINVAL);
    // Starts at the last block, 0xF0000, and asks for two, so the range ends 64 KiB past the
    // device.
    ei = {static_cast<std::uint32_t>(kNorSize - 65536), 2 * 65536};
    EXPECT_EQ(PLAT_Ioctl(rw.get(), PLAT_MEMERASE, &ei), -1);
    EXPECT_EQ(errno, EINVAL);
    ei = {0, 65536};
    EXPECT_EQ(PLAT_Ioctl(rw.get(), PLAT_MEMERASE, &ei), 0);
    loff_t ofs = 0;
    EXPECT_EQ(PLAT_Ioctl(rw.get(), PLAT_MEMGETBADBLOCK, &ofs), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);

    PLAT_FD nand(PLAT_Open(Dev("/dev/mtd8").c_str(), O_RDWR));
    ei = {0, static_cast<std::uint32_t>(kNandBlock)};
    EXPECT_EQ(PLAT_Ioctl(nand.get(), PLAT_MEMUNLOCK, &ei), -1);
    EXPECT_EQ(errno, 524); // the kernel's raw NAND layer answers ENOTSUPP
    // 0x40000, the start of the bad block of mtd8; the query answers 1 for bad, which is not an
    // error.
    ofs = 2 * kNandBlock;
    EXPECT_EQ(PLAT_Ioctl(nand.get(), PLAT_MEMGETBADBLOCK, &ofs), 1);
    // mtd8 has blocks 0 to 7, so this offset equals its size and is the first one outside.
    ofs = 8 * kNandBlock;
    EXPECT_EQ(PLAT_Ioctl(nand.get(), PLAT_MEMGETBADBLOCK, &ofs), -1);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
