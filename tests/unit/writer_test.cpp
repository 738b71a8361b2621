// The partition writer: which flash tool command runs for each flash type,
// device and root file system, read back from the board's calls file; the
// retry loop; the config special cases.
#include "flash/writer.h"

#include "flash/profile.h"
#include "platform/platform.h"
#include "support/board_fixture.h"
#include "support/peers.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace
{

using Lines = std::vector<std::string>;

// NOR images go through flashcp without an erase call before it; NAND partitions are erased whole
// and then written by nandwrite.
constexpr std::uint32_t kNor = 1;
constexpr std::uint32_t kNand = 2;

// Makes a NOR device of the given size (erased) in place of a board device.
void MakeNor(const SandboxBoard &b, const std::string &dev, std::size_t size)
{
    // The empty write drops what the device file held, and truncate extends it with zero bytes.
    // Tests still expect board.flash() to return 0xff for untouched places, so device contents go
    // through flash() and storeFlash(), not through plain file access.
    b.write(dev, "");
    ASSERT_EQ(truncate(b.path(dev).c_str(), static_cast<off_t>(size)), 0);
    // A test may append lines to this description; a later line such as "badblock=1" then replaces
    // the one given here.
    b.write(dev + ".info", "type=nor\nsize=" + std::to_string(size) + "\nerasesize=65536\nwritesize=1\nbadblock=0\n");
}

// The i / 251 term breaks the period: i * 131 alone repeats every 256 bytes, and data taken from a
// wrong page would look right. With seed 1 the byte at 0 is 7 and the one at 4096 is 7 + 16 = 23.
std::string Pattern(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
    }
    return s;
}

// Runs the writers in this process on a sandbox board whose tools record their calls. The
// /tmp/busybox made in SetUp records a call first, then obeys a failure plan, and only then does
// the work, so failed calls are counted too. A test picks profile and root kind, calls Write() and
// compares the calls, the output and the flash contents.
class WriterTest : public InProcessBoard
{
  protected:
    WriterTest() : InProcessBoard({"--rootfs", "yaffs2"}) {}
    void SetUp() override
    {
        InProcessBoard::SetUp();
        // The update's own copy of this tool, recorded like the other tools.
        ASSERT_TRUE(UT_MakeOwnTool(board, "/tmp/busybox",
                                   "#!/bin/sh\n. \"$UPDATE_SANDBOX/.board/standin.sh\"\n"
                                   "standin_record \"$0\" \"$@\"\n"
                                   "standin_status busybox || exit $?\n"
                                   "exec \"$UPDATE_SANDBOX/.board/update\" \"$@\"\n"));
        // 36864 bytes: a write of kImageLen from file offset 4096 ends at 32768, so the file goes
        // on behind the range and a tool that ignored the length would have more to write.
        m_image = Pattern(kImageLen + 8192, 1);
        board.write("/tmp/Program.bin", m_image);
        Select(7);
    }

    // g_pstDevProfile is global and outlives the fixture, so a test that chose another profile
    // must not leave it to the next one.
    void TearDown() override { Select(7); }

    // ASSERT_EQ returns only from this function; a caller goes on after a failed selection, though
    // the test is marked as failed.
    static void Select(std::uint32_t id) { ASSERT_EQ(UPDATE_SelectDevProfileIds(&g_pstDevProfile, id, id), 0); }

    void Rootfs(const std::string &kind) const
    {
        static const std::map<std::string, std::string> lines = {
            {"yaffs2", "root=/dev/mtdblock5 rootfstype=yaffs2 rw"},
            {"jffs2", "root=/dev/mtdblock5 rootfstype=jffs2 rw"},
            {"squashfs", "root=/dev/mtdblock5 rootfstype=squashfs ro"},
            {"none", "root=/dev/ram0 rw"},
        };
        // Replaces the whole kernel command line, from which the root file system kind is read. An
        // unknown kind makes at() throw instead of testing a wrong root.
        board.write("/proc/cmdline", "mem=512M console=ttyAMA0,115200 " + lines.at(kind) + "\n");
    }

    // The path with the board's root in front, as the writers take it. Recorded calls show paths
    // without that root, so expected calls say "/tmp/Program.bin" while expected output uses
    // board.path().
    std::string File() const { return board.path("/tmp/Program.bin"); }

    // Runs one writer with standard output captured; the calls it made.
    std::string WriteWithRetries(const struct RETRY_CASE_S &c, Lines *calls);

