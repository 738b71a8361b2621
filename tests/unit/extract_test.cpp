/*
 * Checks how a byte range is copied out of a package file, which ranges are refused beforehand,
 * how the package's directory is derived from its path, and when a package has to move to RAM. The
 * fixture builds a real package with known contents, so an offset and a length predict the exact
 * bytes of the output. Messages on stdout are part of the tested behaviour: a capture is opened
 * just before a call and closed right after it, since gtest allows only one stdout capture at a
 * time. Tests that touch /tmp/busybox or /tmp/Program.bin first switch the process to a sandbox
 * board, which maps those paths below its own root.
 */
#include "package/extract.h"
#include "platform/platform.h"
#include "support/pkgtool.h"
#include "support/sandbox.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Gives each test its own directory and package, as gtest constructs a new fixture per test. The A
// bytes fill offsets 4096 to 304095 and the B bytes 304096 to 304105, so the package is 304106
// bytes long. The offsets in the tests below rest on this layout; a change to a payload size must
// be carried into them.
class Extract : public testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/extXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        pkg = dir + "/Program.bin";
        // Payload: 4096 + 300000 bytes of A, then 10 of B at the end.
        payloadA = std::string(300000, 'A');
        WriteFile(dir + "/a", payloadA);
        WriteFile(dir + "/b", "BBBBBBBBBB");
        RunResult r = PKG_Build(pkg, {"--slot", "0=" + dir + "/a", "--slot", "8=" + dir + "/b"});
        ASSERT_EQ(r.status, 0) << r.out;
    }
    // gtest calls this even after a fatal failure in SetUp. If mkdtemp failed, dir is still empty
    // and the quoted argument names nothing to delete.
    void TearDown() override { (void)RunShell("rm -rf '" + dir + "'"); }

    // Runs the copy on the fixture's package and returns its result unjudged, so that callers can
    // expect failure too. The capture is closed before returning, which lets the caller's own
    // failure reports reach the console. Without out the text is dropped.
    int unpack(std::uint32_t off, std::uint32_t len, const std::string &dest, std::string *out = nullptr) const
    {
        testing::internal::CaptureStdout();
        int ret = UPDATE_UnpackFile(pkg.c_str(), off, len, dest.c_str());
        std::string text = testing::internal::GetCapturedStdout();
        if (out != nullptr) {
            *out = text;
        }
        return ret;
    }

    std::string dir;
    std::string pkg;
    std::string payloadA;
};

TEST_F(Extract, CopiesEntriesAndStopsAtTheEndOfThePackage)
{
    struct Case {
        const char *what;
        std::uint32_t off;
        std::uint32_t len;
        std::string want;
    };
    // Offset of the first B, 304096. Ten bytes remain from here: starting 5 further on leaves 5 to
    // copy however many are asked for, and starting 2 earlier with length 4 gives two of each
    // letter.
    const std::uint32_t endA = 4096 + 300000;
    const Case cases[] = {
        {"several chunks", 4096, 300000, payloadA},
        {"entry ending at the end of the package", endA, 10, "BBBBBBBBBB"},
        {"entry reaching past the end", endA + 5, 1000, "BBBBB"},
        {"offset past the end", endA + 5000, 10, ""},
        {"length 0", 4096, 0, ""},
        {"straddling two images", endA - 2, 4, "AABB"},
    };
    // All rows share one destination, so a short result also has to replace the longer one before
    // it: the 10 B bytes follow a file of 300000 bytes.
    for (const Case &c : cases) {
        std::string dest = dir + "/out";
        EXPECT_EQ(unpack(c.off, c.len, dest), 0) << c.what;
        // Rows that copy nothing must still create the file; an empty string from reading it would
        // not prove that by itself.
        struct stat st = {};
        ASSERT_EQ(stat(dest.c_str(), &st), 0) << c.what;
        EXPECT_EQ(ReadFile(dest), c.want) << c.what;
    }
}

