// The run's own copy of the package: made in a private directory of its own,
// checked there once, and the only file every later step, extraction and
// hand-over reads. What happens to the package where it came from after the
// check changes nothing, and a name planted where the private directory
// goes is never used.
#include "support/emulation.h"
#include "support/package.h"
#include "support/peers.h"
#include "support/sandbox.h"
#include "support/update_run.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace
{

class OwnCopy : public UT_NativeOnly<UpdateRunFixture, kToolReexecutes>
{
  protected:
    // A second package with other images, which overwrites the package in
    // place (same file, new bytes) when the run stops the recorder's
    // application: after the check, before anything is written.
    void swapAfterTheCheck(const std::string &tool = "")
    {
        TEST_PACKAGE_S other = AllPackage(tool);
        for (auto &[slot, bytes] : other.slots) {
            if (slot != 8) {
                bytes = TestImage(bytes.size(), 100 + static_cast<unsigned>(slot));
            }
        }
        ASSERT_NE(BuildTestPackage(board.root() + "/other", other), "");
        WriteFile(board.path("/bin/killall"), "#!/bin/sh\n[ \"$1\" = daemon ] || exit 0\n"
                                              "cat \"$UPDATE_SANDBOX/other/Program.bin\" > \"" +
                                                  dir +
                                                  "/Program.bin\"\necho swapped >> \"$UPDATE_SANDBOX/.board/swaps\"\n");
        ASSERT_EQ(chmod(board.path("/bin/killall").c_str(), 0755), 0);
    }
};

// A tool that keeps the package it was given.
constexpr char kKeepingTool[] = "#!/bin/sh\ncat \"$3/Program.bin\" > \"$UPDATE_SANDBOX/.board/tool-pkg\"\n"
                                "stat -c %a \"$3\" > \"$UPDATE_SANDBOX/.board/tool-dir\"\n"
                                "printf 100 > \"$UPDATE_SANDBOX/tmp/update_rate.log\"\n";

TEST_F(OwnCopy, PackageChangedAfterTheCheckChangesNothingThatIsWritten)
{
    const std::vector<std::string> runs[] = {{"all"}, {"all", "-f"}};
    for (const std::vector<std::string> &words : runs) {
        SCOPED_TRACE(words.back());
        board.remove("/.board/swaps");
        const std::string path = install(AllPackage());
        ASSERT_NE(path, "");
        const std::string checked = ReadFile(path);
        swapAfterTheCheck();
        std::vector<std::string> args = {"-local", dir};
        args.insert(args.end(), words.begin(), words.end());
        RunResult r = run(args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(board.read("/.board/swaps"), "swapped\n");
        EXPECT_NE(ReadFile(path), checked); // the swap did happen
        expectAllImages();
        EXPECT_FALSE(board.exists("/tmp/updatepkg"));
    }
}

// The hand-over of a step and of unknown words: the launched tool reads the
// checked copy in the private directory, whatever became of the package (the
// path of unknown words runs no board tool between the check and the launch).
TEST_F(OwnCopy, LaunchedToolReadsTheCheckedCopy)
{
    const std::vector<std::string> runs[] = {{"all", "-f"}, {"all"}, {"all", "-newword"}};
    for (const std::vector<std::string> &words : runs) {
        SCOPED_TRACE(words.back());
        board.remove("/.board/tool-pkg");
        const std::string path = install(AllPackage(kKeepingTool));
        ASSERT_NE(path, "");
        const std::string checked = ReadFile(path);
        swapAfterTheCheck(kKeepingTool);
        std::vector<std::string> args = {"-local", dir};
        args.insert(args.end(), words.begin(), words.end());
        RunResult r = run(args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(board.read("/.board/tool-pkg") == checked) << "the tool read another package";
        EXPECT_EQ(board.read("/.board/tool-dir"), "700\n");
        EXPECT_NE(r.out.find(" update -local " + privateDir() + " all "), std::string::npos) << r.out;
        EXPECT_FALSE(board.exists("/tmp/updatepkg")); // gone once the tool ended
        EXPECT_FALSE(board.exists("/tmp/lnAll.bin"));
    }
}

// Whatever stands at the private directory's name and is not a private
// directory of this user's own is refused and left as it is, before
// anything is written; one of its own that a killed run left is replaced.
TEST_F(OwnCopy, PlantedPrivateDirectoryIsRefusedAndAStaleOwnOneReplaced)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to plant a directory of another user";
    }
    const std::string priv = board.path("/tmp/updatepkg");
    const std::string elsewhere = board.path("/elsewhere");
    struct {
        const char *name;
        std::string plant; // shell commands
        bool bRefused;
    } cases[] = {
        {"link to a directory", "mkdir -m 700 '" + elsewhere + "' && ln -s '" + elsewhere + "' '" + priv + "'", true},
        {"directory of mode 0755", "mkdir -m 755 '" + priv + "'", true},
        {"directory of another user", "mkdir -m 700 '" + priv + "' && chown 65534 '" + priv + "'", true},
        {"file", "echo x > '" + priv + "'", true},
        {"stale own directory",
         "mkdir -m 700 '" + priv + "' && echo old > '" + priv + "/Program.bin' && echo x > '" + priv + "/left'", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(RunShell("rm -rf '" + priv + "' '" + elsewhere + "'").status, 0);
        ASSERT_NE(install(AllPackage()), "");
        board.storeFlash("/dev/mtd4", 0, "old kernel");
        ASSERT_EQ(RunShell(c.plant).status, 0);
        struct stat before = {};
        ASSERT_EQ(lstat(priv.c_str(), &before), 0);
        RunResult r = run({"-local", dir, "all"});
        if (c.bRefused) {
            EXPECT_EQ(r.status, 255) << r.out;
            EXPECT_NE(r.out.find("cannot be made as this tool's private directory"), std::string::npos) << r.out;
            EXPECT_EQ(board.flash("/dev/mtd4", 0, 10), "old kernel");
            struct stat after = {};
            ASSERT_EQ(lstat(priv.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_FALSE(board.exists("/elsewhere/Program.bin"));
        } else {
            EXPECT_EQ(r.status, 0) << r.out;
            expectAllImages();
            EXPECT_NE(log().find("removed " + priv + " left by an earlier run"), std::string::npos);
            EXPECT_FALSE(board.exists("/tmp/updatepkg"));
        }
    }
    ASSERT_EQ(RunShell("rm -rf '" + priv + "'").status, 0);
}

// A package this run fetched into /tmp (RAM on the recorder) moves into the
// private directory by its name: /tmp never holds it twice. (TFTP takes a
// bare address, so port 69.)
TEST_F(OwnCopy, FetchedPackageIsMovedNotCopied)
{
    TempDir www;
    PeerProcess server;
    std::string why = serveAllByTftp(www.path(), server);
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    // What /tmp holds after the check, before the writes.
    WriteFile(board.path("/bin/killall"), "#!/bin/sh\n[ \"$1\" = daemon ] || exit 0\n"
                                          "cd \"$UPDATE_SANDBOX/tmp\" || exit 1\n"
                                          "{ [ -e Program.bin ] && echo fetched-left; [ -f updatepkg/Program.bin ] && "
                                          "echo own-copy; } > \"$UPDATE_SANDBOX/.board/tmp-files\"\n"
                                          "stat -c %h \"$UPDATE_SANDBOX/tmp/updatepkg/Program.bin\" >> "
                                          "\"$UPDATE_SANDBOX/.board/tmp-files\"\n");
    ASSERT_EQ(chmod(board.path("/bin/killall").c_str(), 0755), 0);
    const std::map<std::string, std::string> slowerClock = {{"UPDATE_SLEEP_SCALE", "0.02"}};
    RunResult r = board.run({"-tftp", "127.0.0.1", "all", "-path", "/fw", "-loop", "-wait"}, slowerClock);
    ASSERT_EQ(r.status, 0) << r.out;
    expectAllImages();
    EXPECT_EQ(board.read("/.board/tmp-files"), "own-copy\n1\n");
    EXPECT_FALSE(board.exists("/tmp/Program.bin"));
    EXPECT_FALSE(board.exists("/tmp/updatepkg"));
}

} // namespace
