// Run control and orchestration pieces, in process on a sandbox board.
#include "fetch/loadfile.h"
#include "fetch/progress.h"
#include "flash/profile.h"
#include "main/entry.h"
#include "main/runctl.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "support/board_fixture.h"
#include "support/emulation.h"
#include "support/package.h"
#include "support/sandbox.h"
#include "support/wait.h"
#include "update/update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace
{

bool IsZombie(pid_t pid)
{
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    std::size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'Z';
}

class RunCtl : public InProcessBoard
{
  protected:
    void SetUp() override
    {
        InProcessBoard::SetUp();
        ASSERT_EQ(UPDATE_SelectDevProfile(&g_pstDevProfile), 0);
        UPDATE_SetProgress(0, 0, 0);
    }
};

// The shell keeps the low 8 bits of an exit status: none of a failure may
// come out as 0.
TEST(ExitStatus, AFailureNeverReachesTheShellAsZero)
{
    const struct {
        int in;
        int out;
    } cases[] = {{0, 0},     {1, 1},    {3, 3},    {-1, -1},   {-4, -4},      {-5, -5},
                 {255, 255}, {256, -1}, {768, -1}, {-256, -1}, {0x10000, -1}, {257, 257}};
    for (const auto &c : cases) {
        EXPECT_EQ(UPDATE_ExitStatus(c.in), c.out) << c.in;
        EXPECT_EQ((UPDATE_ExitStatus(c.in) & 0xff) == 0, c.in == 0) << c.in;
    }
}

TEST(ShellWords, OrdinaryWordsStayAsTheyAreOthersAreQuoted)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"all  -w", "all  -w"},     {"all -newword ", "all -newword "}, {"/tmp/sb1/pkg/", "/tmp/sb1/pkg/"},
        {"a;reboot", "'a;reboot'"}, {"it's $(x)", "'it'\\''s' '$(x)'"}, {"", ""},
    };
    for (const auto &c : cases) {
        char buf[UPDATE_PARA_LEN] = "x ";
        ASSERT_EQ(TEXT_AppendShellWords(buf, sizeof buf, c.in), 0) << c.in;
        EXPECT_EQ(std::string(buf), std::string("x ") + c.out);
    }
    char small[8] = "ab";
    EXPECT_EQ(TEXT_AppendShellWords(small, sizeof small, "cdefghij"), -1);
    EXPECT_STREQ(small, "ab"); // kept as it was
}

// The hand-over's parameter text goes into the launch command as it is: it
// must be words the shell passes on literally, never anything it would run.
TEST(ShellWords, OnlyLiteralShellWordsPassAsParameterText)
{
    struct {
        const char *text;
        bool ok;
    } cases[] = {
        {"", true},
        {"all  -w -f ", true},
        {"uImage '-w -force' -newword ", true},
        {"'it'\\''s' '' '$(x);`y`' ", true},
        {"'a b'c'd e' ", true},
        {"a;reboot", false},
        {"$(reboot)", false},
        {"'open", false},
        {"a\\ b", false},
        {"'x'\\", false},
        {"a\tb", false},
        {"a\nreboot", false},
        {"a|b", false},
        {"a&", false},
        {"\"a\"", false},
        {"~root", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(TEXT_IsShellWords(c.text), c.ok) << c.text;
    }
    // What the parser keeps passes, whatever the word held.
    for (const char *word : {"-w -force", "it's", "a\tb\nc", "$(x)", "\\'", ""}) {
        char buf[UPDATE_PARA_LEN] = "uImage ";
        ASSERT_EQ(TEXT_AppendShellWord(buf, sizeof buf, word), 0);
        EXPECT_TRUE(TEXT_IsShellWords(buf)) << buf;
    }
}

TEST_F(RunCtl, PackageNamesFollowTheTransportAndPath)
{
    const std::string tmpBin = board.root() + "/tmp/Program.bin";
    struct {
        std::uint16_t usTrans;
        std::uint16_t usPathFlag;
        std::string remote;
        std::string local;
    } cases[] = {
        {UPDATE_TRANS_TFTP, 1, "/img/Program.bin", tmpBin},
        {UPDATE_TRANS_FTP, 1, "/img/Program.bin", tmpBin},
        {UPDATE_TRANS_LOCAL, 1, "/img/Program.bin", "/img/Program.bin"},
        {UPDATE_TRANS_CLOUD, 0, tmpBin, tmpBin},
        {UPDATE_TRANS_TFTP, 0, "Program.bin", tmpBin},
    };
    for (const auto &c : cases) {
        UPDATE_REQUEST_S req{};
        req.usTransType = c.usTrans;
        req.usPathFlag = c.usPathFlag;
        std::strcpy(req.szPath, "/img");
        char remote[UPDATE_PATH_LEN];
        char local[UPDATE_PATH_LEN];
        UPDATE_GetBinName(&req, remote, local);
        EXPECT_EQ(remote, c.remote);
        EXPECT_EQ(local, c.local);
    }
}

TEST_F(RunCtl, SuccessLinesNameEachPartOrAll)
{
    struct {
        std::uint16_t usMask;
        const char *out;
    } cases[] = {
        {0xa3, "update all success!"},
        {0xab, "update all success!"},
        {0x01 | 0x08, "update uImage success!\nupdate config success!\n"},
        {0x200, "update slave_kernel success!\n"},
        {0xa3 | 0x40, ""},
    };
    for (const auto &c : cases) {
        UPDATE_REQUEST_S req{};
        req.usUpdateType = c.usMask;
        testing::internal::CaptureStdout();
        UPDATE_ShowSuccess(&req);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    }
}

TEST_F(RunCtl, WatchEndsOnErrorFinishOrSilence)
{
    testing::internal::CaptureStdout();
    UPDATE_SetProgress(0, 100, 0);
    EXPECT_EQ(UPDATE_Watch(), 0);
    UPDATE_SetProgress(0, 0, 1);
    EXPECT_EQ(UPDATE_Watch(), 0);
    UPDATE_SetProgress(0, 20, 0);
    EXPECT_EQ(UPDATE_Watch(), -5); // 601 silent passes on the fast clock
    UPDATE_SetProgress(-4, 0, 0);
    EXPECT_EQ(UPDATE_Watch(), -4);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Begin to start watch!Begin to start watch!Begin to start watch!Begin to start watch!err:-4!\n");
}

void *PublishDoneWorker(void *)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    UPDATE_SetProgress(0, 100, 0);
    return nullptr;
}