// The old file is longer than the new data, so overwriting without truncation would leave z bytes
// after the tenth byte and fail the comparison.
TEST_F(Extract, TruncatesAnExistingDestination)
{
    std::string dest = dir + "/out";
    WriteFile(dest, std::string(100000, 'z'));
    EXPECT_EQ(unpack(4096 + 300000, 10, dest), 0);
    EXPECT_EQ(ReadFile(dest), "BBBBBBBBBB");
}

TEST_F(Extract, FailuresNameWhatFailed)
{
    std::string text;
    std::string missing = dir + "/missing.bin";
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_UnpackFile(missing.c_str(), 0, 10, (dir + "/out").c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Get Binfile: " + missing + " failed");

    std::string badDest = dir + "/no/such/dir/out";
    EXPECT_EQ(unpack(4096, 10, badDest, &text), -1);
    EXPECT_EQ(text, "open pszUnpackFileName file:" + badDest + ". fail");

    // A destination is made anew: a device standing at the name is refused
    // and stays what it was.
    struct stat st = {};
    // Runs only where /dev/full is a character device. The second stat shows that the refused call
    // neither removed the node nor replaced it with a regular file.
    if (stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode)) {
        EXPECT_EQ(unpack(4096, 10, "/dev/full", &text), -1);
        EXPECT_EQ(text, "open pszUnpackFileName file:/dev/full. fail");
        ASSERT_EQ(stat("/dev/full", &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
    // A write that fails: this process may write no more than 64 bytes into
    // a file (the captured output included).
    struct rlimit saved = {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past the limit raises SIGXFSZ, whose default action ends the process. With the
    // signal ignored, write returns an error that the copy can report.
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit drops. The hard limit stays, so the saved value can be restored without
    // privileges.
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and judged only after the limit is back, because a failure report could
    // itself exceed 64 bytes. The expected message has 19 characters and fits.
    int full = unpack(4096, 1000, dir + "/limited", &text);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(full, -1);
    EXPECT_EQ(text, "write new file fail");
    // Offsets of 2^31 and more are negative file offsets: the seek fails.
    for (std::uint32_t off : {0x80000000u, 0xFFFFFFF0u}) {
        EXPECT_EQ(unpack(off, 10, dir + "/out", &text), -1) << off;
        EXPECT_EQ(text, "lseek image file failed. BinFile:" + pkg) << off;
    }
    // A directory as the package: open succeeds, read fails.
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_UnpackFile(dir.c_str(), 0, 10, (dir + "/out").c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "read bin file fail");
}

TEST_F(Extract, ReplaceUpdateExtractsToTmpBusybox)
{
    SandboxBoard board({"--rootfs", "none"});
    ASSERT_TRUE(board.ok());
    board.useInProcess();
    // The zeroed entry supplies the NUL that the six copied bytes of the name lack.
    PACKAGE_FILE_S entry{};
    std::memcpy(entry.FileName, "update", 6);
    entry.FileOffset = 4096 + 300000;
    entry.FileLength = 10;
    EXPECT_EQ(UPDATE_ReplaceUpdate(&entry, pkg.c_str()), 0);
    EXPECT_EQ(board.read("/tmp/busybox"), "BBBBBBBBBB");
    // A name that fills its field without a NUL is still safe to log.
    std::memset(entry.FileName, 'n', sizeof entry.FileName);
    entry.FileOffset = 4096;
    entry.FileLength = 3;
    EXPECT_EQ(UPDATE_ReplaceUpdate(&entry, pkg.c_str()), 0);
    EXPECT_EQ(board.read("/tmp/busybox"), "AAA");
    (void)RunShell("rm -rf '" + board.path("/tmp") + "'");
    // The same entry was extracted successfully just above, so with /tmp gone only opening the
    // destination can fail. The message shows the path inside the sandbox.
    testing::internal::CaptureStdout();
    int ret = UPDATE_ReplaceUpdate(&entry, pkg.c_str());
    std::string text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(text, "open pszUnpackFileName file:" + board.path("/tmp/busybox") + ". fail");
}

TEST_F(Extract, EntryRangeMustLieInsideThePackage)
{
    // The end of the package, 304106. An empty entry exactly there passes, while size - 9 with
    // length 10 ends one byte too far. For 0xFFFFFFF0 plus 0x20 a 32-bit sum wraps to 0x10 and
    // would look inside, so the row catches a check that adds without care for overflow.
    const std::uint32_t size = 4096 + 300000 + 10;
    struct Case {
        std::uint32_t off;
        std::uint32_t len;
        int want;
    } const cases[] = {
        {4096, 300000, 0},       {size - 10, 10, 0},       {size, 0, 0},
        {size - 9, 10, -1},      {size + 1, 0, -1},        {0x80000000u, 0, -1},
        {4096, 0x80000000u, -1}, {0xFFFFFFF0u, 0x20u, -1},
    };
    for (const Case &c : cases) {
        PACKAGE_FILE_S entry{};
        entry.FileOffset = c.off;
        entry.FileLength = c.len;
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_CheckEntryRange(&entry, pkg.c_str()), c.want) << c.off << " " << c.len;
        std::string text = testing::internal::GetCapturedStdout();
        // The message must appear exactly when the entry is refused, so an accepted entry that
        // prints it fails too.
        EXPECT_EQ(text.find("lies outside the package") != std::string::npos, c.want != 0) << text;
    }
}

// No image data comes from the header area, which no CRC covers; an entry
// whose extraction may end early at the end of the package (the archive)
// need only start inside the payload.
TEST_F(Extract, EntryDataMustLieInThePayload)
{
    const std::uint32_t size = 4096 + 300000 + 10;
    // The two checks differ only where data starts in the payload and runs past the end: size - 10
    // with length 110 fails the range check but passes the start check. Offset 4095 is refused by
    // both although 9 of its 10 bytes are payload, and offset 100 passes with length 0 because it
    // takes no data from the header.
    struct Case {
        std::uint32_t off;
        std::uint32_t len;
        int range; // UPDATE_CheckEntryRange
        int start; // UPDATE_CheckEntryStart
        const char *message;
    } const cases[] = {
        {0, 300000, -1, -1, "lies in the header"},
        {4095, 10, -1, -1, "lies in the header"},
        {100, 0, 0, 0, nullptr},
        {4096, 10, 0, 0, nullptr},
        {size - 10, 110, -1, 0, "lies outside the package"},
        {size - 1, 0x80000000u, -1, 0, "lies outside the package"},
        {size, 1, -1, -1, "lies outside the package"},
        {0x80000000u, 1, -1, -1, "lies outside the package"},
    };
    for (const Case &c : cases) {
        PACKAGE_FILE_S entry{};
        entry.FileOffset = c.off;
        entry.FileLength = c.len;
        for (bool bWhole : {true, false}) {
            testing::internal::CaptureStdout();
            int rc = bWhole ? UPDATE_CheckEntryRange(&entry, pkg.c_str()) : UPDATE_CheckEntryStart(&entry, pkg.c_str());
            std::string text = testing::internal::GetCapturedStdout();
            const int want = bWhole ? c.range : c.start;
            EXPECT_EQ(rc, want) << c.off << " " << c.len << " whole " << bWhole;
            // Testing want first matters: rows accepted by both checks have a null message, which
            // must not reach find.
            EXPECT_EQ(want != 0 && text.find(c.message) != std::string::npos, want != 0) << text;
        }
    }
}

TEST_F(Extract, ReplaceUpdateRefusesAToolThatWouldNotComeOutWhole)
{
    SandboxBoard board({"--rootfs", "none"});
    ASSERT_TRUE(board.ok());
    board.useInProcess();
    const std::uint32_t end = 4096 + 300000 + 10;
    // The positional values after the name are length, then offset. A plain UPDATE_UnpackFile
    // returns 0 for such ranges and leaves an empty or short file, so the refusal has to come from
    // UPDATE_ReplaceUpdate itself.
    const PACKAGE_FILE_S entries[] = {
        {{}, 10, end, 0, 0},      // past the end: nothing to extract
        {{}, 20, end - 10, 0, 0}, // reaching past the end: a cut tool
        {{}, 0, 4096, 0, 0},      // empty
    };
    for (const PACKAGE_FILE_S &entry : entries) {
        board.write("/tmp/busybox", "old copy");
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_ReplaceUpdate(&entry, pkg.c_str()), -1) << entry.FileOffset << " " << entry.FileLength;
        (void)testing::internal::GetCapturedStdout();
    }
    // Refused before the copy: an earlier copy stays as it was.
    EXPECT_EQ(board.read("/tmp/busybox"), "old copy");
}

TEST(GetBinDir, Cases)
{
    // The size field is what the function is told about its buffer, not the real 512 bytes. The
    // directory keeps its trailing slash and needs room for a NUL: "/a/" is refused with size 3
    // and fits with 4. A bare file name yields ".", which needs 2 bytes, so size 1 fails, here
    // without a message.
    struct Case {
        const char *path;
        std::size_t size;
        int ret;
        const char *out;
        const char *msg;
    };
    const Case cases[] = {
        {"Program.bin", 512, 0, ".", ""},
        {"/a/b/Program.bin", 512, 0, "/a/b/", ""},
        {"/mnt/usb/Program.bin", 512, 0, "/mnt/usb/", ""},
        // The directory of the file itself: the launched tool reads
        // DIR/Program.bin, which must be the file that was checked.
        {"/x/Program.bin/y/Program.bin", 512, 0, "/x/Program.bin/y/", ""},
        {"/a/Program.binX/Program.bin", 512, 0, "/a/Program.binX/", ""},
        {"/a/xProgram.bin/Program.bin", 512, 0, "/a/xProgram.bin/", ""},
        {"a/Program.bin.old", 512, -1, "", "update invalid bin file a/Program.bin.old (no Program.bin)."},
        {"/a/Program.binX", 512, -1, "", "update invalid bin file /a/Program.binX (no Program.bin)."},
        {"/a/xProgram.bin", 512, -1, "", "update invalid bin file /a/xProgram.bin (no Program.bin)."},
        {"/a/Program.bin/", 512, -1, "", "update invalid bin file /a/Program.bin/ (no Program.bin)."},
        {"/a/b/image.bin", 512, -1, "", "update invalid bin file /a/b/image.bin (no Program.bin)."},
        {"/a/Program.bin", 3, -1, "", "update invalid bin file /a/Program.bin (unexpected size 3, max 2)."},
        {"/a/Program.bin", 4, 0, "/a/", ""},
        {"Program.bin", 1, -1, "", ""},
        {"Program.bin", 0, -1, "", ""},
    };
    for (const Case &c : cases) {
        char out[512] = "";
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_GetBinDir(c.path, out, c.size), c.ret) << c.path;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.msg) << c.path;
        // The buffer is compared only on success; its contents after a failure are not part of the
        // contract tested here.
        if (c.ret == 0) {
            EXPECT_STREQ(out, c.out) << c.path;
        }
    }
    // A 512-character prefix does not fit the callers' 512-byte buffer.
    std::string longPath = "/" + std::string(510, 'd') + "/Program.bin";
    char out[512] = "";
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_GetBinDir(longPath.c_str(), out, sizeof out), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "update invalid bin file " + longPath + " (unexpected size 512, max 511).");
    // Without the leading slash the directory is 510 letters and a slash, 511 characters, which
    // with the NUL fills the buffer exactly.
    longPath.erase(0, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_GetBinDir(longPath.c_str(), out, sizeof out), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string(out), std::string(510, 'd') + "/");
}

