// Update runs that must fail without harm: packages that cannot be written
// whole (nothing erased), failed writes that never end in exit status 0, and
// the clean-up of what a failed or killed run left in /tmp.
#include "package/package.h"
#include "support/emulation.h"
#include "support/package.h"
#include "support/peers.h"
#include "support/sandbox.h"
#include "support/update_run.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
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
    std::size_t at = PACKAGE_TABLE_OFFSET + PACKAGE_ENTRY_LEN * static_cast<std::size_t>(slot) + field;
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
        const char *bad;     // bad blocks of mtd4 (8 MiB, 64 blocks), or ""
    } const cases[] = {
        {"offset past the end", kOffsetField, true, 4096, 300000, "lies outside the package", ""},
        {"offset of 2^31", kOffsetField, false, 0x80000000LL, 300000, "lies outside the package", ""},
        {"length past the end", kLengthField, true, 0, 300000, "lies outside the package", ""},
        {"9 MB kernel, 8 MiB partition", 0, false, 0, 9000000, "does not fit", ""},
        {"offset in the header area", kOffsetField, false, 0, 300000, "lies in the header", ""},
        {"kernel one block less than mtd4, 3 blocks bad", 0, false, 0, 63 * 0x20000, "needs 63 good blocks",
         "60,61,62"},
    };
    const std::string kernelInfo = board.read("/dev/mtd4.info");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        board.write("/dev/mtd4.info", kernelInfo + (c.bad[0] != '\0' ? std::string("bad=") + c.bad + "\n" : ""));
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

// Reads one field of a slot's table entry.
std::uint32_t EntryField(const std::string &path, int slot, std::size_t field)
{
    std::string bytes = ReadFile(path);
    std::size_t at = PACKAGE_TABLE_OFFSET + PACKAGE_ENTRY_LEN * static_cast<std::size_t>(slot) + field;
    std::uint32_t v = 0;
    for (int i = 3; i >= 0 && at + 4 <= bytes.size(); --i) {
        v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return v;
}

// The check refuses what this run would write, and only that: an image the
// run never writes, or an archive whose extraction ends early at the end of
// the package, blocks nothing.
TEST_F(UpdateRun, ImageChecksRefuseExactlyWhatTheRunWouldWrite)
{
    enum From { kValue, kSize, kPastEntry }; // the patched value counts from 0, the size, the entry's offset
    struct Case {
        const char *name;
        std::map<int, std::size_t> sizes; // slot -> image size
        const char *word;
        const char *pub; // package version (installed B3118P05)
        int slot;        // slot patched, or -1
        std::size_t field;
        From from;
        long long value;
        const char *message; // null: the run succeeds and writes its part
    } const cases[] = {
        // clang-format off
        {"slave u-boot too big, program run", {{4, 100000}, {11, 600000}}, "program", "B3118P06",
         -1, 0, kValue, 0, nullptr},
        {"slave u-boot too big, program run that brings it", {{4, 100000}, {11, 600000}}, "program", "B3122P01",
         -1, 0, kValue, 0, "does not fit"},
        {"archive 100 bytes past the end", {{3, 100000}, {10, 5000}}, "uImage", "B3118P06",
         10, kLengthField, kPastEntry, 100, nullptr},
        {"archive starting at the end", {{3, 100000}, {10, 5000}}, "uImage", "B3118P06",
         10, kOffsetField, kSize, 0, "lies outside the package"},
        {"archive in the header", {{3, 100000}, {10, 5000}}, "uImage", "B3118P06",
         10, kOffsetField, kValue, 2000, "lies in the header"},
        // clang-format on
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SandboxBoard fresh;
        ASSERT_TRUE(fresh.ok());
        TEST_PACKAGE_S p;
        p.pub = c.pub;
        for (const auto &[slot, size] : c.sizes) {
            p.slots[slot] = TestImage(size, static_cast<unsigned>(slot));
        }
        const std::string pkgDir = fresh.root() + "/pkg";
        const std::string path = BuildTestPackage(pkgDir, p);
        ASSERT_NE(path, "");
        if (c.slot >= 0) {
            const long long size = static_cast<long long>(ReadFile(path).size());
            const long long base = c.from == kSize        ? size
                                   : c.from == kPastEntry ? size - EntryField(path, c.slot, kOffsetField)
                                                          : 0;
            PatchEntry(path, c.slot, c.field, static_cast<std::uint32_t>(base + c.value));
        }
        const std::string dev = std::string(c.word) == "program" ? "/dev/mtd5" : "/dev/mtd4";
        const int slot = std::string(c.word) == "program" ? 4 : 3;
        for (const char *d : {"/dev/mtd4", "/dev/mtd5", "/dev/mtd9"}) {
            fresh.storeFlash(d, 0, "old image");
        }
        RunResult r = fresh.run({"-local", pkgDir, c.word, "-loop", "-wait"}, {{"UPDATE_SLEEP_SCALE", "0.01"}});
        EXPECT_EQ(fresh.flash("/dev/mtd9", 0, 9), "old image");
        if (c.message == nullptr) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_TRUE(fresh.flash(dev, 0, p.slots[slot].size()) == p.slots[slot]) << dev;
            continue;
        }
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("nothing erased"), std::string::npos) << r.out;
        EXPECT_EQ(fresh.flash(dev, 0, 9), "old image");
        EXPECT_TRUE(CallsStartingWith(fresh, "/usr/sbin/nandwrite").empty());
        EXPECT_TRUE(CallsStartingWith(fresh, "NVRAM_SET").empty());
    }
}

