// Run control of whole update runs: a second instance, an unanswered
// question, and the watch over a launched tool and over a TFTP fetch.
#include "support/emulation.h"
#include "support/package.h"
#include "support/sandbox.h"
#include "support/update_run.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

class UpdateRun : public UT_NativeOnly<UpdateRunFixture, kToolReexecutes>
{
};

// ---- run control -------------------------------------------------------------

// Every run that may write flash or launch a tool is refused beside a
// running update before it touches anything: no copy into RAM, no log, no
// progress file, no extraction over the running update's tool, no launch, no
// environment repair, no reboot.
TEST_F(UpdateRun, SecondInstanceIsRefusedWithoutTouchingAnything)
{
    ASSERT_NE(install(AllPackage(kArgsTool)), "");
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
    board.write("/tmp/busybox", "the running update's tool");
    board.write("/dev/hal_nvram", "slave_bootcmd=bootm 0x82000000\n");
    const std::vector<std::string> runs[] = {
        {"-local", dir, "all"},
        {"-local", dir, "all", "-newword"}, // the hand-over path
        {"-fix", "1"},
    };
    for (const auto &args : runs) {
        SCOPED_TRACE(args.back());
        RunResult r = run(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "Update is running, please wait.");
        EXPECT_FALSE(board.exists("/tmp/memupdate"));
        EXPECT_FALSE(board.exists("/var/log/update.log"));
        EXPECT_FALSE(board.exists("/tmp/update_rate.log"));
        EXPECT_EQ(board.read("/tmp/busybox"), "the running update's tool");
        EXPECT_FALSE(board.exists("/.board/tool-args"));
        EXPECT_EQ(board.read("/dev/hal_nvram"), "slave_bootcmd=bootm 0x82000000\n");
        EXPECT_EQ(reboots(), 0U);
        expectErased("/dev/mtd4");
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Another run still writing its copy of the tool to /tmp/memupdate (held open
// for writing here): this run neither starts that copy (ETXTBSY) nor writes
// into it, but starts a whole copy of its own.
TEST_F(UpdateRun, CopyIntoRamNeverStartsNorWritesAnotherRunsCopy)
{
    ASSERT_NE(install(AllPackage()), "");
    const std::string memupdate = board.path("/tmp/memupdate");
    WriteFile(memupdate, "another run's copy, half written");
    int fd = open(memupdate.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    RunResult r = run({"-local", dir, "all", "-loop", "-wait"});
    const bool bWritten = ReadFile("/proc/self/fd/" + std::to_string(fd)).size() > 64;
    close(fd);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(bWritten) << "the other run's file was written into";
    EXPECT_EQ(reboots(), 0U);
    expectAllImages();
    EXPECT_EQ(ReadFile(memupdate), ReadFile(UPDATE_BIN));
}

TEST_F(UpdateRun, UnansweredQuestionEndsWithMinus5AndAReboot)
{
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
    ASSERT_NE(install(AllPackage("#!/bin/sh\nexit 7\n")), "");
    RunResult r = run({"-local", dir, "all", "-wait"});
    EXPECT_EQ(r.status, 7) << r.out;
    EXPECT_NE(r.out.find(") failed\n"), std::string::npos);
    EXPECT_NE(r.out.find("update All.bin failed! ulRet=7\n"), std::string::npos);
    EXPECT_EQ(reboots(), 3U);
    EXPECT_FALSE(board.exists("/tmp/lnAll.bin"));
}

} // namespace