void *SilentWorker(void *)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return nullptr;
}

// Each pass of the watch waits at most a second, but no longer than the
// worker lives: here a pass would last 100 s, so only the worker's end can
// end the watch in time. A worker that returns without an outcome ends the
// run at once, as a failure.
TEST_F(RunCtl, WatchNoticesTheWorkersEndAtOnce)
{
    setenv("UPDATE_SLEEP_SCALE", "100", 1);
    board.useInProcess();
    std::atomic<bool> done{false};
    std::thread watchdog([&done] {
        for (int i = 0; i < 300 && !done.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!done.load()) {
            std::fprintf(stderr, "the watch did not notice the worker's end\n");
            std::_Exit(1);
        }
    });
    struct {
        UPDATE_WORKER_FN fn;
        int rc;
    } cases[] = {{PublishDoneWorker, 0}, {SilentWorker, -1}};
    testing::internal::CaptureStdout();
    for (const auto &c : cases) {
        UPDATE_InitProgressState();
        UPDATE_REQUEST_S req{};
        ASSERT_EQ(UPDATE_StartWorker(c.fn, &req), 0);
        EXPECT_EQ(UPDATE_Watch(), c.rc);
    }
    (void)testing::internal::GetCapturedStdout();
    done.store(true);
    watchdog.join();
    setenv("UPDATE_SLEEP_SCALE", "0.001", 1);
    board.useInProcess();
}

TEST_F(RunCtl, RebootSignalsInitThreeTimesThenWritesTheResetControl)
{
    UPDATE_Reboot();
    EXPECT_EQ(CallsStartingWith(board, "kill -TERM 1").size(), 3U);
    EXPECT_EQ(board.read("/proc/rmc/test"), "r");
}

TEST_F(RunCtl, LaunchCommandThatDoesNotFitIsRefused)
{
    std::string para(480, 'a');
    testing::internal::CaptureStdout();
    board.write("/tmp/busybox", "#!/bin/sh\n");
    EXPECT_EQ(UPDATE_LaunchUpdate("/tmp/", para.c_str()), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("too long"), std::string::npos);
    EXPECT_EQ(out.find("Launch update cmd ("), std::string::npos);
    EXPECT_FALSE(board.exists("/tmp/busybox"));
    EXPECT_EQ(board.read("/tmp/update_rate.log"), "101");
    EXPECT_EQ(UPDATE_GetProgress().iErrCode, -1);
}

TEST_F(RunCtl, CountPidCountsTheBoardsProcesses)
{
    EXPECT_EQ(FUNC_CountPid("no-such-process-name"), -1); // pidof prints nothing
    EXPECT_FALSE(board.exists("/tmp/psResult"));
    EXPECT_EQ(CallsStartingWith(board, "pidof no-such-process-name").size(), 1U);
}

