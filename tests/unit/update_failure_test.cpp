// Update runs that must fail without harm: packages that cannot be written
// whole (nothing erased), failed writes that never end in exit status 0, and
// the clean-up of what a failed or killed run left in /tmp.
#include "support/emulation.h"
#include "support/package.h"
#include "support/peers.h"
#include "support/sandbox.h"
#include "support/update_run.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace
{

class UpdateRun : public UT_NativeOnly<UpdateRunFixture, kToolReexecutes>
{
};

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

// A customisation archive with a top-level entry named like the tool's
// flash applets (/tmp/busybox) cannot replace them: the kernel partition is
// still erased before it is written, and holds the image, not the AND of the
// old and the new bytes.
TEST_F(UpdateRun, ArchiveEntryNeverReplacesTheFlashTool)
{
    TempDir work;
    WriteFile(work.path() + "/busybox", "#!/bin/sh\nexit 0\n");
    WriteFile(work.path() + "/cfginfo.txt", "@@\r\n$$\r\n");
    ASSERT_EQ(RunShell("cd '" + work.path() +
                       "' && python3 -c 'import zipfile\nz=zipfile.ZipFile(\"a.zip\",\"w\")\n"
                       "z.write(\"busybox\")\nz.write(\"cfginfo.txt\",\"oem/cfginfo.txt\")\nz.close()'")
                  .status,
              0);
    TEST_PACKAGE_S p;
    p.slots[3] = TestImage(300000, 3);
    p.slots[10] = ReadFile(work.path() + "/a.zip");
    ASSERT_NE(install(p), "");
    board.storeFlash("/dev/mtd4", 0, std::string(4096, '\x0f'));
    RunResult r = run({"-local", dir, "uImage", "-loop", "-wait"});
    EXPECT_EQ(r.status, 0) << r.out;
    expectImage("/dev/mtd4", pkg.slots.at(3));
    EXPECT_NE(board.read("/tmp/busybox"), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(CallsStartingWith(board, "loadtools /tmp/oem/cfginfo.txt CfgInfo").size(), 1U);
}

// A file command that the tool serves by code ends the run with the status
// the command gives: "ln -s" onto a flash tool that is there but cannot be
// run fails with 1.
TEST_F(UpdateRun, ServedFileCommandEndsTheRunWithTheCommandsStatus)
{
    TEST_PACKAGE_S p;
    p.slots[3] = TestImage(100000, 3);
    ASSERT_NE(install(p), "");
    board.write("/tmp/update", "#!/bin/sh\n");
    ASSERT_EQ(RunShell("chmod 0755 '" + board.path("/tmp/update") + "'").status, 0);
    board.write("/tmp/busybox", "not a program");
    ASSERT_EQ(RunShell("chmod 0644 '" + board.path("/tmp/busybox") + "'").status, 0);
    RunResult r = run({"-local", dir, "uImage", "-loop", "-wait"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("exec cmd ln -s " + board.path("/tmp/update") + " " + board.path("/tmp/busybox") + " failed"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("update uImage.bin failed! ulRet=1\n"), std::string::npos) << r.out;
    EXPECT_EQ(board.read("/tmp/update_rate.log"), "101");
    EXPECT_TRUE(CallsStartingWith(board, "/usr/sbin/nandwrite").empty());
}

TEST_F(UpdateRun, FailingBootLogoToolEndsTheRunWithItsExitCode)
{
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
        const std::string real =
            std::string(c.tool) == "/tmp/busybox" ? "exec \"$UPDATE_SANDBOX/.board/update\"" : ". \"$0.orig\"";
        if (fresh.exists(c.tool)) {
            ASSERT_EQ(RunShell("mv '" + fresh.path(c.tool) + "' '" + fresh.path(c.tool) + ".orig'").status, 0);
        }
        fresh.write(c.tool,
                    std::string("#!/bin/sh\ncase \"$*\" in ") + c.pattern + ") exit 1 ;; esac\n" + real + " \"$@\"\n");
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
        EXPECT_NE(r.out.find(std::string("update ") + c.label +
                             " failed! ulRet=" + std::to_string(static_cast<signed char>(c.status)) + "\n"),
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
    EXPECT_NE(log().find("]removed " + board.path("/tmp/lnAll.bin") + " left by an earlier run\n"), std::string::npos);
    // A run that fetches the package does not start from a partial one.
    board.write("/tmp/Program.bin", "partial package");
    FakeTftp(board, "[ -e \"$f\" ] && echo present >> \"$UPDATE_SANDBOX/.board/seen\"");
    r = run({"-tftp", "127.0.0.1", "all", "-loop"});
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_FALSE(board.exists("/.board/seen"));
    EXPECT_FALSE(board.exists("/tmp/Program.bin"));
}

} // namespace