    int Write(bool debug, const char *dev, std::uint32_t type, std::uint32_t fileOff, std::uint32_t len,
              std::uint32_t flashOff, Lines *calls, std::string *out = nullptr)
    {
        // Without this, calls of an earlier write or of the test's preparation would be counted
        // for this one.
        board.clearCalls();
        ::testing::internal::CaptureStdout();
        int rc = debug ? UPDATE_DebugWriteFlash(dev, File().c_str(), type, fileOff, len, flashOff)
                       : UPDATE_WriteFlash(dev, File().c_str(), type, fileOff, len, flashOff);
        std::string o = ::testing::internal::GetCapturedStdout();
        if (out != nullptr) {
            *out = o;
        }
        *calls = board.calls();
        return rc;
    }

    static constexpr std::uint32_t kImageLen = 3 * 8192 + 4096; // page multiple, not a chunk multiple
    std::string m_image;
};

// The value "mboot" in write stands for the separate tool nandwrite_mboot, which is given no
// device name.
struct NandCase {
    const char *rootfs;
    const char *dev;
    const char *write;  // the write command after the erase, "" for erase only
    const char *marker; // printed marker, or ""
};

// Profile 7 (NAND), update writer, every device and root kind.
TEST_F(WriterTest, NandUpdateCommandLinesPerDeviceAndRoot)
{
    const std::string len = std::to_string(kImageLen);
    // -g carries the file offset and -l the length.
    const std::string tail = " -g 4096 -l " + len + " -m /tmp/Program.bin";
    const NandCase cases[] = {
        {"yaffs2", "/dev/mtd1", "-p", ""},
        {"yaffs2", "/dev/mtd3", "", ""},
        {"yaffs2", "/dev/mtd4", "-p", ""},
        {"yaffs2", "/dev/mtd5", "-o", "MTD_PROGRAM"},
        {"yaffs2", "/dev/mtd6", "-o", "MTD_PROGRAM"},
        {"yaffs2", "/dev/mtd9", "-p", ""},
        {"yaffs2", "/dev/mtd10", "-p", ""},
        {"yaffs2", "/dev/mtd11", "-p", ""},
        {"jffs2", "/dev/mtd1", "-p", ""},
        {"jffs2", "/dev/mtd3", "", ""},
        {"jffs2", "/dev/mtd4", "-p", ""},
        {"jffs2", "/dev/mtd5", "-p", ""},
        {"jffs2", "/dev/mtd6", "-p", ""},
        {"jffs2", "/dev/mtd11", "-p", ""},
        {"squashfs", "/dev/mtd1", "-p", ""},
        {"squashfs", "/dev/mtd3", "", ""},
        {"squashfs", "/dev/mtd5", "-p", ""},
        {"squashfs", "/dev/mtd6", "-p", ""},
        {"none", "/dev/mtd1", "mboot", "MTD_BOOTLOAD"},
        {"none", "/dev/mtd4", "-p", ""},
        {"none", "/dev/mtd5", "-p", ""},
        {"none", "/dev/mtd6", "-p", ""},
        {"none", "/dev/mtd9", "-p", ""},
        {"none", "/dev/mtd10", "-p", ""},
    };
    for (const NandCase &c : cases) {
        SCOPED_TRACE(std::string(c.rootfs) + " " + c.dev);
        Rootfs(c.rootfs);
        Lines calls;
        std::string out;
        // The flash offset 0x123456 must have no effect on NAND: it appears in none of the
        // expected commands, and the data is looked for at offset 0.
        ASSERT_EQ(Write(false, c.dev, kNand, 4096, kImageLen, 0x123456, &calls, &out), 0) << out;
        Lines want = {std::string("/tmp/busybox flash_eraseall ") + c.dev};
        std::string w = c.write;
        if (w == "mboot") {
            want.push_back("/usr/sbin/nandwrite_mboot" + tail);
        } else if (!w.empty()) {
            want.push_back("/usr/sbin/nandwrite " + w + " " + c.dev + tail);
        }
        EXPECT_EQ(calls, want);
        EXPECT_EQ(out.find("Begin write flash, mtd:" + board.path(c.dev)), 0U) << out;
        EXPECT_NE(out.find(board.path("/tmp/busybox") + " flash_eraseall " + board.path(c.dev)), std::string::npos);
        // Compares positions: the first "MTD_" in the output has to be the expected marker, and
        // with no marker expected both sides are npos.
        EXPECT_EQ(out.find("MTD_"), c.marker[0] != '\0' ? out.find(c.marker) : std::string::npos) << out;
        EXPECT_TRUE(out.ends_with("Write flash over.")) << out;
        if (!w.empty()) {
            // The mboot command names no device, so the data is looked for where it must end up,
            // on /dev/mtd1.
            const char *target = w == "mboot" ? "/dev/mtd1" : c.dev;
            EXPECT_EQ(board.flash(target, 0, kImageLen), m_image.substr(4096, kImageLen));
        }
    }
}