// A pidof that never ends (a process it reads is stuck) is cut with all it
// started, and the run ends failed before it starts anything: whether
// another update runs is not known.
TEST_F(RunCtl, HangingPidofIsCutAndTheRunEndsFailed)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    // The hanging child's id goes to the board, so that the test looks for
    // this run's own child only.
    board.write("/bin/pidof",
                "#!/bin/sh\n/bin/sleep 86399.25 &\necho $! > \"$UPDATE_SANDBOX/.board/sleep.pid\"\nwait\n");
    ASSERT_EQ(RunShell("chmod 0755 " + ShellQuote(board.path("/bin/pidof"))).status, 0);
    RunResult r = board.run({"-local", board.root() + "/pkg", "all"});
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("pidof update did not end within 30 seconds, update not started."), std::string::npos)
        << r.out;
    EXPECT_TRUE(CallsStartingWith(board, "kill -TERM 1").empty());
    EXPECT_FALSE(board.exists("/tmp/update_rate.log"));
    EXPECT_FALSE(board.exists("/tmp/psResult"));
    const pid_t sleeper = std::atoi(board.read("/.board/sleep.pid").c_str());
    ASSERT_GT(sleeper, 0);
    // Its whole group is gone (a killed child may stay a zombie a moment).
    EXPECT_TRUE(WaitUntil([&] { return kill(sleeper, 0) != 0 || IsZombie(sleeper); }, std::chrono::seconds(10)));
}

// Slave images follow the main ones, and a layout without a slave area skips it.
TEST_F(RunCtl, SlaveAreasOfSizeZeroAreSkipped)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    TEST_PACKAGE_S p;
    p.slots[11] = TestImage(5000, 11);
    p.slots[12] = TestImage(6000, 12);
    ASSERT_TRUE(UT_MakeOwnTool(board, "/tmp/busybox", ReadFile(UPDATE_BIN)));
    std::string bin = BuildTestPackage(board.root() + "/pkg", p);
    ASSERT_NE(bin, "");
    std::uint32_t count = 0;
    PACKAGE_FILE_S *table = UPDATE_GetFileStruct(bin.c_str(), &count);
    ASSERT_NE(table, nullptr);

    DEVICE_PROFILE_S profile = *g_pstDevProfile;
    FLASH_LAYOUT_S layout = *profile.pstLayout;
    layout[FLASH_SLOT_UBOOT_SLAVE].ulSize = 0;
    profile.pstLayout = &layout;
    DEVICE_PROFILE_S *saved = g_pstDevProfile;
    g_pstDevProfile = &profile;

    UPDATE_REQUEST_S req{};
    UPDATE_STEP_S step{&req, UPDATE_TYPE_UBOOT | UPDATE_TYPE_UIMAGE, "x", bin.c_str(), table, 0, count, 0};
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_UpdateSlave(&step), 0);
    std::string out = testing::internal::GetCapturedStdout();
    g_pstDevProfile = saved;
    UPDATE_FreeFileStruct(table);

    EXPECT_NE(out.find("update slave uImage......"), std::string::npos);
    EXPECT_EQ(out.find("slave u-boot"), std::string::npos);
    EXPECT_EQ(board.flash("/dev/mtd10", 0, 6000), p.slots[12]);
    EXPECT_EQ(board.flash("/dev/mtd9", 0, 64), std::string(64, '\xff'));
    EXPECT_EQ(board.read("/tmp/update_rate.log"), "95");
}

// A slave area the layout has but the board names no device for: the step
// fails with its message, an image in the package or not, and writes nothing.
TEST_F(RunCtl, SlaveAreaWithoutADeviceFailsTheStep)
{
    for (bool bImage : {true, false}) {
        SCOPED_TRACE(bImage ? "image in the package" : "empty slot");
        TEST_PACKAGE_S p;
        if (bImage) {
            p.slots[static_cast<int>(g_pstDevProfile->stSlaveKernel.ulImageIndex)] = TestImage(5000, 12);
        }
        std::string bin = BuildTestPackage(board.root() + "/pkg", p);
        ASSERT_NE(bin, "");
        std::uint32_t count = 0;
        PACKAGE_TABLE table(UPDATE_GetFileStruct(bin.c_str(), &count));
        ASSERT_TRUE(table);

        DEVICE_PROFILE_S profile = *g_pstDevProfile;
        profile.stSlaveKernel.pszDevName = nullptr;
        DEVICE_PROFILE_S *saved = g_pstDevProfile;
        g_pstDevProfile = &profile;
        UPDATE_REQUEST_S req{};
        UPDATE_STEP_S step{&req, UPDATE_TYPE_UIMAGE, "x", bin.c_str(), table.get(), 0, count, 0};
        testing::internal::CaptureStdout();
        const int rc = UPDATE_UpdateSlave(&step);
        std::string out = testing::internal::GetCapturedStdout();
        g_pstDevProfile = saved;

        EXPECT_EQ(rc, -1);
        EXPECT_NE(out.find("no flash device for this image on this board"), std::string::npos) << out;
        EXPECT_EQ(out.find("(null)"), std::string::npos) << out;
        EXPECT_EQ(board.flash("/dev/mtd10", 0, 64), std::string(64, '\xff'));
        EXPECT_NE(board.read("/tmp/update_rate.log"), "95") << "the slave program is not written after it";
    }
}

} // namespace
