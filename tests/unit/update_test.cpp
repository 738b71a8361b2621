// Whole update runs of the real sandbox binary on a fresh sandbox board:
// packages built with the package tool, installed from a local directory (and
// by HTTP from nginx), checked against the emulated flash, the progress file,
// the trace log, the stand-ins' calls and the recorded reboot.
#include "support/emulation.h"
#include "support/package.h"
#include "support/peers.h"
#include "support/sandbox.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace
{

struct DEV_IMAGE_S {
    const char *dev;
    int slot;
};

// An update tool that records the words it was started with.
constexpr const char kArgsTool[] = "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done "
                                   "> \"$UPDATE_SANDBOX/.board/tool-args\"\n";

// Where profile 7 writes each slot of an "all" package.
constexpr DEV_IMAGE_S kAllImages[] = {
    {"/dev/mtd4", 3}, {"/dev/mtd5", 4}, {"/dev/mtd6", 5}, {"/dev/mtd10", 12}, {"/dev/mtd11", 13},
};

class UpdateRun : public testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(board.ok());
        dir = board.root() + "/pkg";
    }

    std::string install(const TEST_PACKAGE_S &p)
    {
        pkg = p;
        return BuildTestPackage(dir, p);
    }

    // Records the progress file's content each time a partition is written.
    void hookRates() const
    {
        std::string nw = board.path("/usr/sbin/nandwrite");
        ASSERT_EQ(RunShell("mv '" + nw + "' '" + nw + ".orig'").status, 0);
        WriteFile(nw, "#!/bin/sh\n"
                      "printf '%s\\n' \"$(cat \"$UPDATE_SANDBOX/tmp/update_rate.log\" 2>/dev/null)\" "
                      ">> \"$UPDATE_SANDBOX/.board/rates\"\n"
                      ". \"$0.orig\"\n");
        ASSERT_EQ(RunShell("chmod +x '" + nw + "'").status, 0);
    }
    std::vector<std::string> rates() const
    {
        std::vector<std::string> out;
        std::string text = board.read("/.board/rates");
        std::size_t start = 0;
        for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
            out.push_back(text.substr(start, nl - start));
            start = nl + 1;
        }
        return out;
    }

    void expectImage(const char *dev, const std::string &bytes) const
    {
        EXPECT_TRUE(board.flash(dev, 0, bytes.size()) == bytes) << dev << " does not hold the image";
        EXPECT_EQ(board.flash(dev, bytes.size(), 64), std::string(64, '\xff')) << dev << " past the image";
    }
    void expectErased(const char *dev) const
    {
        EXPECT_EQ(board.flash(dev, 0, 4096), std::string(4096, '\xff')) << dev << " was written";
    }
    void expectAllImages() const
    {
        for (const DEV_IMAGE_S &d : kAllImages) {
            expectImage(d.dev, pkg.slots.at(d.slot));
        }
    }
    // Partition writes publish nothing while they run: a clock of 1/100 keeps
    // the watch limit (600 passes, 6 s) above a slow (sanitizer) write.
    RunResult run(const std::vector<std::string> &args, const std::string &stdinText = "") const
    {
        return board.run(args, {{"UPDATE_SLEEP_SCALE", "0.01"}}, stdinText);
    }
    // The test clock of the test support (1/1000: the watch limit is 0.6 s).
    RunResult runFastClock(const std::vector<std::string> &args) const { return board.run(args); }

    std::size_t reboots() const { return CallsStartingWith(board, "kill -TERM 1").size(); }
    std::string log() const { return board.read("/var/log/update.log"); }

    SandboxBoard board;
    std::string dir;
    TEST_PACKAGE_S pkg;
};

// ---- "all" -----------------------------------------------------------------

TEST_F(UpdateRun, AllWithWaitWritesEveryImageAndDoesNotReboot)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    ASSERT_NE(install(AllPackage()), "");
    hookRates();
    RunResult r = run({"-local", dir, "all", "-wait"});
    ASSERT_EQ(r.status, 0) << r.out;
    expectAllImages();
    expectErased("/dev/mtd1");
    expectErased("/dev/mtd3");
    expectErased("/dev/mtd9");
    EXPECT_EQ(rates(), (std::vector<std::string>{"", "60", "70", "85", "90"}));
    EXPECT_EQ(board.read("/tmp/update_rate.log"), "100");
    EXPECT_EQ(reboots(), 0U);
    EXPECT_EQ(board.read("/proc/rmc/test"), "");
    EXPECT_EQ(CallsStartingWith(board, "killall daemon core").size(), 1U);
    // The run may hand over (no -loop): success lines are the launched tool's.
    EXPECT_EQ(r.out.find("success!"), std::string::npos);
    std::string l = log();
    EXPECT_NE(l.find("]Start update process: update -local " + dir + " all -wait \n"), std::string::npos);
    EXPECT_NE(l.find("]TransType:3, UpdateType:227, ForceFlag:0, remote:, user:admin, password:******\n"),
              std::string::npos);
    EXPECT_NE(l.find("]done!"), std::string::npos);
    EXPECT_TRUE(board.read("/var/runtime/log/update_record.log")
                    .starts_with("Previous Verion: KPLQW714T268M55-R1.2.3\nUpgraded Verion: KPLQW714T268M55-R1.2.4\n"));
    EXPECT_TRUE(EnvCopyValid(board, "/dev/mtd2"));
    EXPECT_TRUE(EnvCopyValid(board, "/dev/mtd7"));
}

TEST_F(UpdateRun, AllWithLoopNeverHandsOverAndReboots)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    ASSERT_NE(install(AllPackage(SandboxToolBytes())), "");
    RunResult r = run({"-local", dir, "all", "-loop"});
    ASSERT_EQ(r.status, 0) << r.out;
    expectAllImages();
    EXPECT_EQ(log().find("Launch update cmd"), std::string::npos);
    EXPECT_NE(r.out.find("update all success!Update success. System reboot now..."), std::string::npos);
    EXPECT_EQ(reboots(), 3U);
    EXPECT_EQ(board.read("/proc/rmc/test"), "r");
}

TEST_F(UpdateRun, AllWithAnUpdateToolHandsOverOnce)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    ASSERT_NE(install(AllPackage(SandboxToolBytes())), "");
    RunResult r = run({"-local", dir, "all"});
    ASSERT_EQ(r.status, 0) << r.out;
    expectAllImages();
    const std::string root = board.root();
    const std::string cmd =
        "chmod +x " + root + "/tmp/busybox; " + root + "/tmp/busybox update -local " + root + "/tmp all  -w -loop";
    std::string l = log();
    EXPECT_EQ(CountOf(l, "]Launch update cmd ("), 1U);
    EXPECT_NE(l.find("]Launch update cmd (" + cmd + ")\n"), std::string::npos) << l;
    EXPECT_NE(r.out.find("after encode, szUpdatePara: all  -w\n"), std::string::npos);
    // The launched tool (with -loop, -w) prints the success line; this copy reboots.
    EXPECT_EQ(CountOf(r.out, "update all success!"), 1U);
    EXPECT_EQ(reboots(), 3U);
    EXPECT_NE(l.find("]Start update process: update -local " + root + "/tmp all -w -loop \n"), std::string::npos);
    EXPECT_FALSE(board.exists("/tmp/lnAll.bin"));
    EXPECT_TRUE(board.exists("/pkg/Program.bin"));
}