TEST_F(WriterTest, NandConfigOnOtherRootRemovesTheRuntimeFilesOnly)
{
    Rootfs("none");
    board.write("/var/runtime/cfg.dat", "settings");
    board.storeFlash("/dev/mtd3", 0, "keep");
    Lines calls;
    std::string out;
    EXPECT_EQ(Write(false, "/dev/mtd3", kNand, 0, kImageLen, 0, &calls, &out), 0);
    // The rm command is not among the recorded tools, so its work shows only in the files and the
    // output. The empty list also proves that no erase ran, and the flash still holds "keep".
    EXPECT_EQ(calls, Lines{});
    EXPECT_FALSE(board.exists("/var/runtime/cfg.dat"));
    EXPECT_FALSE(board.exists("/var/runtime/log")) << "folders inside go too";
    EXPECT_TRUE(board.exists("/var/runtime"));
    EXPECT_EQ(board.flash("/dev/mtd3", 0, 4), "keep");
    EXPECT_TRUE(out.ends_with("rm -rf /var/runtime/*.")) << out;
}

// A command line that would be cut is never run: cut to 511 characters, the
// removal of the runtime files would name another folder.
TEST_F(WriterTest, CommandLineThatWouldBeCutIsNeverRun)
{
    Rootfs("none");
    board.write("/var/runtime/cfg.dat", "settings");
    // This folder bears the name the cut command would end in, so a wrong removal has something to
    // destroy.
    ASSERT_EQ(mkdir(board.path("/var/runt").c_str(), 0755), 0);
    board.write("/var/runt/keep", "not the runtime files");
    // The same board under a root of 495 characters: "rm -rf ROOT/var/runtime/*"
    // takes 516, and its first 511 are "rm -rf ROOT/var/runt".
    TempDir tmp;
    // With fewer than 60 characters here, deep has at most 462 before its last part, which then
    // gets 33 or more. The path is split into parts because a single file name may not exceed 255
    // bytes.
    ASSERT_LT(tmp.path().size(), 60U);
    std::string deep = tmp.path() + "/" + std::string(200, 'd') + "/" + std::string(200, 'd') + "/";
    deep += std::string(495 - deep.size(), 'd');
    ASSERT_EQ(
        RunShell("mkdir -p " + ShellQuote(deep) + " && cp -a " + ShellQuote(board.root()) + "/. " + ShellQuote(deep))
            .status,
        0);
    // Until useInProcess() below, the process works on the deep root. Nothing in between may leave
    // the test early, or later code would run with a root that is gone.
    PLAT_SandboxSetRoot(deep.c_str());
    Lines calls;
    std::string out;
    const int rc = Write(false, "/dev/mtd3", kNand, 0, kImageLen, 0, &calls, &out);
    board.useInProcess();
    // Both results are taken before the first expectation, with full paths, since the board now
    // points at its own root again.
    const bool kept = access((deep + "/var/runt/keep").c_str(), F_OK) == 0;
    const bool runtimeKept = access((deep + "/var/runtime/cfg.dat").c_str(), F_OK) == 0;
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(kept) << "the cut command ran";
    EXPECT_TRUE(runtimeKept);
    EXPECT_NE(out.find("command line too long, not run: rm -rf "), std::string::npos) << out;
    EXPECT_EQ(out.find("rm -rf /var/runtime/*."), std::string::npos) << out;
}

TEST_F(WriterTest, NandConfigIsOnlyErasedOnAFlashRoot)
{
    Rootfs("jffs2");
    // 0x20000 lies well past the 28672 bytes an image would cover, so blank bytes there show that
    // the whole partition was erased and not just the image's range.
    board.storeFlash("/dev/mtd3", 0x20000, "old config");
    Lines calls;
    EXPECT_EQ(Write(false, "/dev/mtd3", kNand, 0, kImageLen, 0, &calls), 0);
    EXPECT_EQ(calls, Lines{"/tmp/busybox flash_eraseall /dev/mtd3"});
    EXPECT_EQ(board.flash("/dev/mtd3", 0x20000, 10), std::string(10, '\xff'));
}