// Asks the kernel directly, so the expectations below do not depend on the function under test. A
// path that cannot be queried also gives false.
bool OnRamFs(const char *path)
{
    struct statfs s {
    };
    if (statfs(path, &s) != 0) {
        return false;
    }
    // The type of f_type differs between platforms and may be signed. Reducing it to 32 unsigned
    // bits lets 0x858458F6, whose top bit is set, compare equal either way.
    auto t = static_cast<std::uint32_t>(s.f_type);
    return t == 0x01021994u || t == 0x858458F6u;
}

TEST(RamFs, TmpfsAndDiskFileSystems)
{
    if (!OnRamFs("/dev/shm")) {
        GTEST_SKIP() << "no tmpfs at /dev/shm on this machine";
    }
    char tmpl[] = "/dev/shm/pkgXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string shmPkg = std::string(tmpl) + "/Program.bin";
    WriteFile(shmPkg, "x");
    EXPECT_EQ(UPDATE_IsRamFs(shmPkg.c_str()), 1);
    EXPECT_FALSE(UPDATE_NeedRelocate(shmPkg.c_str()));
    // In RAM too, a path that a flash command would split into words moves.
    for (const char *sub : {"sp ace", "t\tab"}) {
        // The file system is the same as above, so only the blank or the tab in the directory name
        // can change the answer.
        std::string subDir = std::string(tmpl) + "/" + sub;
        ASSERT_EQ(mkdir(subDir.c_str(), 0755), 0) << sub;
        WriteFile(subDir + "/Program.bin", "x");
        EXPECT_TRUE(UPDATE_NeedRelocate((subDir + "/Program.bin").c_str())) << sub;
    }
    (void)RunShell(std::string("rm -rf ") + tmpl);

    // The source tree lies on a disk file system on every build machine we know.
    const char *disk = UPDATE_SOURCE_DIR "/CMakeLists.txt";
    if (OnRamFs(disk)) {
        GTEST_SKIP() << "the source tree is on a RAM file system here";
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_IsRamFs(disk), 0);
    std::string msg = testing::internal::GetCapturedStdout();
    // A starts-with test. The file system number that follows the prefix depends on the machine,
    // so the text is checked in two pieces around it.
    EXPECT_EQ(msg.rfind(std::string("update file ") + disk + " in fs 0x", 0), 0u) << msg;
    EXPECT_NE(msg.find("(neither 0x1021994 nor 0x858458f6)."), std::string::npos) << msg;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(UPDATE_NeedRelocate(disk));
    testing::internal::GetCapturedStdout();
}

