// Command-line tests of the real sandbox binary on a board made by mkboard.
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Each test runs the binary as a child process on a prepared board and compares its exit status,
// stdout and, where it matters, stderr with literal text, then looks at what the run left on the
// board. Tests arrange a case by removing board files or overriding the environment before the
// run, so the order of removals and runs is part of each test. The usage text below is compared
// byte for byte, so a changed space or a lost blank line fails two tests.
const std::string kUsage = "Update v2.01\n"
                           "update software of device.\n\n"
                           "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n\n"
                           "Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n\n"
                           "PROTOCOL:\n"
                           "        -tftp           load remote file with tftp protocol\n"
                           "        -ftp            load remote file with  ftp protocol\n"
                           "        -local          load file from local path\n"
                           "        -mycloud        load file from cloud\n"
                           "FILE:\n"
                           "        all             update uImage, program and webctrl of device\n"
                           "        uImage          update uImage  of device\n"
                           "        program         update program of device\n"
                           "        config          update config of device\n"
                           "        u-boot          update u-boot  of device\n"
                           "        activex         update activex and logo of device\n"
                           "        slaveuboot      update slave uboot of device\n"
                           "        slavekernel     update slave kernel of device\n"
                           "        slaveprogram    update slave program of device\n"
                           "OPTION:\n"
                           "        -username ftp username to be used\n"
                           "        -password ftp password to be used\n"
                           "        -reboot   reboot  device after update\n"
                           "        -wait     not reboot device after update\n"
                           "        -force    force update and ignore version\n"
                           "        -path     path of files in tftp or ftp server\n"
                           "        -help     print help\n";

// GoogleTest constructs a new fixture for each test, so a test may delete files from its board
// without restoring them.
class Cli : public testing::Test
{
  protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works on a board that
    // was not made.
    void SetUp() override { ASSERT_TRUE(board.ok()); }
    SandboxBoard board;
};