TEST_F(UpdateRun, ForcedHandOverStillChecksTheCrc)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    TEST_PACKAGE_S p = AllPackage(SandboxToolBytes());
    p.extra = {"--bad-crc"};
    ASSERT_NE(install(p), "");
    RunResult r = run({"-local", dir, "all", "-f"});
    EXPECT_EQ(r.status, 252) << r.out;
    EXPECT_NE(r.out.find("update check crc failed."), std::string::npos);
    EXPECT_FALSE(board.exists("/tmp/busybox"));
    EXPECT_TRUE(CallsStartingWith(board, "/usr/sbin/nandwrite").empty());
    EXPECT_FALSE(board.exists("/tmp/update_rate.log"));
    EXPECT_EQ(reboots(), 3U);
}

TEST_F(UpdateRun, DamagedPayloadStopsBeforeAnythingIsWrittenEvenWithWait)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    TEST_PACKAGE_S p = AllPackage();
    p.extra = {"--bad-crc"};
    ASSERT_NE(install(p), "");
    RunResult r = run({"-local", dir, "all", "-wait"});
    EXPECT_EQ(r.status, 252) << r.out;
    EXPECT_NE(r.out.find("update check crc failed."), std::string::npos);
    EXPECT_NE(r.out.find("Update failed. System reboot soon..."), std::string::npos);
    EXPECT_TRUE(CallsStartingWith(board, "/usr/sbin/nandwrite").empty());
    for (const DEV_IMAGE_S &d : kAllImages) {
        expectErased(d.dev);
    }
    EXPECT_FALSE(board.exists("/tmp/update_rate.log"));
    EXPECT_EQ(reboots(), 3U);
}

TEST_F(UpdateRun, ForcedRunWritesADamagedPackageWithoutCheckingIt)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    TEST_PACKAGE_S p = AllPackage();
    p.extra = {"--bad-crc"};
    ASSERT_NE(install(p), "");
    RunResult r = run({"-local", dir, "all", "-f", "-loop", "-wait"});
    EXPECT_EQ(r.status, 0) << r.out;
    expectAllImages();
    EXPECT_EQ(log().find("Read head crc:"), std::string::npos);
}

// ---- packages that cannot be written whole ------------------------------------

// Rewrites one field of a slot's table entry (the table lies outside the CRC).
void PatchEntry(const std::string &path, int slot, std::size_t field, std::uint32_t value)
{
    std::string bytes = ReadFile(path);
    std::size_t at = 2052 + 144 * static_cast<std::size_t>(slot) + field;
    ASSERT_LE(at + 4, bytes.size());
    for (int i = 0; i < 4; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
    WriteFile(path, bytes);
}
constexpr std::size_t kLengthField = 128;
constexpr std::size_t kOffsetField = 132;

TEST_F(UpdateRun, ImagesThatCannotBeWrittenWholeStopTheRunBeforeAnyErase)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    struct Case {
        const char *name;
        std::size_t field;   // table field patched, or 0
        bool bFromSize;      // value counts on from the package's size
        long long value;     // the field's value
        std::size_t kernel;  // kernel image size
        const char *message; // the check's message
    } const cases[] = {
        {"offset past the end", kOffsetField, true, 4096, 300000, "lies outside the package"},
        {"offset of 2^31", kOffsetField, false, 0x80000000LL, 300000, "lies outside the package"},
        {"length past the end", kLengthField, true, 0, 300000, "lies outside the package"},
        {"9 MB kernel, 8 MiB partition", 0, false, 0, 9000000, "does not fit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        board.clearCalls();
        board.remove("/tmp/update_rate.log");
        TEST_PACKAGE_S p = AllPackage();
        p.slots[3] = TestImage(c.kernel, 3);
        const std::string path = install(p);
        ASSERT_NE(path, "");
        if (c.field != 0) {
            long long v = c.bFromSize ? static_cast<long long>(ReadFile(path).size()) + c.value : c.value;
            PatchEntry(path, 3, c.field, static_cast<std::uint32_t>(v));
        }
        for (const DEV_IMAGE_S &d : kAllImages) {
            board.storeFlash(d.dev, 0, "old image");
        }
        RunResult r = run({"-local", dir, "all", "-loop", "-wait"});
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("nothing erased"), std::string::npos) << r.out;
        EXPECT_TRUE(CallsStartingWith(board, "/tmp/busybox flash_eraseall").empty());
        EXPECT_TRUE(CallsStartingWith(board, "/usr/sbin/nandwrite").empty());
        for (const DEV_IMAGE_S &d : kAllImages) {
            EXPECT_EQ(board.flash(d.dev, 0, 9), "old image") << d.dev;
        }
        EXPECT_EQ(board.read("/tmp/update_rate.log"), "101");
        EXPECT_EQ(r.out.find("done!"), std::string::npos);
        EXPECT_EQ(reboots(), 3U);
    }
}

// The environment is rewritten for the new boot loader only once that boot
// loader is known to be writable.
TEST_F(UpdateRun, BootLoaderOutsideThePackageLeavesTheEnvironmentAsItIs)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    TEST_PACKAGE_S p;
    p.slots[0] = TestImage(200000, 20);
    const std::string path = install(p);
    ASSERT_NE(path, "");
    PatchEntry(path, 0, kOffsetField, static_cast<std::uint32_t>(ReadFile(path).size()));
    const std::string env = board.flash("/dev/mtd2", 0, 0x80000);
    const std::string backenv = board.flash("/dev/mtd7", 0, 0x80000);
    RunResult r = run({"-local", dir, "u-boot", "-loop", "-wait"}, "y\r");
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("lies outside the package"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("success to update envcrc"), std::string::npos) << r.out;
    EXPECT_TRUE(board.flash("/dev/mtd2", 0, 0x80000) == env);
    EXPECT_TRUE(board.flash("/dev/mtd7", 0, 0x80000) == backenv);
    EXPECT_TRUE(CallsStartingWith(board, "/usr/sbin/nandwrite").empty());
    EXPECT_EQ(board.read("/tmp/update_rate.log"), "101");
}

TEST_F(UpdateRun, PackagePathTooLongForTheFlashCommandIsRefusedBeforeTheErase)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    // The package path is one word of the write command: 64 characters or
    // more are refused by the direct command path.
    dir = board.root() + "/" + std::string(60, 'd');
    TEST_PACKAGE_S p;
    p.slots[3] = TestImage(100000, 3);
    ASSERT_NE(install(p), "");
    board.storeFlash("/dev/mtd4", 0, "old kernel");
    RunResult r = run({"-local", dir, "uImage", "-loop", "-wait"});
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("Invalid argument: arg num 8 arg len "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("nothing erased"), std::string::npos) << r.out;
    EXPECT_TRUE(CallsStartingWith(board, "/tmp/busybox flash_eraseall").empty());
    EXPECT_EQ(board.flash("/dev/mtd4", 0, 10), "old kernel");
}