TEST_F(WriterTest, NandEraseFailureEndsWithoutRetryOrWrite)
{
    // One call fails with status 3. An erase is not tried again, and the writer returns the tool's
    // status itself, not the -1 it gives when the write attempts run out.
    board.write("/.board/fail-busybox", "1 3\n");
    Lines calls;
    std::string out;
    EXPECT_EQ(Write(false, "/dev/mtd4", kNand, 0, kImageLen, 0, &calls, &out), 3);
    EXPECT_EQ(calls, Lines{"/tmp/busybox flash_eraseall /dev/mtd4"});
    EXPECT_TRUE(out.ends_with("Erase flash failed.")) << out;
    EXPECT_EQ(out.find("Write flash over."), std::string::npos);
}

// A write whose tool fails as the plan says ("COUNT STATUS" in failFile):
// the writer's status and its calls as expected, and the message of each
// failed attempt i (failedText(i)) in the output, which is returned.
struct RETRY_CASE_S {
    const char *failFile;
    const char *plan;
    const char *dev;
    std::uint32_t type;
    std::uint32_t flashOff;
    int rc;
    // All recorded calls, the erase included: a NAND write that succeeds at the tenth attempt
    // makes 1 + 10 = 11.
    std::size_t calls;
    // Attempts are numbered from 0, so 9 failures mean messages 0 to 8.
    int failures;
    const char *failedHead; // the message of attempt i: failedHead, i, failedTail
    const char *failedTail;
};

// The caller selects the profile before this. The expectations here do not stop the test, so a
// caller that indexes the calls must assert their number first.
std::string WriterTest::WriteWithRetries(const RETRY_CASE_S &c, Lines *calls)
{
    board.write(c.failFile, c.plan);
    std::string out;
    EXPECT_EQ(Write(false, c.dev, c.type, 0, kImageLen, c.flashOff, calls, &out), c.rc);
    EXPECT_EQ(calls->size(), c.calls);
    for (int i = 0; i < c.failures; ++i) {
        EXPECT_NE(out.find(c.failedHead + std::to_string(i) + c.failedTail), std::string::npos) << i;
    }
    return out;
}

TEST_F(WriterTest, NandWriteFailingNineTimesThenSucceeding)
{
    Lines calls;
    const std::string out = WriteWithRetries(
        {"/.board/fail-nandwrite", "9 1\n", "/dev/mtd4", kNand, 0, 0, 11, 9, "NAND flash write failed[", "]."}, &calls);
    ASSERT_EQ(calls.size(), 11U);
    // Call 0 is the erase. From 1 on each attempt must repeat the same command, so the partition
    // is not erased again between attempts.
    for (std::size_t i = 1; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i], calls[1]);
    }
    EXPECT_EQ(out.find("failed[9]"), std::string::npos);
    EXPECT_EQ(out.find("final failed"), std::string::npos);
    EXPECT_TRUE(out.ends_with("Write flash over.")) << out;
    EXPECT_EQ(board.flash("/dev/mtd4", 0, kImageLen), m_image.substr(0, kImageLen));
}

TEST_F(WriterTest, NandWriteFailingTenTimesGivesUp)
{
    Lines calls;
    // Ten attempts are the limit. The writer then returns -1, not the tool's status 1, and the
    // last message carries index 9.
    const std::string out = WriteWithRetries(
        {"/.board/fail-nandwrite", "10 1\n", "/dev/mtd5", kNand, 0, -1, 11, 10, "NAND flash write failed[", "]."},
        &calls);
    EXPECT_TRUE(out.ends_with("NAND flash write failed[9].NAND flash write final failed.")) << out;
    EXPECT_EQ(out.find("Write flash over."), std::string::npos);
}

