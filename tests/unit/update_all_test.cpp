// Update runs of "all" packages: the whole partition sequence, the hand-over
// to the package's update tool, forced runs and check-only runs.
#include "support/emulation.h"
#include "support/expect.h"
#include "support/package.h"
#include "support/update_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Runs the update tool on an emulated board and judges it by exit status, output, log, flash
// contents and recorded calls. A test first puts a package into dir with install(), or a damaged
// one with runDamaged(), which also starts the tool; hooks and board changes have to come before
// the run. The options choose the path: -loop rules out the hand-over, -wait leaves out the reboot
// after a success, -f skips the CRC check unless the run may hand over, and -check ends before any
// write.
class UpdateRun : public UT_NativeOnly<UpdateRunFixture, kToolReexecutes>
{
};

// ---- "all" -----------------------------------------------------------------

TEST_F(UpdateRun, AllWithWaitWritesEveryImageAndDoesNotReboot)
{
    ASSERT_NE(install(AllPackage()), "");
    hookRates();
    RunResult r = run({"-local", dir, "all", "-wait"});
    ASSERT_EQ(r.status, 0) << r.out;
    expectAllImages();
    // Erased is also the state of a partition that no run has touched, so these three checks show
    // that no image went to the wrong device.
    expectErased("/dev/mtd1");
    expectErased("/dev/mtd3");
    expectErased("/dev/mtd9");
    // The first hooked moment comes before any rate is written. The final 100 is not among the
    // hooked values and is read from the file after the run.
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
    EXPECT_TRUE(BothEnvCopiesValid(board));
}

TEST_F(UpdateRun, AllWithLoopNeverHandsOverAndReboots)
{
    // The package brings a tool that can be run, so a hand-over would be possible and its absence
    // is due to -loop.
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
    ASSERT_NE(install(AllPackage(SandboxToolBytes())), "");
    RunResult r = run({"-local", dir, "all"});
    ASSERT_EQ(r.status, 0) << r.out;
    expectAllImages();
    const std::string root = board.root();
    // The launched copy reads the package from /tmp/updatepkg/, not from dir. The two spaces after
    // "all" are part of the command as built; the shell splits it into words, so the copy's own
    // start line has single spaces.
    const std::string cmd = "chmod +x " + root + "/tmp/busybox; " + root + "/tmp/busybox update -local " + root +
                            "/tmp/updatepkg/ all  -w -loop";
    std::string l = log();
    EXPECT_EQ(CountOf(l, "]Launch update cmd ("), 1U);
    EXPECT_NE(l.find("]Launch update cmd (" + cmd + ")\n"), std::string::npos) << l;
    EXPECT_NE(r.out.find("after encode, szUpdatePara: all  -w\n"), std::string::npos);
    // The launched tool (with -loop, -w) prints the success line; this copy reboots.
    EXPECT_EQ(CountOf(r.out, "update all success!"), 1U);
    // One reboot sequence counts as 3, as in the -loop test; 6 would mean that both copies
    // rebooted.
    EXPECT_EQ(reboots(), 3U);
    EXPECT_NE(l.find("]Start update process: update -local " + root + "/tmp/updatepkg/ all -w -loop \n"),
              std::string::npos);
    EXPECT_FALSE(board.exists("/tmp/lnAll.bin"));
    EXPECT_TRUE(board.exists("/pkg/Program.bin"));
    EXPECT_FALSE(board.exists("/tmp/updatepkg")); // gone once the launched tool ended
}

TEST_F(UpdateRun, ForcedHandOverStillChecksTheCrc)
{
    // Without -loop the run may hand over to the tool in the package, and on that path -f does not
    // skip the CRC check.
    RunResult r = runDamaged(AllPackage(SandboxToolBytes()), {"-local", dir, "all", "-f"});
    expectCrcRefused(r);
    EXPECT_FALSE(board.exists("/tmp/busybox"));
}

TEST_F(UpdateRun, DamagedPayloadStopsBeforeAnythingIsWrittenEvenWithWait)
{
    RunResult r = runDamaged(AllPackage(), {"-local", dir, "all", "-wait"});
    expectCrcRefused(r);
    EXPECT_NE(r.out.find("Update failed. System reboot soon..."), std::string::npos);
    for (const DEV_IMAGE_S &d : kAllImages) {
        expectErased(d.dev);
    }
}

TEST_F(UpdateRun, ForcedRunWritesADamagedPackageWithoutCheckingIt)
{
    // -loop is needed here: a run that may hand over would check the CRC in spite of -f.
    RunResult r = runDamaged(AllPackage(), {"-local", dir, "all", "-f", "-loop", "-wait"});
    EXPECT_EQ(r.status, 0) << r.out;
    expectAllImages();
    EXPECT_EQ(log().find("Read head crc:"), std::string::npos);
}

// A recorder whose NVRAM driver failed to load (/dev/hal_nvram missing,
// /proc/board_type there) is still repaired by an update.
TEST_F(UpdateRun, AllInstallsWithoutTheNvramDevice)
{
    board.remove("/dev/hal_nvram");
    ASSERT_NE(install(AllPackage()), "");
    RunResult r = run({"-local", dir, "all", "-loop", "-wait"});
    ASSERT_EQ(r.status, 0) << r.out;
    expectAllImages();
    EXPECT_EQ(board.read("/tmp/update_rate.log"), "100");
}

// ---- check-only ----------------------------------------------------------------

TEST_F(UpdateRun, CheckOnlyRunsNeverWriteNorReboot)
{
    // The exit status is the low byte of the error code: -4 becomes 256 - 4 = 252, and the output
    // names it as err:-4.
    struct {
        bool bBad;
        int iStatus;
    } cases[] = {{false, 0}, {true, 252}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bBad ? "bad CRC" : "good CRC");
        // Both cases use the same board, so calls recorded in the first must not count in the
        // second.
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

} // namespace