TEST_F(UpdateRun, UpdateToolOutsideThePackageIsNeverRun)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    // The partition sequence's hand-over, and the path of unknown words.
    const std::vector<std::string> runs[] = {{"all"}, {"all", "-newword"}};
    for (const std::vector<std::string> &words : runs) {
        SCOPED_TRACE(words.back());
        board.remove("/tmp/update_rate.log");
        const std::string path = install(AllPackage(kArgsTool));
        ASSERT_NE(path, "");
        PatchEntry(path, 8, kOffsetField, static_cast<std::uint32_t>(ReadFile(path).size() + 100));
        std::vector<std::string> args = {"-local", dir};
        args.insert(args.end(), words.begin(), words.end());
        RunResult r = run(args);
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find("lies outside the package"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Launch update cmd"), std::string::npos) << r.out;
        EXPECT_FALSE(board.exists("/.board/tool-args"));
        EXPECT_FALSE(board.exists("/tmp/busybox"));
        EXPECT_EQ(board.read("/tmp/update_rate.log"), "101");
        EXPECT_EQ(r.out.find("done!"), std::string::npos);
        EXPECT_FALSE(board.exists("/var/runtime/log/update_record.log"));
    }
}

// ---- a failed run never exits 0 -----------------------------------------------

TEST_F(UpdateRun, FailingBootLogoToolEndsTheRunWithItsExitCode)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    TEST_PACKAGE_S p;
    p.slots[3] = TestImage(100000, 3);
    p.slots[7] = TestImage(3000, 7);
    p.slots[10] = TestImage(5000, 10);
    ASSERT_NE(install(p), "");
    // The logo tool exits with 3: the shell's raw wait status is 768.
    board.write("/.board/fail-flash_tool", "1 3\n");
    RunResult r = run({"-local", dir, "uImage", "-loop", "-wait"});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("update uImage.bin failed! ulRet=3\n"), std::string::npos) << r.out;
    EXPECT_NE(log().find("]UPDATE_LoadLogoFile bootlogo_non.gz failed."), std::string::npos);
    EXPECT_EQ(board.read("/tmp/update_rate.log"), "101");
    EXPECT_EQ(r.out.find("success!"), std::string::npos);
    EXPECT_TRUE(CallsStartingWith(board, "/usr/sbin/nandwrite").empty());
    EXPECT_EQ(reboots(), 3U);
}

// Writes whose result does not stop the sequence (web archive, config): the
// sequence goes on, but the run ends failed.
TEST_F(UpdateRun, FailedWritesThatTheSequencePassesOverStillFailTheRun)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    struct Case {
        const char *name;
        const char *tool;    // board tool that fails for the device
        const char *pattern; // its arguments when it fails (a pattern of sh's case)
        std::vector<std::string> words;
        int status;        // the failed write's status, as the run's
        const char *label; // the step it failed in
    } const cases[] = {
        {"web archive write", "/usr/sbin/nandwrite", "*'/dev/mtd6 '*", {"all"}, 255, "All.bin"},
        {"config erase", "/tmp/busybox", "'flash_eraseall '*/dev/mtd3", {"all", "config"}, 1, "Config.bin"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SandboxBoard fresh;
        ASSERT_TRUE(fresh.ok());
        const std::string real = std::string(c.tool) == "/tmp/busybox" ? "exec \"$UPDATE_SANDBOX/.board/update\""
                                                                        : ". \"$0.orig\"";
        if (fresh.exists(c.tool)) {
            ASSERT_EQ(RunShell("mv '" + fresh.path(c.tool) + "' '" + fresh.path(c.tool) + ".orig'").status, 0);
        }
        fresh.write(c.tool, std::string("#!/bin/sh\ncase \"$*\" in ") + c.pattern + ") exit 1 ;; esac\n" + real +
                                " \"$@\"\n");
        ASSERT_EQ(RunShell("chmod +x '" + fresh.path(c.tool) + "'").status, 0);
        pkg = AllPackage();
        const std::string pkgDir = fresh.root() + "/pkg";
        ASSERT_NE(BuildTestPackage(pkgDir, pkg), "");
        std::vector<std::string> args = {"-local", pkgDir};
        args.insert(args.end(), c.words.begin(), c.words.end());
        args.insert(args.end(), {"-loop", "-wait"});
        RunResult r = fresh.run(args, {{"UPDATE_SLEEP_SCALE", "0.01"}});
        EXPECT_EQ(r.status, c.status) << r.out;
        // Everything after the failed part was still written.
        for (const DEV_IMAGE_S &d : kAllImages) {
            if (std::string(d.dev) != "/dev/mtd6") {
                EXPECT_EQ(fresh.flash(d.dev, 0, 64), pkg.slots.at(d.slot).substr(0, 64)) << d.dev;
            }
        }
        EXPECT_NE(r.out.find(std::string("update ") + c.label + " failed! ulRet=" +
                             std::to_string(static_cast<signed char>(c.status)) + "\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("success!"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("done!"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Update failed. System reboot soon..."), std::string::npos);
        EXPECT_EQ(fresh.read("/tmp/update_rate.log"), "101");
        EXPECT_FALSE(fresh.exists("/var/runtime/log/update_record.log"));
    }
}

// The config part is a reset: it runs whether or not the package carries an
// image in the config slot.
TEST_F(UpdateRun, ConfigResetRunsWithoutAConfigImage)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    TEST_PACKAGE_S p;
    p.slots[3] = TestImage(1000, 3);
    ASSERT_NE(install(p), "");
    board.storeFlash("/dev/mtd3", 0, "old configuration");
    RunResult r = run({"-local", dir, "config", "-loop", "-wait"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(CallsStartingWith(board, "mount -o remount,ro -t yaffs2 /dev/mtdblock3 /var/runtime").size(), 1U);
    EXPECT_NE(r.out.find(board.path("/tmp/busybox") + " flash_eraseall " + board.path("/dev/mtd3")), std::string::npos);
    expectErased("/dev/mtd3");
    EXPECT_NE(r.out.find("update config success!\n"), std::string::npos) << r.out;
}

// ---- clean-up -------------------------------------------------------------------

// A board tftp that writes what it is asked to fetch with the given shell
// body ($f: the local file) and fails.
void FakeTftp(const SandboxBoard &board, const std::string &body)
{
    std::string tftp = board.path("/bin/tftp");
    RunShell("rm -f '" + tftp + "'");
    WriteFile(tftp, "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = -l ] && f=$2; shift; done\n" + body + "\nexit 1\n");
    RunShell("chmod +x '" + tftp + "'");
}

TEST_F(UpdateRun, FetchThatFillsTmpLeavesTheFailureMarkAndNoPartialPackage)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    std::string why = MountSmallTmpfs(board, "/tmp", "48m");
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    FakeTftp(board, "cat /dev/zero > \"$f\" 2>/dev/null");
    RunResult r = run({"-tftp", "127.0.0.1", "all", "-loop"});
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("load bin file failed! please try again!"), std::string::npos) << r.out;
    EXPECT_EQ(board.read("/tmp/update_rate.log"), "101");
    EXPECT_FALSE(board.exists("/tmp/Program.bin"));
    UnmountSmallTmpfs(board, "/tmp");
}