// A failed query counts as not being in RAM, which leads to relocation, and the system's error
// text is reported.
TEST(RamFs, UnaskableFileSystemMeansRelocate)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_IsRamFs("/nonexistent/Program.bin"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "update check fs of file /nonexistent/Program.bin error No such file or directory.");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(UPDATE_NeedRelocate("/nonexistent/Program.bin"));
    testing::internal::GetCapturedStdout();
}

TEST(RamFs, RelocatedPackageNeverMovesAgain)
{
    // Even when /tmp is not in RAM and the file does not exist yet.
    SandboxBoard board({"--rootfs", "none"});
    ASSERT_TRUE(board.ok());
    board.useInProcess();
    // The file was not created, so the answer comes from the path alone. PLAT_Path gives the name
    // as the sandbox maps it, and the temporary it returns lives until the call is over.
    EXPECT_FALSE(UPDATE_NeedRelocate(PLAT_Path("/tmp/Program.bin").sz));
    board.write("/var/Program.bin", "x");
    testing::internal::CaptureStdout();
    bool need = UPDATE_NeedRelocate(PLAT_Path("/var/Program.bin").sz);
    testing::internal::GetCapturedStdout();
    // The same file name in another directory gets no exemption. The sandbox may itself lie in
    // RAM, so the expected answer is worked out from where it really is.
    EXPECT_EQ(need, !OnRamFs(board.path("/var/Program.bin").c_str()));
}

} // namespace