TEST_F(WriterTest, NorUpdateWritesIntoTheWholeChipAtTheFlashOffset)
{
    Select(3);
    // Profile 3 writes through /dev/mtd0, here 0x2000000 bytes (32 MiB) for the whole chip.
    // /dev/mtd3 is a separate file in the sandbox, so what happens to one does not show in the
    // other.
    MakeNor(board, "/dev/mtd0", 0x2000000);
    MakeNor(board, "/dev/mtd3", 0x1D0000);
    const std::string len = std::to_string(kImageLen);
    struct Case {
        const char *dev;
        std::uint32_t flashOff;
    } const cases[] = {{"/dev/mtd1", 0x0},       {"/dev/mtd4", 0x270000},  {"/dev/mtd5", 0x570000},
                       {"/dev/mtd6", 0x14E0000}, {"/dev/mtd9", 0x16E0000}, {"/dev/mtd11", 0x1A00000}};
    // The root kind must make no difference on NOR: the same commands are expected in each round.
    for (const char *rootfs : {"yaffs2", "jffs2", "squashfs", "none"}) {
        Rootfs(rootfs);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(rootfs) + " " + c.dev);
            Lines calls;
            std::string out;
            ASSERT_EQ(Write(false, c.dev, kNor, 4096, kImageLen, c.flashOff, &calls, &out), 0) << out;
            // The partition named by the caller does not appear in the command; the flash offset
            // alone picks the place, in decimal: 0x270000 becomes "-o 2555904". There is no erase
            // call before it.
            EXPECT_EQ(calls, Lines{"/tmp/busybox flashcp -g 4096 -l " + len + " -o " + std::to_string(c.flashOff) +
                                   " /tmp/Program.bin /dev/mtd0"});
            EXPECT_EQ(out.find("MTD_"), std::string::npos);
            EXPECT_EQ(board.flash("/dev/mtd0", c.flashOff, kImageLen), m_image.substr(4096, kImageLen));
        }
        SCOPED_TRACE(std::string(rootfs) + " config");
        // The config partition is the exception: it is erased through its own device and gets no
        // image. Offset 0xA0000 of the chip lies between the ranges written above, so it must
        // still be blank at the end.
        board.storeFlash("/dev/mtd3", 0x10000, "old config");
        Lines calls;
        ASSERT_EQ(Write(false, "/dev/mtd3", kNor, 4096, kImageLen, 0xA0000, &calls), 0);
        EXPECT_EQ(calls, Lines{"/tmp/busybox flash_eraseall /dev/mtd3"});
        EXPECT_EQ(board.flash("/dev/mtd3", 0x10000, 10), std::string(10, '\xff'));
        EXPECT_EQ(board.flash("/dev/mtd0", 0xA0000, 16), std::string(16, '\xff')) << "config image not written";
    }
}

TEST_F(WriterTest, NorWriteFailingTenTimesGivesUpWithEachResult)
{
    Select(3);
    Lines calls;
    // Ten calls, not eleven, since NOR has no erase call. Unlike the NAND message, this one also
    // shows the tool's status.
    const std::string out = WriteWithRetries({"/.board/fail-busybox", "10 2\n", "/dev/mtd4", kNor, 0x270000, -1, 10, 10,
                                              "NOR flash write failed[", "] error [2]"},
                                             &calls);
    EXPECT_TRUE(out.ends_with("NOR flash write final failed.")) << out;
}

TEST_F(WriterTest, DebugWriterUsesTheSystemTools)
{
    Rootfs("none");
    const std::string len = std::to_string(kImageLen);
    const std::string tail = " -g 0 -l " + len + " -m /tmp/Program.bin";
    // Compared with the update writer on the same root "none": /dev/mtd1 gets plain nandwrite
    // instead of the mboot tool, /dev/mtd3 is erased instead of the runtime files being removed,
    // and /dev/mtd5 and /dev/mtd6 are written with -o. No marker is printed.
    struct Case {
        const char *dev;
        Lines calls;
    } const cases[] = {
        {"/dev/mtd1", {"/bin/busybox flash_eraseall /dev/mtd1", "/usr/sbin/nandwrite -p /dev/mtd1" + tail}},
        {"/dev/mtd3", {"/bin/busybox flash_eraseall /dev/mtd3"}},
        {"/dev/mtd4", {"/bin/busybox flash_eraseall /dev/mtd4", "/usr/sbin/nandwrite -p /dev/mtd4" + tail}},
        {"/dev/mtd5", {"/bin/busybox flash_eraseall /dev/mtd5", "/usr/sbin/nandwrite -o /dev/mtd5" + tail}},
        {"/dev/mtd6", {"/bin/busybox flash_eraseall /dev/mtd6", "/usr/sbin/nandwrite -o /dev/mtd6" + tail}},
        {"/dev/mtd10", {"/bin/busybox flash_eraseall /dev/mtd10", "/usr/sbin/nandwrite -p /dev/mtd10" + tail}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dev);
        Lines calls;
        std::string out;
        ASSERT_EQ(Write(true, c.dev, kNand, 0, kImageLen, 0, &calls, &out), 0) << out;
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(out.find("MTD_"), std::string::npos) << out;
    }

    Select(3);
    MakeNor(board, "/dev/mtd3", 0x1D0000);
    // The debug writer opens the partition's own device where the update writer uses /dev/mtd0, so
    // this one must exist.
    MakeNor(board, "/dev/mtd4", 0x300000);
    Lines calls;
    ASSERT_EQ(Write(true, "/dev/mtd4", kNor, 0, kImageLen, 0, &calls), 0);
    EXPECT_EQ(calls, (Lines{"/bin/busybox flashcp -g 0 -l " + len + " -o 0 /tmp/Program.bin /dev/mtd4"}));
    EXPECT_EQ(board.flash("/dev/mtd4", 0, kImageLen), m_image.substr(0, kImageLen));
    ASSERT_EQ(Write(true, "/dev/mtd3", kNor, 0, kImageLen, 0, &calls), 0);
    // The NOR config erase is recorded by the bare tool name, without the /bin/busybox the NAND
    // erase goes through.
    EXPECT_EQ(calls, Lines{"flash_eraseall /dev/mtd3"});
}