TEST_F(UpdateRun, TheOnlyRunRemovesWhatAKilledRunLeftInTmp)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    ASSERT_NE(install(AllPackage()), "");
    const char *const links[] = {"/tmp/lnAll.bin", "/tmp/lnuImage.bin"};
    // A launched copy (-loop) runs while its parent holds the link: it
    // leaves the links alone.
    for (const char *l : links) {
        board.write(l, "package of a killed run");
    }
    RunResult r = run({"-local", dir, "all", "-loop", "-wait"});
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char *l : links) {
        EXPECT_TRUE(board.exists(l)) << l;
    }
    // A run that may hand over makes such links itself: it removes them first.
    r = run({"-local", dir, "all", "-wait"});
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char *l : links) {
        EXPECT_FALSE(board.exists(l)) << l;
    }
    EXPECT_NE(log().find("]removed " + board.path("/tmp/lnAll.bin") + " left by an earlier run\n"),
              std::string::npos);
    // A run that fetches the package does not start from a partial one.
    board.write("/tmp/Program.bin", "partial package");
    FakeTftp(board, "[ -e \"$f\" ] && echo present >> \"$UPDATE_SANDBOX/.board/seen\"");
    r = run({"-tftp", "127.0.0.1", "all", "-loop"});
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_FALSE(board.exists("/.board/seen"));
    EXPECT_FALSE(board.exists("/tmp/Program.bin"));
}

// ---- single parts ------------------------------------------------------------

TEST_F(UpdateRun, UImageAndConfigAreTwoStepsWithTwoCrcChecks)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    TEST_PACKAGE_S p;
    p.slots[2] = TestImage(200000, 2);
    p.slots[3] = TestImage(300000, 3);
    p.slots[12] = TestImage(40000, 12);
    ASSERT_NE(install(p), "");
    hookRates();
    board.storeFlash("/dev/mtd3", 0, "old configuration");
    RunResult r = run({"-local", dir, "uImage", "config", "-loop", "-wait"});
    ASSERT_EQ(r.status, 0) << r.out;
    expectErased("/dev/mtd3"); // NAND config: erased, rebuilt by the system at boot
    expectImage("/dev/mtd4", p.slots[3]);
    expectImage("/dev/mtd10", p.slots[12]);
    expectErased("/dev/mtd5");
    EXPECT_EQ(CountOf(log(), "]Read head crc:"), 2U);
    EXPECT_EQ(CallsStartingWith(board, "mount -o remount,ro -t yaffs2 /dev/mtdblock3 /var/runtime").size(), 1U);
    EXPECT_NE(r.out.find("remount config mtd as read-onlyloading config...."), std::string::npos);
    EXPECT_NE(r.out.find("update uImage success!\nupdate config success!\n"), std::string::npos);
    // Kernel first (nothing published yet), then its slave kernel after 60..85.
    EXPECT_EQ(rates(), (std::vector<std::string>{"", "85"}));
    EXPECT_EQ(reboots(), 0U);
}

TEST_F(UpdateRun, UbootStepSkipsTheCustomisationAndBringsTheSlaveBootLoader)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    TEST_PACKAGE_S p;
    p.slots[0] = TestImage(200000, 20);
    p.slots[3] = TestImage(100000, 3);
    p.slots[7] = TestImage(3000, 7);
    p.slots[10] = TestImage(5000, 10);
    p.slots[11] = TestImage(30000, 11);
    ASSERT_NE(install(p), "");
    RunResult r = run({"-local", dir, "u-boot", "-loop", "-wait"}, "y\r");
    ASSERT_EQ(r.status, 0) << r.out;
    expectImage("/dev/mtd1", p.slots[0]);
    expectImage("/dev/mtd9", p.slots[11]);
    expectErased("/dev/mtd4");
    EXPECT_TRUE(CallsStartingWith(board, "flash_tool").empty());
    EXPECT_TRUE(EnvCopyValid(board, "/dev/mtd2"));
    EXPECT_TRUE(EnvCopyValid(board, "/dev/mtd7"));
    EXPECT_NE(r.out.find("update uboot success!\n"), std::string::npos);

    // A kernel step of the same package writes the boot logo before the kernel.
    board.clearCalls();
    r = run({"-local", dir, "uImage", "-loop", "-wait"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> calls = board.calls();
    auto logo = std::find(calls.begin(), calls.end(), "flash_tool w /tmp/bootlogo_non.gz");
    auto kernel = std::find_if(calls.begin(), calls.end(), [](const std::string &c) {
        return c.find("nandwrite -p /dev/mtd4") != std::string::npos;
    });
    ASSERT_NE(logo, calls.end());
    ASSERT_NE(kernel, calls.end());
    EXPECT_LT(logo - calls.begin(), kernel - calls.begin());
    expectImage("/dev/mtd4", p.slots[3]);
}

TEST_F(UpdateRun, SlaveKernelAloneWritesOnlyTheSlaveKernel)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    TEST_PACKAGE_S p = AllPackage();
    ASSERT_NE(install(p), "");
    hookRates();
    RunResult r = run({"-local", dir, "slavekernel", "-loop", "-wait"});
    ASSERT_EQ(r.status, 0) << r.out;
    expectImage("/dev/mtd10", p.slots[12]);
    expectErased("/dev/mtd4");
    expectErased("/dev/mtd11");
    EXPECT_EQ(rates(), (std::vector<std::string>{"85"}));
    EXPECT_NE(r.out.find("update slave_kernel success!\n"), std::string::npos);
}

TEST_F(UpdateRun, EmptySlotsLeaveTheirPartitionsAlone)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    // A package without slave images (and without a web archive) must not
    // erase those partitions just to write nothing into them.
    TEST_PACKAGE_S p;
    p.slots[3] = TestImage(100000, 3);
    p.slots[4] = TestImage(200000, 4);
    ASSERT_NE(install(p), "");
    const std::string old = "slave firmware already there";
    for (const char *dev : {"/dev/mtd6", "/dev/mtd10", "/dev/mtd11"}) {
        board.storeFlash(dev, 0, old);
    }
    RunResult r = run({"-local", dir, "all", "-loop", "-wait"});
    ASSERT_EQ(r.status, 0) << r.out;
    expectImage("/dev/mtd4", p.slots[3]);
    expectImage("/dev/mtd5", p.slots[4]);
    for (const char *dev : {"/dev/mtd6", "/dev/mtd10", "/dev/mtd11"}) {
        EXPECT_EQ(board.flash(dev, 0, old.size()), old) << dev;
    }
    EXPECT_EQ(CallsStartingWith(board, "/usr/sbin/nandwrite").size(), 2U);
}

TEST_F(UpdateRun, RunThatMayHandOverNeverAsksAboutTheBootLoader)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    TEST_PACKAGE_S p;
    p.slots[0] = TestImage(1000, 20);
    ASSERT_NE(install(p), "");
    RunResult r = run({"-local", dir, "u-boot", "-check"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("please confirm"), std::string::npos);
}

// ---- check-only ----------------------------------------------------------------

TEST_F(UpdateRun, CheckOnlyRunsNeverWriteNorReboot)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    struct {
        bool bBad;
        int iStatus;
    } cases[] = {{false, 0}, {true, 252}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bBad ? "bad CRC" : "good CRC");
        board.clearCalls();
        TEST_PACKAGE_S p = AllPackage();
        if (c.bBad) {
            p.extra = {"--bad-crc"};
        }
        ASSERT_NE(install(p), "");
        RunResult r = run({"-local", dir, "all", "-check"});
        EXPECT_EQ(r.status, c.iStatus) << r.out;
        EXPECT_TRUE(CallsStartingWith(board, "/usr/sbin/nandwrite").empty());
        EXPECT_TRUE(CallsStartingWith(board, "killall daemon core").empty());
        EXPECT_EQ(reboots(), 0U);
        if (c.bBad) {
            EXPECT_NE(r.out.find("load or update failed!err:-4\n"), std::string::npos);
            EXPECT_FALSE(board.exists("/tmp/update_rate.log"));
        }
    }
    expectErased("/dev/mtd4");
}