TEST_F(Cli, AloneAndHelpPrintTheUsage)
{
    RunResult alone = board.run({"update"});
    // A parent sees only the low eight bits of an exit status: -1 reads as 255. Asking for help
    // prints the same text but counts as success.
    EXPECT_EQ(alone.status, 255);
    EXPECT_EQ(alone.out, kUsage);
    RunResult help = board.run({"update", "-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, kUsage);
    EXPECT_EQ(board.read("/var/log/update.log"), "");
}

TEST_F(Cli, VersionReport)
{
    RunResult v = board.run({"update", "-v"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "Current version: B3118P05\nInerversion: KPLQW714T268M55-R1.2.3\nBoard type: NVR-7816-B\n"
                     "Uboot version: UB58-2019.07\nBuild date: 2026-01-15 10:20:30\n");
    RunResult i = board.run({"update", "-innerversion"});
    EXPECT_EQ(i.status, 0);
    EXPECT_EQ(i.out, "Inerversion: KPLQW714T268M55-R1.2.3\n");
    // From here the report has to do without its sources. The boot loader version survives, so it
    // does not depend on these two files.
    board.remove("/.version");
    board.remove("/proc/board_type");
    RunResult missing = board.run({"update", "-version"});
    EXPECT_EQ(missing.status, 0);
    // The error text goes to stdout without a newline and so runs into the first line. Missing
    // values do not change the exit status.
    EXPECT_EQ(missing.out, "open version file errorCurrent version: Unknown\nInerversion: Unknown\n"
                           "Board type: Unknown\nUboot version: UB58-2019.07\nBuild date:  \n");
    EXPECT_EQ(board.read("/var/log/update.log"), "");
}

TEST_F(Cli, OptionWithoutValueIsRefusedWithTheUsage)
{
    RunResult r = board.run({"update", "-tftp", "10.0.0.2", "all", "-u"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, kUsage);
}

TEST_F(Cli, SandboxBinaryRefusesToRunWithoutABoard)
{
    // The override applies to this run alone. Empty stdout shows that the refusal comes before the
    // version report.
    RunResult r = board.run({"update", "-v"}, {{"UPDATE_SANDBOX", ""}});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("UPDATE_SANDBOX"), std::string::npos);
    // Removed only after the first run, so that each refusal has one cause. The search text has no
    // leading slash and also matches a longer path.
    board.remove("/bin/reboot");
    RunResult noStandIn = board.run({"update", "-v"});
    EXPECT_NE(noStandIn.status, 0);
    EXPECT_NE(noStandIn.err.find("bin/reboot"), std::string::npos);
}

TEST_F(Cli, FlashcpAppletIsSelectedByTheFirstWord)
{
    // "update flashcp -v": the applet sees "flashcp" first and refuses -v.
    RunResult r = board.run({"update", "flashcp", "-v"});
    // Status 1 and a usage on stderr tell the applet's refusal from that of update, which gives
    // 255 and prints on stdout.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n");
}

// Off the recorder (neither /proc/board_type nor /dev/hal_nvram, as on a PC)
// the update applet refuses every run before it does anything: no
// relocation, no process count, no log, no reboot. The information outputs
// and the flash applets keep working.
TEST_F(Cli, RunsOffTheBoardAreRefusedBeforeAnything)
{
    SandboxBoard b;
    ASSERT_TRUE(b.ok());
    // Both have to go, as either one alone satisfies the guard.
    b.remove("/proc/board_type");
    b.remove("/dev/hal_nvram");
    // The first element names its type so that the list's type can be deduced; the bare braces
    // after it follow.
    for (std::vector<std::string> args : {std::vector<std::string>{"update", "-local", "/pkg", "all"},
                                          {"update", "-local", "/pkg", "all", "-newword"},
                                          {"update", "-fix", "1"},
                                          {"update", "-tftp", "10.0.0.2", "all", "-wait"}}) {
        RunResult r = b.run(args);
        EXPECT_EQ(r.status, 255) << args[1];
        EXPECT_EQ(r.out, "update: no board support (neither /proc/board_type nor /dev/hal_nvram): not a "
                         "recorder, nothing done\n");
    }
    // These checks cover all four refused runs together, and come before the runs below, which are
    // allowed to work.
    EXPECT_TRUE(b.calls().empty());
    EXPECT_FALSE(b.exists("/tmp/memupdate"));
    EXPECT_FALSE(b.exists("/var/log/update.log"));
    EXPECT_FALSE(b.exists("/tmp/update_rate.log"));
    for (const char *info : {"-v", "-h", "-i"}) {
        EXPECT_EQ(b.run({"update", info}).status, 0) << info;
    }
    RunResult erase = b.run({"update", "flash_eraseall", b.path("/dev/mtd4")});
    EXPECT_EQ(erase.status, 0) << erase.err;
}

// One interface of the board support is enough to pass the guard: a
// recorder whose NVRAM driver failed to load must still take an update.
TEST_F(Cli, OneBoardInterfacePassesTheGuard)
{
    // One row per removed interface, with the result expected from the one that remains.
    struct OneCase {
        const char *pszMissing;
        int status; // of "update -fix 1"
        const char *pszOut;
    };
    // Without the NVRAM device the run gets past the guard and fails later, in its own work: 254
    // there, against the guard's 255.
    const OneCase cases[] = {
        {"/proc/board_type", 0, "success to update env"},
        {"/dev/hal_nvram", 254, "Failed to update main env"},
    };
    for (const OneCase &c : cases) {
        SCOPED_TRACE(c.pszMissing);
        // A new board for each row: on a shared one the second row would lack both interfaces and
        // meet the guard.
        SandboxBoard b;
        ASSERT_TRUE(b.ok());
        b.remove(c.pszMissing);
        RunResult r = b.run({"update", "-fix", "1"});
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.pszOut), std::string::npos) << r.out;
        // The guard prints its refusal on stdout, so that is where its absence is checked.
        EXPECT_EQ(r.out.find("not a recorder"), std::string::npos) << r.out;
    }
}

} // namespace
