// Debug runs: one image loaded from a local path, TFTP or FTP and written.
#include "support/emulation.h"
#include "support/expect.h"
#include "support/package.h"
#include "support/sandbox.h"
#include "support/update_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Starts the tool with -debug, where a word such as uImage picks both the file to load and the
// partition to write, and checks what is fetched, written and logged. Image files or replaced
// fetch tools have to be in place before run(). A refused or failed load ends with status 255 and
// leaves the flash alone.
class UpdateRun : public UT_NativeOnly<UpdateRunFixture, kToolReexecutes>
{
};

// ---- debug load-and-write ----------------------------------------------------

TEST_F(UpdateRun, DebugModeWritesTheFirstSelectedImageFromTheLocalDirectory)
{
    RunShell("mkdir -p '" + dir + "'");
    std::string kernel = TestImage(123457, 1);
    board.write("/pkg/uImage", kernel);
    board.write("/pkg/program.img", TestImage(1000, 2));
    RunResult r = run({"-local", dir, "-debug", "uImage", "program", "-wait"});
    ASSERT_EQ(r.status, 0) << r.out;
    expectImage("/dev/mtd4", kernel);
    // program has a file of its own in the folder, so its partition stays erased only because
    // uImage was named first.
    expectErased("/dev/mtd5");
    EXPECT_EQ(reboots(), 0U);
    EXPECT_EQ(board.read("/tmp/update_rate.log"), "40");
    EXPECT_EQ(r.out.find("success!"), std::string::npos); // the mask may hand over
}

TEST_F(UpdateRun, DebugModeRefusalsRebootThroughTheShellCommand)
{
    // Each case fails one step later: the type, the kind of source, then the load. The first also
    // has a missing folder, yet the message is about the type, so that is checked before loading.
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
        // Cleared for each case, or the "r" of the case before would pass for this one's.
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
    // A tftp that always fails, recording its calls.
    UT_ReplaceTool(board, "/bin/tftp",
                   "#!/bin/sh\n. \"$UPDATE_SANDBOX/.board/standin.sh\"\nstandin_record tftp \"$@\"\nexit 1\n");
    RunResult r = run({"-tftp", "127.0.0.1", "-debug", "uImage", "-path", "/img"});
    EXPECT_EQ(r.status, 255);
    std::vector<std::string> calls = CallsStartingWith(board, "tftp");
    // Must stop the test on a wrong count, since calls[0] is read next. The recorded call shows
    // board paths, while the log has the sandbox root in front of the local file.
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
    UT_ReplaceTool(board, "/bin/ftpget", "#!/bin/sh\nexit 1\n");
    RunResult r = run({"-ftp", "127.0.0.1", "-debug", "program", "-u", "bob", "-p", "s3cr3t"});
    EXPECT_EQ(r.status, 255);
    std::string l = log();
    EXPECT_NE(
        l.find("]loading cmd: ftpget -u bob -p ****** 127.0.0.1 " + board.root() + "/tmp/program.img program.img\n"),
        std::string::npos)
        << l;
    EXPECT_TRUE(SecretHidden("s3cr3t", {l, r.out}));
}

} // namespace