// ---- run control -------------------------------------------------------------

TEST_F(UpdateRun, SecondInstanceIsRefusedWithoutTouchingTheLog)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    ASSERT_NE(install(AllPackage()), "");
    // Another "update" of this board, as pidof sees it.
    pid_t pid = fork();
    if (pid == 0) {
        setenv("UPDATE_SANDBOX", board.root().c_str(), 1);
        execl("/bin/bash", "bash", "-c", "exec -a update /bin/sleep 30", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
    WaitUntil([&] { return ReadFile(cmdline).starts_with("update"); }, std::chrono::seconds(5));
    RunResult r = run({"-local", dir, "all"});
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Update is running, please wait.");
    EXPECT_FALSE(board.exists("/var/log/update.log"));
    EXPECT_EQ(reboots(), 0U);
    expectErased("/dev/mtd4");
}

TEST_F(UpdateRun, UnansweredQuestionEndsWithMinus5AndAReboot)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    TEST_PACKAGE_S p;
    p.slots[0] = TestImage(1000, 20);
    ASSERT_NE(install(p), "");
    RunResult r = RunOnTerminal(board, {"-local", dir, "u-boot", "-loop"}, nullptr, "0.001");
    EXPECT_EQ(r.status, 251) << r.out;
    EXPECT_NE(r.out.find("Update failed. System reboot soon..."), std::string::npos);
    EXPECT_EQ(reboots(), 3U);
    expectErased("/dev/mtd1");
}

// The launched tool publishes only to the progress file: each new highest
// percentage there keeps the watch alive, and a tool that publishes nothing
// new for the limit is given up on like a worker.
TEST_F(UpdateRun, HandOverIsWatchedThroughTheProgressFile)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    struct {
        const char *name;
        const char *tool;
        int status;
        std::size_t reboots;
    } cases[] = {
        // A clock of 1/200 makes 600 watch passes about 3 s (more on a slow
        // build); the publishing tool takes 4 s. The silent one outlasts the
        // first copy's end phase (slow under ThreadSanitizer, whose forks copy
        // its shadow mappings), so the give-up alone decides the run.
        {"publishing",
         "#!/bin/sh\nfor p in 20 30 40 50 60 70 80 90; do /bin/sleep 0.5; "
         "printf $p > \"$UPDATE_SANDBOX/tmp/update_rate.log\"; done\n",
         0, 0},
        {"silent", "#!/bin/sh\n/bin/sleep 20\n", 251, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        board.clearCalls();
        ASSERT_NE(install(AllPackage(c.tool)), "");
        RunResult r = board.run({"-local", dir, "all", "-wait"}, {{"UPDATE_SLEEP_SCALE", "0.005"}});
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(reboots(), c.reboots);
        // A run given up on is marked failed, so that its worker, alive
        // until the reboot, cannot publish 100 over it.
        EXPECT_EQ(board.read("/tmp/update_rate.log"), c.status == 0 ? "100" : "101") << r.out;
    }
}

// A TFTP fetch publishes no percentage: a package file that keeps growing is
// progress for the watch, one that stops growing is given up on at the limit.
TEST_F(UpdateRun, GrowingTftpFetchIsProgressAStalledOneIsNot)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    ASSERT_NE(install(AllPackage()), "");
    // Stand-in for BusyBox tftp: brings the package in ten pieces 0.5 s apart
    // (5 s in all; at a clock of 1/200 the watch limit is about 3 s), or
    // stops after the first piece.
    const std::string fetch = "#!/bin/sh\n"
                              "while [ $# -gt 0 ]; do [ \"$1\" = -l ] && out=\"$2\"; shift; done\n"
                              "src=\"$UPDATE_SANDBOX/pkg/Program.bin\"\n"
                              "piece=$(( ($(wc -c < \"$src\") + 9) / 10 ))\n"
                              ": > \"$out\"\n"
                              "i=0\n"
                              "while [ $i -lt 10 ]; do\n"
                              "  dd if=\"$src\" bs=$piece skip=$i count=1 2>/dev/null >> \"$out\"\n"
                              "  [ -n \"$STALL\" ] && { /bin/sleep 20; exit 1; }\n"
                              "  /bin/sleep 0.5; i=$((i + 1))\n"
                              "done\n";
    struct {
        const char *name;
        const char *stall;
        int status;
    } cases[] = {{"growing", "", 0}, {"stalled", "1", 251}};
    board.remove("/bin/tftp");
    WriteFile(board.path("/bin/tftp"), fetch);
    ASSERT_EQ(RunShell("chmod +x '" + board.path("/bin/tftp") + "'").status, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Check-only: the fetch is all the run spends its time on.
        RunResult r = board.run({"-tftp", "127.0.0.1", "all", "-c", "-loop"},
                                {{"STALL", c.stall}, {"UPDATE_SLEEP_SCALE", "0.005"}});
        EXPECT_EQ(r.status, c.status) << r.out;
    }
}

TEST_F(UpdateRun, FailingHandOverReportsTheToolsStatusAndReboots)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    ASSERT_NE(install(AllPackage("#!/bin/sh\nexit 7\n")), "");
    RunResult r = run({"-local", dir, "all", "-wait"});
    EXPECT_EQ(r.status, 7) << r.out;
    EXPECT_NE(r.out.find(") failed\n"), std::string::npos);
    EXPECT_NE(r.out.find("update All.bin failed! ulRet=7\n"), std::string::npos);
    EXPECT_EQ(reboots(), 3U);
    EXPECT_FALSE(board.exists("/tmp/lnAll.bin"));
}

// ---- the hand-over path for words this copy does not know ----------------------


