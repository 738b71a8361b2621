// Update runs of single parts (kernel, config, boot loader, slave kernel),
// and the boot loader question on a real terminal.
#include "support/emulation.h"
#include "support/expect.h"
#include "support/package.h"
#include "support/update_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{

class UpdateRun : public UT_NativeOnly<UpdateRunFixture, kToolReexecutes>
{
};

// ---- single parts ------------------------------------------------------------

TEST_F(UpdateRun, UImageAndConfigAreTwoStepsWithTwoCrcChecks)
{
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
    EXPECT_TRUE(BothEnvCopiesValid(board));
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
    TEST_PACKAGE_S p;
    p.slots[0] = TestImage(1000, 20);
    ASSERT_NE(install(p), "");
    RunResult r = run({"-local", dir, "u-boot", "-check"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("please confirm"), std::string::npos);
}

// ---- the boot loader question on a real terminal ------------------------------

TEST_F(UpdateRun, OnlyYOrYesConfirmsTheBootLoader)
{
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

} // namespace