TEST_F(WriterTest, UbiVolumeOnOtherRootSetsSyncMmap)
{
    Select(6); // the profile with a tvconfig partition on /dev/mtd9
    Rootfs("none");
    Lines calls;
    std::string out;
    ASSERT_EQ(Write(false, "/dev/mtd9", kNand, 8, 100, 0, &calls, &out), 0) << out;
    // The order matters: erase the partition, fill the volume with bytes 8 to 107 of the file,
    // then set sync_mmap to an empty value. The last step belongs after the write, as its failure
    // below leaves the result at 0.
    EXPECT_EQ(calls,
              (Lines{"/tmp/busybox flash_eraseall /dev/mtd9",
                     "/usr/sbin/ubiupdatevol /dev/ubi0_0 --skip 8 -s 100 /tmp/Program.bin", "NVRAM_SET sync_mmap="}));
    EXPECT_NE(out.find("MTD_BOOTLOAD"), std::string::npos);
    EXPECT_EQ(board.read("/dev/ubi0_0"), m_image.substr(8, 100));

    // A refused NVRAM request does not undo the written volume.
    board.write("/dev/hal_nvram.fail", "set\n");
    ASSERT_EQ(Write(false, "/dev/mtd9", kNand, 8, 100, 0, &calls, &out), 0);
    EXPECT_NE(out.find("Failed to set nvram value() of sync_mmap, errno("), std::string::npos) << out;
}