TEST_F(UpdateRun, UnknownWordsHandTheRunToThePackagesTool)
{
    ASSERT_NE(install(AllPackage(kArgsTool)), "");
    RunResult r = run({"-local", dir, "all", "-newword"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(board.read("/.board/tool-args"), "[update][-local][" + dir + "/][all][-newword][-loop]");
    EXPECT_NE(r.out.find("all -newword  -loop)\n"), std::string::npos);
    EXPECT_TRUE(CallsStartingWith(board, "/usr/sbin/nandwrite").empty());
    EXPECT_EQ(reboots(), 0U); // the launched tool runs its own end phase
}

TEST_F(UpdateRun, UnknownWordsReachTheToolAsOneLiteralWordEach)
{
    ASSERT_NE(install(AllPackage(kArgsTool)), "");
    const std::string evil = "x;touch${IFS}" + board.root() + "/pwned";
    RunResult r = run({"-local", dir, "uImage", evil, "it's"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(board.read("/.board/tool-args"), "[update][-local][" + dir + "/][uImage][" + evil + "][it's][-loop]");
    EXPECT_FALSE(board.exists("/pwned"));
}

// The package directory reaches the launched tool as one word, whatever it
// holds; ordinary words stay as they are.
TEST_F(UpdateRun, PackageDirectoryReachesTheToolAsOneWord)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    const std::string root = board.root();
    struct {
        std::string dir;
        const char *word;
        std::string args;
    } cases[] = {
        {root + "/sp ace", "-newword", "[update][-local][" + root + "/sp ace/][all][-newword][-loop]"},
        {root + "/x -force", "-newword", "[update][-local][" + root + "/x -force/][all][-newword][-loop]"},
        // The partition sequence copies the package to /tmp first.
        {root + "/sp ace", "-wait", "[update][-local][" + root + "/tmp][all][-w][-loop]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dir + " " + c.word);
        board.remove("/.board/tool-args");
        dir = c.dir;
        ASSERT_NE(install(AllPackage(kArgsTool)), "");
        RunResult r = run({"-local", c.dir, "all", c.word});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(board.read("/.board/tool-args"), c.args);
        if (c.word == std::string("-newword")) {
            EXPECT_NE(r.out.find(" update -local '" + c.dir + "/' all -newword  -loop)\n"), std::string::npos) << r.out;
        }
    }
}

// A newer tool must see the request this copy was given: every part word,
// -f, the words this copy does not know and -c.
TEST_F(UpdateRun, HandOverPassesTheWholeRequest)
{
    ASSERT_NE(install(AllPackage(kArgsTool)), "");
    RunResult r = run({"-local", dir, "uImage", "program", "-zz", "-f", "-c"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(board.read("/.board/tool-args"), "[update][-local][" + dir + "/][uImage][program][-f][-zz][-c][-loop]");
}

TEST_F(UpdateRun, HandOverPathRefusesBadPackages)
{
    struct {
        const char *name;
        bool bTool;
        bool bBadCrc;
        int iStatus;
        const char *pszMessage;
    } cases[] = {
        {"damaged package", true, true, 252, "update check crc failed."},
        {"no update tool", false, false, 255, "RelocateUpdate failed."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TEST_PACKAGE_S p = AllPackage(c.bTool ? kArgsTool : "");
        if (c.bBadCrc) {
            p.extra = {"--bad-crc"};
        }
        ASSERT_NE(install(p), "");
        RunResult r = run({"-local", dir, "all", "-newword", "-f"});
        EXPECT_EQ(r.status, c.iStatus) << r.out;
        EXPECT_NE(r.out.find(c.pszMessage), std::string::npos) << r.out;
        EXPECT_FALSE(board.exists("/.board/tool-args"));
        EXPECT_EQ(board.read("/tmp/update_rate.log"), "101");
    }
}

// The head's CRC text keeps its low 32 bits, on 32-bit targets as well: the
// hand-over path must read it as the worker's validity check does.
TEST_F(UpdateRun, HandOverPathKeepsTheLow32BitsOfTheHeadCrc)
{
    ASSERT_NE(install(AllPackage(kArgsTool)), "");
    const std::string path = dir + "/Program.bin";
    std::string bytes = ReadFile(path);
    ASSERT_GT(bytes.size(), 256U);
    std::string head(bytes.c_str(), std::min<std::size_t>(std::strlen(bytes.c_str()), 256));
    std::size_t sep = head.rfind('$');
    ASSERT_NE(sep, std::string::npos);
    unsigned long long crc = std::stoull(head.substr(sep + 1)) + 0x100000000ULL;
    head = head.substr(0, sep + 1) + std::to_string(crc);
    ASSERT_LE(head.size(), 256U);
    bytes.replace(0, 256, head + std::string(256 - head.size(), '\0'));
    WriteFile(path, bytes);

    RunResult r = run({"-local", dir, "all", "-newword"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("update check crc failed."), std::string::npos) << r.out;
    EXPECT_EQ(board.read("/.board/tool-args"), "[update][-local][" + dir + "/][all][-newword][-loop]");
}

TEST_F(UpdateRun, HandOverKeepsCheckOnlyAndRefusesDebug)
{
    ASSERT_NE(install(AllPackage(kArgsTool)), "");
    RunResult check = run({"-local", dir, "all", "-c", "-newword"});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(board.read("/.board/tool-args"), "[update][-local][" + dir + "/][all][-newword][-c][-loop]");
    board.remove("/.board/tool-args");
    RunResult debug = run({"-local", dir, "uImage", "-d", "-newword"});
    EXPECT_EQ(debug.status, 255) << debug.out;
    EXPECT_NE(debug.out.find("debug mode does not hand over"), std::string::npos) << debug.out;
    EXPECT_FALSE(board.exists("/.board/tool-args"));
}

TEST_F(UpdateRun, OverlongHandOverIsRefusedNotCut)
{
    ASSERT_NE(install(AllPackage(kArgsTool)), "");
    std::vector<std::string> args = {"-local", dir, "all"};
    // Enough unknown words to fill the parameter text but not the parser's buffer.
    for (int i = 0; i < 7; ++i) {
        args.push_back(std::string(60, static_cast<char>('a' + i)));
    }
    RunResult r = run(args);
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("too long"), std::string::npos) << r.out;
    EXPECT_FALSE(board.exists("/.board/tool-args"));
    // The extracted tool must not serve later runs' flash applets.
    EXPECT_FALSE(board.exists("/tmp/busybox"));
    EXPECT_EQ(board.read("/tmp/update_rate.log"), "101");
}

// ---- the boot loader question on a real terminal ------------------------------

TEST_F(UpdateRun, OnlyYOrYesConfirmsTheBootLoader)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    TEST_PACKAGE_S p;
    p.slots[0] = TestImage(1000, 20);
    ASSERT_NE(install(p), "");
    struct {
        const char *answer;
        int iStatus;
    } cases[] = {
        {"y\r", 0},
        {"yes\r", 0},
        {"Y\r", 255},
        {"yes please\r", 255},
        {"yx\b\r", 0},
        {"\x1b[Ay\r", 0},
        {"ye\x1b[Bs\r", 0},
        {"n\r", 255},
        {"\x1b"
         "y\r",
         0},
        {"[y\r", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.answer)));
        RunResult r = RunOnTerminal(board, {"-local", dir, "u-boot", "-loop", "-check"}, c.answer);
        EXPECT_EQ(r.status, c.iStatus) << r.out;
        // The terminal adds its own carriage returns before raw mode; the
        // watch loop's line comes from the other thread, anywhere in between.
        std::string out = r.out;
        std::erase(out, '\r');
        if (std::size_t at = out.find("Begin to start watch!"); at != std::string::npos) {
            out.erase(at, std::strlen("Begin to start watch!"));
        }
        EXPECT_NE(out.find("warning: it will be a risk to update u-boot!\nplease make sure the device will not "
                           "be powered off or rebooted while updating!\nplease confirm (y/n):"),
                  std::string::npos)
            << r.out;
        if (c.iStatus != 0) {
            EXPECT_NE(r.out.find("user quit updating u-boot.bin!"), std::string::npos);
        }
    }
    // The backspace is echoed as backspace, blank, backspace.
    RunResult r = RunOnTerminal(board, {"-local", dir, "u-boot", "-loop", "-check"}, "yx\b\r");
    EXPECT_NE(r.out.find("yx\b \b"), std::string::npos);
    // End of input refuses.
    r = run({"-local", dir, "u-boot", "-loop", "-check"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(reboots(), 0U);
    expectErased("/dev/mtd1");
}

// ---- debug load-and-write ----------------------------------------------------

TEST_F(UpdateRun, DebugModeWritesTheFirstSelectedImageFromTheLocalDirectory)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    RunShell("mkdir -p '" + dir + "'");
    std::string kernel = TestImage(123457, 1);
    board.write("/pkg/uImage", kernel);
    board.write("/pkg/program.img", TestImage(1000, 2));
    RunResult r = run({"-local", dir, "-debug", "uImage", "program", "-wait"});
    ASSERT_EQ(r.status, 0) << r.out;
    expectImage("/dev/mtd4", kernel);
    expectErased("/dev/mtd5");
    EXPECT_EQ(reboots(), 0U);
    EXPECT_EQ(board.read("/tmp/update_rate.log"), "40");
    EXPECT_EQ(r.out.find("success!"), std::string::npos); // the mask may hand over
}

TEST_F(UpdateRun, DebugModeRefusalsRebootThroughTheShellCommand)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    struct {
        std::vector<std::string> args;
        const char *pszMessage;
    } cases[] = {
        {{"-local", "/nonexistent", "-debug", "config"}, "not support this type, please check you param!"},
        {{"-mycloud", "http://127.0.0.1:9/x", "-debug", "uImage"}, "tftp, ftp or from a local path only"},
        {{"-local", "/nonexistent", "-debug", "uImage"}, "load image file failed! please try again!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pszMessage);
        board.clearCalls();
        board.write("/proc/rmc/test", "");
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.out.find(c.pszMessage), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("load or update failed!"), std::string::npos);
        EXPECT_EQ(CallsStartingWith(board, "/tmp/reboot").size(), 1U);
        EXPECT_EQ(CallsStartingWith(board, "reboot").size(), 1U);
        EXPECT_EQ(board.read("/proc/rmc/test"), "r\n");
    }
}

TEST_F(UpdateRun, DebugTftpFetchIsTriedThreeTimesWithThePath)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    // A tftp that always fails, recording its calls.
    std::string tftp = board.path("/bin/tftp");
    RunShell("rm -f '" + tftp + "'");
    WriteFile(tftp, "#!/bin/sh\n. \"$UPDATE_SANDBOX/.board/standin.sh\"\nstandin_record tftp \"$@\"\nexit 1\n");
    RunShell("chmod +x '" + tftp + "'");
    RunResult r = run({"-tftp", "127.0.0.1", "-debug", "uImage", "-path", "/img"});
    EXPECT_EQ(r.status, 255);
    std::vector<std::string> calls = CallsStartingWith(board, "tftp");
    ASSERT_EQ(calls.size(), 3U);
    EXPECT_EQ(calls[0], "tftp -g -r /img/uImage -l /tmp/uImage 127.0.0.1 -b 8192");
    EXPECT_NE(r.out.find("load image file failed! please try again!"), std::string::npos);
    EXPECT_NE(log().find("]loading cmd: tftp -g -r /img/uImage -l " + board.root() + "/tmp/uImage 127.0.0.1 -b 8192\n"),
              std::string::npos);
    EXPECT_EQ(CallsStartingWith(board, "killall daemon core").size(), 1U);
    expectErased("/dev/mtd4");
}

TEST_F(UpdateRun, DebugFtpCommandLogsTheMaskedPassword)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    std::string ftpget = board.path("/bin/ftpget");
    RunShell("rm -f '" + ftpget + "'");
    WriteFile(ftpget, "#!/bin/sh\nexit 1\n");
    RunShell("chmod +x '" + ftpget + "'");
    RunResult r = run({"-ftp", "127.0.0.1", "-debug", "program", "-u", "bob", "-p", "s3cr3t"});
    EXPECT_EQ(r.status, 255);
    std::string l = log();
    EXPECT_NE(
        l.find("]loading cmd: ftpget -u bob -p ****** 127.0.0.1 " + board.root() + "/tmp/program.img program.img\n"),
        std::string::npos)
        << l;
    EXPECT_EQ(l.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos);
}

// ---- remote packages -------------------------------------------------------------

// nginx on 127.0.0.1 serving a folder of its own (www) for cloud updates.
class CloudRun : public UpdateRun
{
  protected:
    void SetUp() override
    {
        UpdateRun::SetUp();
        UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
        std::string why = pki.make();
        if (why.empty()) {
            why = nginx.start(www.path(), pki);
        }
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    std::string viaProxy(const FaultProxy &proxy) const
    {
        return "http://127.0.0.1:" + std::to_string(proxy.port()) + "/Program.bin";
    }

    TempDir www;
    TestPki pki;
    NginxServer nginx;
};

TEST_F(CloudRun, CloudPackageFromNginxIsInstalled)
{
    ASSERT_NE(BuildTestPackage(www.path(), pkg = AllPackage()), "");
    RunResult r = run({"-mycloud", nginx.http("/Program.bin"), "all", "-loop", "-wait"});
    ASSERT_EQ(r.status, 0) << r.out;
    expectAllImages();
    EXPECT_EQ(board.read("/tmp/update_rate.log"), "100");
    EXPECT_FALSE(board.exists("/tmp/Program.bin")); // removed once written
}

TEST_F(CloudRun, CutConnectionsAreResumedAndThePackageIsInstalled)
{
    ASSERT_NE(BuildTestPackage(www.path(), pkg = AllPackage()), "");
    FaultProxy proxy(nginx.httpPort(), {{300000, false, false}, {200000, false, true}});
    ASSERT_EQ(proxy.start(), "");
    RunResult r = run({"-mycloud", viaProxy(proxy), "all", "-loop", "-wait"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expectAllImages();
    EXPECT_EQ(proxy.connections(), 3);
    EXPECT_NE(r.out.find("err is 18/200"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("err is 56/206"), std::string::npos) << r.out;
    EXPECT_EQ(board.read("/tmp/update_rate.log"), "100");
}

// The server's file is replaced by another package between two attempts:
// the download is a mix of both, which the package CRC refuses before
// anything is written.
TEST_F(CloudRun, PackageChangedOnTheServerBetweenAttemptsFailsItsCrc)
{
    ASSERT_NE(BuildTestPackage(www.path(), pkg = AllPackage()), "");
    TempDir other;
    TEST_PACKAGE_S newer = AllPackage();
    newer.slots[4] = TestImage(newer.slots[4].size(), 44);
    ASSERT_NE(BuildTestPackage(other.path(), newer), "");
    FaultProxy proxy(nginx.httpPort(), {{500000, false, false}});
    proxy.onCut([&](int) {
        ASSERT_EQ(std::rename((other.path() + "/Program.bin").c_str(), (www.path() + "/Program.bin").c_str()), 0);
    });
    ASSERT_EQ(proxy.start(), "");
    RunResult r = run({"-mycloud", viaProxy(proxy), "all", "-loop", "-wait"});
    EXPECT_EQ(r.status, 252) << r.out;
    EXPECT_EQ(proxy.connections(), 2);
    EXPECT_NE(r.out.find("update check crc failed."), std::string::npos) << r.out;
    EXPECT_TRUE(CallsStartingWith(board, "/usr/sbin/nandwrite").empty());
    for (const DEV_IMAGE_S &d : kAllImages) {
        expectErased(d.dev);
    }
    EXPECT_EQ(reboots(), 3U);
}

// A failed download publishes the failure through its status file before
// the worker fails the run with the download's code; the run ends with the
// download's code every time.
TEST_F(CloudRun, FailedDownloadEndsWithTheDownloadsCodeInEveryRun)
{
    struct {
        std::string url;
        int status;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(PEER_FreePort()) + "/Program.bin", 4}, // transfer failed
        {nginx.http("/missing/Program.bin"), 2},                                     // error page, too small
    };
    for (const auto &c : cases) {
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(c.url + " run " + std::to_string(i));
            RunResult r = run({"-mycloud", c.url, "all", "-wait"});
            EXPECT_EQ(r.status, c.status) << r.out;
            EXPECT_NE(r.out.find("err:" + std::to_string(c.status) + "!"), std::string::npos) << r.out;
            EXPECT_EQ(board.read("/tmp/update_rate.log"), "101");
            EXPECT_FALSE(board.exists("/tmp/Program.bin"));
        }
    }
}

TEST_F(UpdateRun, PasswordNeverReachesTheLogOrTheConsole)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    ASSERT_NE(install(AllPackage()), "");
    // Nothing listens on port 1: the download fails at once.
    const std::string url = "http://fw:Zq9!secret@127.0.0.1:1/Program.bin";
    struct {
        std::vector<std::string> args;
        bool ok;
        std::string line;
    } cases[] = {
        {{"-local", dir, "all", "-check", "-password", "Zq9!secret"}, true,
         "-local " + dir + " all -check -password ****** "},
        {{"-mycloud", url, "all", "-check"}, false, "-mycloud http://fw:******@127.0.0.1:1/Program.bin all -check "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status == 0, c.ok) << r.out;
        std::string l = log();
        EXPECT_NE(l.find("]Start update process: update " + c.line + "\n"), std::string::npos) << l;
        EXPECT_EQ(l.find("Zq9!secret"), std::string::npos);
        EXPECT_EQ(r.out.find("Zq9!secret"), std::string::npos);
    }
}

// The command line takes a bare dotted address, so the tool reaches TFTP on
// port 69: the test gives itself a network namespace of its own and runs
// tftpd-hpa on 127.0.0.1:69 there.
TEST_F(UpdateRun, TftpPackageFromTftpdInAPrivateNetwork)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    std::string tftpd = PEER_Which("in.tftpd");
    if (tftpd.empty() || PEER_Which("busybox").empty() || PEER_Which("ip").empty()) {
        GTEST_SKIP() << "in.tftpd (tftpd-hpa), busybox or ip (iproute2) is not installed";
    }
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        GTEST_SKIP() << "no network namespace of our own here: " << std::strerror(errno);
    }
    // A non-loopback address as well: tftpd resolves its listening address
    // with AI_ADDRCONFIG, which finds nothing on a bare loopback.
    ASSERT_EQ(RunShell("ip link set lo up && ip addr add 10.254.0.1/32 dev lo").status, 0);
    TempDir www;
    RunShell("mkdir -p '" + www.path() + "/fw'");
    pkg = AllPackage();
    ASSERT_NE(BuildTestPackage(www.path() + "/fw", pkg), "");
    RunShell("chmod -R a+rX '" + www.path() + "'");
    PeerProcess server;
    ASSERT_TRUE(
        server.start({tftpd, "--foreground", "--address", "127.0.0.1:69", "--secure", "--user", "nobody", www.path()},
                     www.path() + "/tftpd.log"));
    WaitUntil([] { return RunShell("grep -q ':0045 ' /proc/net/udp").status == 0; }, std::chrono::seconds(2));
    // TFTP publishes no percentage while it fetches: a slower clock keeps the
    // watch limit (600 passes) above the transfer time.
    const std::map<std::string, std::string> slowerClock = {{"UPDATE_SLEEP_SCALE", "0.02"}};
    RunResult r = board.run({"-tftp", "127.0.0.1", "all", "-path", "/fw", "-loop", "-wait"}, slowerClock);
    ASSERT_EQ(r.status, 0) << r.out;
    expectAllImages();
    EXPECT_FALSE(board.exists("/tmp/Program.bin")); // the fetched copy is removed once written

    // Without -path the server has no Program.bin at its root: three
    // attempts, then the run fails (and reboots).
    r = board.run({"-tftp", "127.0.0.1", "all", "-loop"}, slowerClock);
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("compare version failed."), std::string::npos) << r.out;
    EXPECT_EQ(reboots(), 3U);
}