// Whatever would stop the run is found before it touches anything: both
// environment copies, NVRAM and flash stay as they were.
TEST_F(UpdateRun, RunChecksComeBeforeTheEnvironmentNvramOrFlashIsTouched)
{
    const std::string undecodable = "sf probe 0;bootm 0x61000000 0x62000000";
    struct Case {
        const char *name;
        std::vector<std::string> words;
        const char *installed; // installed public version
        const char *pub;       // package version
        std::size_t kernel;    // kernel image size
        std::string bootcmd;   // slave_bootcmd, or empty for the board's
        const char *nvramFail; // requests the NVRAM device refuses, or null
        int status;
        const char *message;
    } const cases[] = {
        // clang-format off
        {"all u-boot, kernel too big", {"all", "u-boot"}, "B3118P05", "B3118P06", 9000000,
         "", nullptr, 255, "does not fit"},
        {"18 to 22, slave boot command undecodable", {"all"}, "B3118P05", "B3122P01", 300000,
         undecodable, nullptr, 255, "Failed to decode bootcmd"},
        {"18 to 22, slave boot command unreadable", {"all"}, "B3118P05", "B3122P01", 300000,
         "", "get\n", 254, "Failed to get nvram value of slave_bootcmd"},
        {"19 to 18 with u-boot, slave boot command undecodable", {"all", "u-boot", "-f"}, "B3119P01", "B3118P06", 300000,
         undecodable, nullptr, 255, "Failed to decode bootcmd"},
        // clang-format on
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SandboxBoard fresh({"--pub", c.installed});
        ASSERT_TRUE(fresh.ok());
        TEST_PACKAGE_S p = AllPackage();
        p.pub = c.pub;
        p.slots[0] = TestImage(200000, 20);
        p.slots[3] = TestImage(c.kernel, 3);
        p.slots[11] = TestImage(30000, 11);
        const std::string pkgDir = fresh.root() + "/pkg";
        ASSERT_NE(BuildTestPackage(pkgDir, p), "");
        if (!c.bootcmd.empty()) {
            fresh.write("/dev/hal_nvram", "slave_bootcmd=" + c.bootcmd + "\nbootdelay=1\n");
        }
        if (c.nvramFail != nullptr) {
            fresh.write("/dev/hal_nvram.fail", c.nvramFail);
        }
        const std::string nvram = fresh.read("/dev/hal_nvram");
        const std::string env = fresh.flash("/dev/mtd2", 0, 0x80000);
        const std::string backenv = fresh.flash("/dev/mtd7", 0, 0x80000);
        for (const DEV_IMAGE_S &d : kAllImages) {
            fresh.storeFlash(d.dev, 0, "old image");
        }
        std::vector<std::string> args = {"-local", pkgDir};
        args.insert(args.end(), c.words.begin(), c.words.end());
        args.insert(args.end(), {"-loop", "-wait"});
        RunResult r = fresh.run(args, {{"UPDATE_SLEEP_SCALE", "0.01"}}, "y\r");
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("nothing erased"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("update envcrc"), std::string::npos) << r.out;
        EXPECT_TRUE(fresh.flash("/dev/mtd2", 0, 0x80000) == env);
        EXPECT_TRUE(fresh.flash("/dev/mtd7", 0, 0x80000) == backenv);
        EXPECT_EQ(fresh.read("/dev/hal_nvram"), nvram);
        EXPECT_TRUE(CallsStartingWith(fresh, "/tmp/busybox flash_eraseall").empty());
        EXPECT_TRUE(CallsStartingWith(fresh, "/usr/sbin/nandwrite").empty());
        for (const DEV_IMAGE_S &d : kAllImages) {
            EXPECT_EQ(fresh.flash(d.dev, 0, 9), "old image") << d.dev;
        }
        EXPECT_EQ(fresh.read("/tmp/update_rate.log"), "101");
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

TEST_F(UpdateRun, PackagePathTooLongForTheFlashCommandIsWrittenFromTheRunsOwnCopy)
{
    // The package path is one word of the write command: 64 characters or
    // more are refused by the direct command path (writer_test), so a
    // package in such a directory is written from the run's own copy, whose
    // path always fits.
    dir = board.root() + "/" + std::string(60, 'd');
    TEST_PACKAGE_S p;
    p.slots[3] = TestImage(100000, 3);
    ASSERT_NE(install(p), "");
    board.storeFlash("/dev/mtd4", 0, "old kernel");
    RunResult r = run({"-local", dir, "uImage", "-loop", "-wait"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Invalid argument: arg num 8 arg len "), std::string::npos) << r.out;
    expectImage("/dev/mtd4", p.slots[3]);
    EXPECT_FALSE(board.exists("/tmp/updatepkg"));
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
    // The copy of the tool to /tmp/busybox ("cp  -f SELF /tmp/busybox",
    // served by code) cannot take the name of a folder.
    ASSERT_EQ(RunShell("mkdir -p '" + board.path("/tmp/busybox") + "/x'").status, 0);
    RunResult r = run({"-local", dir, "uImage", "-loop", "-wait"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("exec cmd cp  -f "), std::string::npos) << r.out;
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
        const char *tool;    // board tool that fails for the device, or
        const char *pattern; // its arguments when it fails (a pattern of sh's case)
        const char *fault;   // the emulated device whose requests fail
        std::vector<std::string> words;
        int status;        // the failed write's status, as the run's
        const char *label; // the step it failed in
    } const cases[] = {
        {"web archive write", "/usr/sbin/nandwrite", "*'/dev/mtd6 '*", nullptr, {"all"}, 255, "All.bin"},
        // The flash applets run from this run's own copy of the tool: the
        // config device itself fails its erase.
        {"config erase", nullptr, nullptr, "/dev/mtd3", {"all", "config"}, 1, "Config.bin"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SandboxBoard fresh;
        ASSERT_TRUE(fresh.ok());
        if (c.fault != nullptr) {
            const std::string info = std::string(c.fault) + ".info";
            fresh.write(info, fresh.read(info) + "fail=erase\n");
        } else {
            ASSERT_EQ(RunShell("mv '" + fresh.path(c.tool) + "' '" + fresh.path(c.tool) + ".orig'").status, 0);
            fresh.write(c.tool, std::string("#!/bin/sh\ncase \"$*\" in ") + c.pattern +
                                    ") exit 1 ;; esac\n. \"$0.orig\" \"$@\"\n");
            ASSERT_EQ(RunShell("chmod +x '" + fresh.path(c.tool) + "'").status, 0);
        }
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
    UT_ReplaceTool(board, "/bin/tftp",
                   "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = -l ] && f=$2; shift; done\n" + body + "\nexit 1\n");
}

// A path or user name that tftp or ftpget would take for an option ends the
// run before anything is fetched, stopped or erased, in every flow (worker,
// hand-over, debug), and without the reboot of a failed update.
TEST_F(UpdateRun, FetchWordsThatWouldBeOptionsEndTheRunBeforeAnything)
{
    for (const char *tool : {"/bin/tftp", "/bin/ftpget"}) {
        board.remove(tool);
        board.write(tool, "#!/bin/sh\necho \"$0 $*\" >> \"$UPDATE_SANDBOX/.board/fetched\"\nexit 1\n");
        ASSERT_EQ(RunShell("chmod +x '" + board.path(tool) + "'").status, 0);
    }
    struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-tftp", "10.0.0.2", "all", "-path", "-x", "-loop"}, "refused remote path -x: "},
        {{"-ftp", "10.0.0.2", "all", "-path", "-v", "-loop"}, "refused remote path -v: "},
        {{"-ftp", "10.0.0.2", "all", "-u", "-P2121", "-loop"}, "refused ftp user name -P2121: "},
        {{"-tftp", "10.0.0.2", "all", "-path", "-x", "-newword"}, "refused remote path -x: "},
        {{"-tftp", "10.0.0.2", "-debug", "uImage", "-path", "-x"}, "refused remote path -x: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message + c.args.back());
        board.clearCalls();
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_FALSE(board.exists("/.board/fetched")) << board.read("/.board/fetched");
        EXPECT_EQ(reboots(), 0U);
        EXPECT_TRUE(CallsStartingWith(board, "killall").empty());
        for (const DEV_IMAGE_S &d : kAllImages) {
            expectErased(d.dev);
        }
    }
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

// /tmp fills up while the tool copies itself to /tmp/busybox for the flash
// applets (room for /tmp/memupdate and less than half a second copy): no
// partial executable stays there to serve later runs, and nothing is erased.
TEST_F(UpdateRun, SelfCopyThatFillsTmpLeavesNoPartialTool)
{
    // Room for the run's own copy of the package, and for half a tool more
    // than one copy of the tool.
    ASSERT_NE(install(AllPackage()), "");
    const std::size_t package = ReadFile(dir + "/Program.bin").size();
    const std::string size = std::to_string(package + ReadFile(UPDATE_BIN).size() * 3 / 2);
    std::string why = MountSmallTmpfs(board, "/tmp", size.c_str());
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    board.remove("/tmp/busybox");
    RunResult r = run({"-local", dir, "uImage", "-loop", "-wait"});
    std::string left = RunShell("ls -a '" + board.path("/tmp") + "'").out;
    UnmountSmallTmpfs(board, "/tmp");
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("exec cmd cp  -f "), std::string::npos) << r.out;
    EXPECT_EQ(left.find("busybox"), std::string::npos) << left;
    expectErased("/dev/mtd4");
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
    // (The fetch finds an empty file of its own run there, never the partial one.)
    FakeTftp(board, "[ -s \"$f\" ] && echo present >> \"$UPDATE_SANDBOX/.board/seen\"");
    r = run({"-tftp", "127.0.0.1", "all", "-loop"});
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_FALSE(board.exists("/.board/seen"));
    EXPECT_FALSE(board.exists("/tmp/Program.bin"));
}

} // namespace