TEST_F(WriterTest, NamesThatWouldSplitIntoSeveralWordsAreRefused)
{
    // Without a shell, the blanks would make "-o /dev/mtd1" options of nandwrite.
    board.clearCalls();
    ::testing::internal::CaptureStdout();
    // Called directly because Write() passes the file name of File(). The empty call list shows
    // that the name is refused before the erase, not when nandwrite is due.
    int rc = UPDATE_WriteFlash("/dev/mtd4", board.path("/tmp/a -o /dev/mtd1").c_str(), kNand, 0, 4096, 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(board.calls(), Lines{});
    EXPECT_NE(out.find("Invalid file name"), std::string::npos) << out;
}

// Nothing is erased unless the whole write can follow: a range that does not
// fit its device, or a command the direct path would refuse, ends the call
// before the erase.
TEST_F(WriterTest, WritesThatCannotFollowAreRefusedBeforeTheErase)
{
    const std::string longFile = board.path("/tmp/" + std::string(64, 'p'));
    board.write("/tmp/" + std::string(64, 'p'), m_image);
    // /dev/mtd4 holds 0x800000 bytes, so 0x800001 is one too many. Counting the words of
    // "nandwrite -p /dev/mtd4 -g 0 -l LEN -m FILE" from 0, the file name is number 8. A NOR offset
    // of 0x2000000 - 100 leaves room for 100 bytes of the image's 28672.
    struct Case {
        const char *name;
        std::uint32_t profile;
        const char *dev;
        std::uint32_t type;
        std::uint32_t len;
        std::uint32_t flashOff;
        bool bLongFile;
        const char *message;
    } const cases[] = {
        {"NAND image larger than the partition", 7, "/dev/mtd4", kNand, 0x800001, 0, false, "does not fit"},
        {"NAND file name of 64 characters", 7, "/dev/mtd4", kNand, kImageLen, 0, true, "Invalid argument: arg num 8"},
        {"NOR range past the chip", 3, "/dev/mtd4", kNor, kImageLen, 0x2000000 - 100, false, "does not fit"},
        {"NOR flash offset of 2^31", 3, "/dev/mtd4", kNor, kImageLen, 0x80000000u, false, "does not fit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Select(c.profile);
        if (c.type == kNor) {
            MakeNor(board, "/dev/mtd0", 0x2000000);
        }
        // Known contents, so that an erase would show in the NAND rows even if no call had been
        // recorded.
        board.storeFlash("/dev/mtd4", 0, "old kernel");
        board.clearCalls();
        const std::string file = c.bLongFile ? longFile : File();
        for (bool debug : {false, true}) {
            ::testing::internal::CaptureStdout();
            int rc = debug ? UPDATE_DebugWriteFlash(c.dev, file.c_str(), c.type, 0, c.len, c.flashOff)
                           : UPDATE_WriteFlash(c.dev, file.c_str(), c.type, 0, c.len, c.flashOff);
            std::string out = ::testing::internal::GetCapturedStdout();
            EXPECT_EQ(rc, -1) << out;
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
            EXPECT_NE(out.find("nothing written"), std::string::npos) << out;
            ::testing::internal::CaptureStdout();
            // The check alone must refuse what both writers refuse, so a caller can ask before
            // starting a write.
            EXPECT_EQ(UPDATE_CheckWriteFlash(c.dev, file.c_str(), c.type, 0, c.len, c.flashOff), -1);
            (void)::testing::internal::GetCapturedStdout();
        }
        EXPECT_EQ(board.calls(), Lines{});
        if (c.type == kNand) {
            EXPECT_EQ(board.flash("/dev/mtd4", 0, 10), "old kernel");
        }
    }
    // What fits passes the check and is written.
    Select(7);
    // 0x800000 is the exact size of the partition, the largest length that fits. The check itself
    // runs no tool.
    EXPECT_EQ(UPDATE_CheckWriteFlash("/dev/mtd4", File().c_str(), kNand, 0, 0x800000, 0), 0);
    EXPECT_EQ(board.calls(), Lines{});
}

// Bad blocks are counted before the erase: nandwrite skips them from the
// start of the partition, so the image needs as many good blocks there as it
// covers; flashcp writes in place, so every block of its range must be good.
// mtd4: 64 blocks of 128 KiB; mtd0 of profile 3: 512 blocks of 64 KiB.
TEST_F(WriterTest, BadBlocksAreCountedBeforeTheErase)
{
    constexpr std::uint32_t kBlock = 0x20000;
    constexpr std::uint32_t kNorBlock = 0x10000;
    // 64 blocks and 4096 bytes more, so the file is long enough for the longest row.
    board.write("/tmp/Program.bin", Pattern(64 * kBlock + 4096, 2));
    struct Case {
        const char *name;
        std::uint32_t type;
        const char *info; // more lines of the device's description
        // NAND lengths are rounded up to blocks and held against the good ones: 63 * 131072 =
        // 8257536 bytes need 63, but 3 bad of 64 leave 61. With 62 good blocks, 62 blocks and one
        // byte fail, because that byte needs a 63rd.
        std::uint32_t len;
        // On NOR the offset decides which blocks are touched. From 40 * 65536 + 10, a length of 2
        // * 65536 + 1 ends at byte 10 of block 42, so blocks 40 to 42 count: 3 blocks, 1 bad. From
        // the start of block 40, two full blocks end just before 42 and pass.
        std::uint32_t flashOff;
        const char *message; // the refusal (DEV: the device's path), or "" when the image fits
    } const cases[] = {
        {"one block less than the partition, 3 bad", kNand, "bad=60,61,62\n", 63 * kBlock, 0,
         "image of 8257536 bytes needs 63 good blocks, DEV has 61, nothing erased"},
        {"one byte more than the good blocks", kNand, "bad=0,63\n", 62 * kBlock + 1, 0, "needs 63 good blocks"},
        {"the good blocks exactly", kNand, "bad=0,31,63\n", 61 * kBlock, 0x123456, ""},
        {"the flash offset counts for nothing on NAND", kNand, "bad=0\n", 63 * kBlock, 62 * kBlock, ""},
        {"no bad-block query: none bad", kNand, "badblock=0\n", 64 * kBlock, 0, ""},
        {"bad-block query failing", kNand, "bad=5\nfail=badblock\n", kBlock, 0,
         "cannot read the bad blocks of DEV (Input/output error), nothing erased"},
        {"NOR range over a bad block", kNor, "badblock=1\nbad=42\n", 2 * kNorBlock + 1, 40 * kNorBlock + 10,
         "covers bad blocks of DEV (1 of 3), nothing erased"},
        {"NOR range beside a bad block", kNor, "badblock=1\nbad=42\n", 2 * kNorBlock, 40 * kNorBlock, ""},
        {"NOR range ending in a bad block", kNor, "badblock=1\nbad=42\n", 1, 42 * kNorBlock + kNorBlock - 1,
         "covers bad blocks of DEV (1 of 1), nothing erased"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool nor = c.type == kNor;
        Select(nor ? 3 : 7);
        // For NOR the blocks are counted on the whole chip, so /dev/mtd0 is the device that is
        // described and that the messages name.
        const char *dev = nor ? "/dev/mtd0" : "/dev/mtd4";
        if (nor) {
            MakeNor(board, dev, 0x2000000);
        } else {
            board.write("/dev/mtd4.info", "type=nand\nsize=8388608\nerasesize=131072\nwritesize=2048\noobsize=64\n");
        }
        // The description was written anew just above, so bad blocks of the former row do not add
        // up.
        board.write(std::string(dev) + ".info", board.read(std::string(dev) + ".info") + c.info);
        // Rounds the offset down to its block: 40 * 65536 + 10 becomes 40 * 65536. The old
        // contents thus sit in the first block of the range and would be lost by an erase.
        const std::uint32_t oldAt = nor ? c.flashOff / kNorBlock * kNorBlock : 0;
        board.storeFlash(dev, oldAt, "old image");
        std::string message = c.message;
        // The board's path is known only at run time, so the table holds a placeholder for it.
        if (std::size_t at = message.find("DEV"); at != std::string::npos) {
            message.replace(at, 3, board.path(dev));
        }
        // What fits passes the check; what does not is refused by the check
        // and by both writers, before anything runs.
        for (int writer = 0; writer < (message.empty() ? 1 : 3); ++writer) {
            SCOPED_TRACE(writer);
            board.clearCalls();
            ::testing::internal::CaptureStdout();
            // The check and the update writer are given the partition and find the chip
            // themselves. The debug writer works on the device it is given, so for NOR it gets
            // /dev/mtd0 directly.
            int rc = writer == 0   ? UPDATE_CheckWriteFlash("/dev/mtd4", File().c_str(), c.type, 0, c.len, c.flashOff)
                     : writer == 1 ? UPDATE_WriteFlash("/dev/mtd4", File().c_str(), c.type, 0, c.len, c.flashOff)
                                   : UPDATE_DebugWriteFlash(dev, File().c_str(), c.type, 0, c.len, c.flashOff);
            std::string out = ::testing::internal::GetCapturedStdout();
            EXPECT_EQ(board.calls(), Lines{});
            if (message.empty()) {
                EXPECT_EQ(rc, 0) << out;
                continue;
            }
            EXPECT_EQ(rc, -1) << out;
            EXPECT_NE(out.find(message), std::string::npos) << out;
            // The refusal must come before the erase, so the old contents are still there after
            // each of the three calls.
            EXPECT_EQ(board.flash(dev, oldAt, 9), "old image");
        }
    }
}

TEST(SetEnvToFlash, ReportsAMissingDevice)
{
    SandboxBoard b;
    ASSERT_TRUE(b.ok());
    // There is no fixture here, so the test itself points the process at its board.
    b.useInProcess();
    // The zeroed struct leaves the value empty, which is still a valid request: it is written as
    // "sync_mmap=" and a newline.
    NVRAM_ENV_S env{};
    std::snprintf(env.szName, sizeof env.szName, "%s", "sync_mmap");
    EXPECT_EQ(SetEnvToFlash(&env), 0);
    EXPECT_NE(b.read("/dev/hal_nvram").find("sync_mmap=\n"), std::string::npos);
    b.remove("/dev/hal_nvram");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(SetEnvToFlash(&env), -1);
    std::string out = ::testing::internal::GetCapturedStdout();
    // Position 0 means the message comes first in the output. The number that ends it is not
    // compared, so edits to SetEnvToFlash do not break the test.
    EXPECT_EQ(out.find("open " + b.path("/dev/hal_nvram") + " failed in SetEnvToFlash at line "), 0U) << out;
}

} // namespace