// The same for FTP: vsftpd on port 21 of a private network, with a local
// user made for the test (and removed again).
TEST_F(UpdateRun, FtpPackageFromVsftpdInAPrivateNetwork)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    std::string vsftpd = PEER_Which("vsftpd");
    if (vsftpd.empty() || PEER_Which("useradd").empty() || PEER_Which("chpasswd").empty() ||
        PEER_Which("ip").empty()) {
        GTEST_SKIP() << "vsftpd, useradd, chpasswd or ip (iproute2) is not installed";
    }
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        GTEST_SKIP() << "no network namespace of our own here: " << std::strerror(errno);
    }
    ASSERT_EQ(RunShell("ip link set lo up && ip addr add 10.254.0.1/32 dev lo").status, 0);
    TempDir tmp;
    const std::string user = "updrun" + std::to_string(getpid() % 100000);
    const std::string password = "Pw9-" + std::to_string(getpid());
    const std::string home = tmp.path() + "/home";
    RunShell("userdel " + user + " 2>/dev/null");
    ASSERT_EQ(RunShell("useradd -M -d '" + home + "' -s /bin/sh " + user).status, 0);
    struct UserGone {
        std::string name;
        ~UserGone() { RunShell("userdel " + name); }
    } gone{user};
    WriteFile(tmp.path() + "/pw", user + ":" + password + "\n");
    ASSERT_EQ(RunShell("chpasswd < '" + tmp.path() + "/pw'").status, 0);
    RunShell("mkdir -p '" + home + "' '" + tmp.path() + "/empty' && chown " + user + " '" + home + "'");
    pkg = AllPackage();
    ASSERT_NE(BuildTestPackage(home, pkg), "");
    RunShell("chmod -R a+rX '" + home + "'");
    const std::string conf = tmp.path() + "/vsftpd.conf";
    WriteFile(conf, "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=21\nbackground=NO\n"
                    "anonymous_enable=NO\nlocal_enable=YES\nwrite_enable=NO\npam_service_name=vsftpd\n"
                    "seccomp_sandbox=NO\nsecure_chroot_dir=" +
                        tmp.path() + "/empty\npasv_enable=YES\nconnect_from_port_20=NO\n");
    RunShell("chmod 600 '" + conf + "'");
    PeerProcess server;
    ASSERT_TRUE(server.start({vsftpd, conf}, tmp.path() + "/vsftpd.out"));
    WaitUntil([] { return RunShell("grep -q ':0015 ' /proc/net/tcp").status == 0; }, std::chrono::seconds(2));
    RunResult r = board.run({"-ftp", "127.0.0.1", "all", "-u", user, "-p", password, "-loop", "-wait"},
                            {{"UPDATE_SLEEP_SCALE", "0.02"}});
    ASSERT_EQ(r.status, 0) << r.out << ReadFile(tmp.path() + "/vsftpd.out");
    expectAllImages();
    EXPECT_EQ(log().find(password), std::string::npos);
    EXPECT_EQ(r.out.find(password), std::string::npos);
}

} // namespace
