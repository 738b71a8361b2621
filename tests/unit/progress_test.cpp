// Progress file, download status file and the shared progress state.
#include "fetch/progress.h"

#include "platform/platform.h"
#include "platform/text.h"
#include "support/board_fixture.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

namespace
{

constexpr const char kRate[] = "/tmp/update_rate.log";
constexpr const char kStat[] = "/tmp/download_stat.log";
constexpr const char kPkg[] = "/tmp/Program.bin";

class ProgressTest : public InProcessBoard
{
  protected:
    ProgressTest() : InProcessBoard({"--rootfs", "none"}) {}
    // Blending is on once a download has named its URL in this process.
    void startDownload(const std::string &statRecord)
    {
        TEXT_Copy(g_stDownloadStat.szUrl, "http://127.0.0.1/Program.bin");
        board.write(kStat, statRecord);
    }
    // Publishes and returns the progress file's content, capturing stdout.
    std::string publish(std::uint32_t value)
    {
        ::testing::internal::CaptureStdout();
        UPDATE_SetRate(value);
        out = ::testing::internal::GetCapturedStdout();
        return board.read(kRate);
    }

    std::string out;
};

// A package copy that filled /tmp must not leave the failure mark unwritten:
// the progress file holds 101, not nothing, and the copy goes.
TEST_F(ProgressTest, FullTmpStillGetsTheFailureMark)
{
    std::string why = MountSmallTmpfs(board, "/tmp", "256k");
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    RunShell("cat /dev/zero > '" + board.path(kPkg) + "' 2>/dev/null");
    ASSERT_TRUE(board.exists(kPkg));
    ::testing::internal::CaptureStdout();
    UPDATE_SetFailed(-1);
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(board.read(kRate), "101");
    EXPECT_FALSE(board.exists(kPkg));
    EXPECT_EQ(UPDATE_GetProgress().iErrCode, -1);
    UnmountSmallTmpfs(board, "/tmp");
}

TEST_F(ProgressTest, WithoutDownloadValuesArePublishedUnchanged)
{
    board.write(kStat, "Stat:0,DownladRate:100"); // another process's file: not ours to blend
    EXPECT_EQ(publish(65), "65");
    EXPECT_EQ(UPDATE_GetProgress().iRate, 65);
    EXPECT_EQ(UPDATE_GetProgress().iErrCode, 0);
}

struct BlendCase {
    const char *record;
    std::uint32_t value;
    const char *published;
};

class BlendTest : public ProgressTest, public ::testing::WithParamInterface<BlendCase>
{
};

TEST_P(BlendTest, HealthyDownloadIsBlendedIntoTheValue)
{
    startDownload(GetParam().record);
    EXPECT_EQ(publish(GetParam().value), GetParam().published);
    EXPECT_EQ(UPDATE_GetProgress().iRate, std::atoi(GetParam().published));
    EXPECT_EQ(UPDATE_GetProgress().iErrCode, 0);
    EXPECT_TRUE(board.exists(kStat));
}

INSTANTIATE_TEST_SUITE_P(
    Blend, BlendTest,
    ::testing::Values(BlendCase{"Stat:0,DownladRate:100", 20, "60"}, BlendCase{"Stat:0,DownladRate:100", 85, "92"},
                      BlendCase{"Stat:0,DownladRate:100", 100, "100"}, BlendCase{"Stat:0,DownladRate:37", 0, "18"},
                      BlendCase{"Stat:1,DownladRate:0", 40, "20"}, BlendCase{"Stat:0,DownladRate:99", 99, "99"},
                      // not a record: status 0, rate 0, halved
                      BlendCase{"garbage", 64, "32"},
                      // a rate above 100 counts as a complete download: the
                      // blend never reaches 100 (the end of the run) or 101
                      // (its failure) before the run does
                      BlendCase{"Stat:0,DownladRate:180", 20, "60"}, BlendCase{"Stat:0,DownladRate:182", 20, "60"},
                      BlendCase{"Stat:1,DownladRate:4294967295", 99, "99"}),
    [](const ::testing::TestParamInfo<BlendCase> &p) {
        return "case" + std::to_string(p.index) + "_value" + std::to_string(p.param.value) + "_gives" +
               p.param.published;
    });

TEST_F(ProgressTest, FailedDownloadStatusFailsTheRun)
{
    struct {
        const char *record; // nullptr: the file is missing
        const char *code;
    } cases[] = {{nullptr, "[4]"}, {"Stat:4,DownladRate:10", "[4]"}, {"Stat:2,DownladRate:100", "[2]"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        UPDATE_InitProgressState();
        startDownload(c.record != nullptr ? c.record : "");
        if (c.record == nullptr) {
            board.remove(kStat);
        }
        board.write(kPkg, "partial");
        EXPECT_EQ(publish(20), "101");
        EXPECT_NE(out.find(std::string("Download failed err is") + c.code + "\n"), std::string::npos) << out;
        EXPECT_EQ(UPDATE_GetProgress().iErrCode, -1);
        EXPECT_FALSE(board.exists(kPkg));
        EXPECT_FALSE(board.exists(kStat));
    }
}

TEST_F(ProgressTest, UnopenableStatusFileReportsFive)
{
    startDownload("");
    board.remove(kStat);
    // A socket exists as a name but cannot be opened as a file, even by root.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = board.path(kStat);
    ASSERT_LT(p.size(), sizeof a.sun_path);
    TEXT_Copy(a.sun_path, p);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(publish(30), "101");
    EXPECT_NE(out.find("failed to open"), std::string::npos);
    EXPECT_NE(out.find("Download failed err is[5]\n"), std::string::npos) << out;
    close(fd);
}

TEST_F(ProgressTest, FailureMarkIsNeverBlended)
{
    startDownload("Stat:4,DownladRate:0");
    board.write(kPkg, "package");
    EXPECT_EQ(publish(101), "101");
    EXPECT_EQ(out.find("Download failed"), std::string::npos);
    EXPECT_TRUE(board.exists(kStat)); // not read, so not removed
    EXPECT_TRUE(board.exists(kPkg));
    EXPECT_EQ(UPDATE_GetProgress().iErrCode, -1);
}

TEST_F(ProgressTest, SetFailedPublishesTheCallersCode)
{
    struct {
        std::int32_t err;
        std::int32_t expected;
    } cases[] = {{0, -1}, {-4, -4}, {4, 4}};
    for (const auto &c : cases) {
        UPDATE_InitProgressState();
        UPDATE_SetFailed(c.err);
        EXPECT_EQ(board.read(kRate), "101");
        EXPECT_EQ(UPDATE_GetProgress().iErrCode, c.expected) << c.err;
    }
}

TEST_F(ProgressTest, WatcherNeverSeesMinusOneForAnotherCode)
{
    for (int round = 0; round < 200; ++round) {
        UPDATE_InitProgressState();
        std::atomic<bool> done{false};
        std::atomic<bool> sawMinusOne{false};
        std::thread watcher([&] {
            while (!done) {
                if (UPDATE_GetProgress().iErrCode == -1) {
                    sawMinusOne = true;
                }
            }
        });
        UPDATE_SetFailed(-4);
        done = true;
        watcher.join();
        ASSERT_FALSE(sawMinusOne) << "round " << round;
        ASSERT_EQ(UPDATE_GetProgress().iErrCode, -4);
    }
}

TEST_F(ProgressTest, ErrorCodeStaysOncePercentagesFollow)
{
    UPDATE_SetProgress(-4, 0, 0);
    UPDATE_SetProgress(0, 70, 0);
    UPDATE_SetRate(80);
    UPDATE_PROGRESS_S p = UPDATE_GetProgress();
    EXPECT_EQ(p.iErrCode, -4);
    EXPECT_EQ(p.iRate, 80);
    UPDATE_SetProgress(2, 0, 0);
    EXPECT_EQ(UPDATE_GetProgress().iErrCode, 2);
}

TEST_F(ProgressTest, FailureMarkIsNeverReplacedByAPercentage)
{
    // Run control gives up on a worker that lives on until the reboot: what
    // the worker publishes afterwards must not turn the failed run into 100.
    for (std::int32_t err : {-5, -1}) {
        UPDATE_InitProgressState();
        UPDATE_SetRate(40);
        UPDATE_SetFailed(err);
        UPDATE_SetRate(99);
        UPDATE_SetRate(100);
        EXPECT_EQ(board.read(kRate), "101") << err;
        EXPECT_EQ(UPDATE_GetProgress().iErrCode, err);
        EXPECT_LT(UPDATE_GetProgress().iRate, 100);
    }
    UPDATE_InitProgressState(); // a new run starts clean
    UPDATE_SetRate(7);
    EXPECT_EQ(board.read(kRate), "7");
}

TEST_F(ProgressTest, CheckOnlyFinishIsClearedByAPublication)
{
    UPDATE_SetProgress(0, 0, 1);
    EXPECT_EQ(UPDATE_GetProgress().iFinish, 1);
    UPDATE_SetRate(5);
    EXPECT_EQ(UPDATE_GetProgress().iFinish, 0);
    EXPECT_EQ(UPDATE_GetProgress().iRate, 5);
}

TEST_F(ProgressTest, InitDownloadStatResetsAndWritesTheFirstRecord)
{
    g_stDownloadStat.dTotal = 5;
    g_stDownloadStat.ulRate = 77;
    g_stDownloadStat.ulStat = 4;
    TEXT_Copy(g_stDownloadStat.szUrl, "http://old");
    board.write(kStat, "Stat:0,DownladRate:100 and a long tail");
    ASSERT_EQ(UPDATE_InitDownloadStat(&g_stDownloadStat), 0);
    EXPECT_EQ(board.read(kStat), "Stat:1,DownladRate:0");
    EXPECT_EQ(g_stDownloadStat.ulStat, 1u);
    EXPECT_EQ(g_stDownloadStat.ulRate, 0u);
    EXPECT_EQ(g_stDownloadStat.dTotal, 0.0);
    EXPECT_EQ(g_stDownloadStat.szUrl[0], '\0');
    EXPECT_FALSE(board.exists(kRate)); // no publication

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_InitDownloadStat(nullptr), -1);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("Invalid param."), std::string::npos);
}

TEST_F(ProgressTest, ShorterRecordReplacesTheLongerOne)
{
    ASSERT_EQ(UPDATE_InitDownloadStat(&g_stDownloadStat), 0);
    TEXT_Copy(g_stDownloadStat.szUrl, "http://127.0.0.1/Program.bin");
    g_stDownloadStat.ulStat = 0;
    g_stDownloadStat.ulRate = 100;
    ASSERT_EQ(UPDATE_WriteDownloadStat(), 0);
    EXPECT_EQ(board.read(kStat), "Stat:0,DownladRate:100");
    EXPECT_EQ(board.read(kRate), "50");
    g_stDownloadStat.ulRate = 5; // a resumed attempt starts again
    ASSERT_EQ(UPDATE_WriteDownloadStat(), 0);
    EXPECT_EQ(board.read(kStat), "Stat:0,DownladRate:5");
    EXPECT_EQ(board.read(kRate), "2");
}

TEST_F(ProgressTest, WriteDownloadStatFailureEndsTheRun)
{
    ASSERT_EQ(UPDATE_InitDownloadStat(&g_stDownloadStat), 0);
    TEXT_Copy(g_stDownloadStat.szUrl, "http://127.0.0.1/Program.bin");
    board.write(kPkg, "partial");
    g_stDownloadStat.ulStat = 4;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(UPDATE_WriteDownloadStat(), 0);
    std::string text = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(text.find("Download failed err is[4]\n"), std::string::npos);
    EXPECT_EQ(board.read(kRate), "101");
    EXPECT_EQ(UPDATE_GetProgress().iErrCode, -1);
    EXPECT_FALSE(board.exists(kPkg));
    EXPECT_FALSE(board.exists(kStat));
}

// Pollers read both files at any moment, most without a lock, each in one
// read: a reader never finds an empty or half-written file, nor a
// percentage above 100 while the value falls back (100, then a shorter one).
TEST_F(ProgressTest, ReadersNeverSeeAnEmptyOrCutFile)
{
    ASSERT_EQ(UPDATE_InitDownloadStat(&g_stDownloadStat), 0);
    UPDATE_SetRate(7);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    auto poll = [&](const char *file, bool (*whole)(const std::string &)) {
        const std::string path = board.path(file);
        while (!stop.load()) {
            PLAT_FD fd(PLAT_Open(path.c_str(), O_RDONLY));
            char text[64];
            ssize_t n = fd.valid() ? PLAT_Read(fd.get(), text, sizeof text) : -1;
            if (n < 0 || !whole(std::string(text, static_cast<std::size_t>(n)))) {
                torn.fetch_add(1);
            }
        }
    };
    std::thread rateReader(
        poll, kRate, +[](const std::string &t) { return !t.empty() && std::stoul(t) <= 100; });
    std::thread statReader(
        poll, kStat, +[](const std::string &t) { return t.starts_with("Stat:") && t.size() >= 20; });
    for (unsigned i = 0; i < 400; ++i) {
        g_stDownloadStat.ulStat = 0;
        g_stDownloadStat.ulRate = (i * 7) % 100; // records of changing length
        ASSERT_EQ(UPDATE_WriteDownloadStat(), 0);
        UPDATE_SetRate(100);
        UPDATE_SetRate(i % 100);
    }
    stop.store(true);
    rateReader.join();
    statReader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(RunShell("ls " + board.path("/tmp") + " | grep -c '\\.log\\.'").out, "0\n"); // no temporary left
}

// A poller that keeps its descriptor open and reads from the start reads
// every publication: the files are rewritten on their own inode.
TEST_F(ProgressTest, HeldDescriptorsReadEveryPublication)
{
    ASSERT_EQ(UPDATE_InitDownloadStat(&g_stDownloadStat), 0);
    UPDATE_SetRate(7);
    PLAT_FD rate(PLAT_Open(board.path(kRate).c_str(), O_RDONLY));
    PLAT_FD stat(PLAT_Open(board.path(kStat).c_str(), O_RDONLY));
    ASSERT_TRUE(rate.valid() && stat.valid());
    auto held = [](const PLAT_FD &fd) {
        char text[64] = {};
        ssize_t n = pread(fd.get(), text, sizeof text - 1, 0);
        return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    };
    struct {
        std::uint32_t stat;
        std::uint32_t rate;
        const char *record;
        const char *percent;
    } const steps[] = {{0, 100, "Stat:0,DownladRate:100", "0"}, {0, 5, "Stat:0,DownladRate:5", "0"}};
    for (const auto &c : steps) {
        SCOPED_TRACE(c.record);
        g_stDownloadStat.ulStat = c.stat;
        g_stDownloadStat.ulRate = c.rate;
        ASSERT_EQ(UPDATE_WriteDownloadStat(), 0);
        EXPECT_EQ(held(stat), c.record);
        EXPECT_EQ(held(rate), c.percent);
    }
    UPDATE_SetRate(65);
    EXPECT_EQ(held(rate), "65");
    UPDATE_SetFailed(-4);
    EXPECT_EQ(held(rate), "101");
}

// Whether a line of /proc/locks names the inode ("maj:min:ino").
bool LockLineNames(const std::string &line, ino_t ino)
{
    return line.find(":" + std::to_string(ino) + " ") != std::string::npos;
}

// A peer that holds flock on the status file keeps it unchanged until it
// lets go: the writer waits for the lock on the very file the peer holds,
// also when a record was written between the peer's open and its lock.
TEST_F(ProgressTest, PeerHoldingTheLockKeepsTheStatusFileUnchanged)
{
    if (access("/proc/locks", R_OK) != 0) {
        GTEST_SKIP() << "no /proc/locks to see the writer wait";
    }
    ASSERT_EQ(UPDATE_InitDownloadStat(&g_stDownloadStat), 0);
    g_stDownloadStat.ulStat = 0;
    PLAT_FD peer(PLAT_Open(board.path(kStat).c_str(), O_RDONLY));
    ASSERT_TRUE(peer.valid());
    g_stDownloadStat.ulRate = 10;
    ASSERT_EQ(UPDATE_WriteDownloadStat(), 0);
    ASSERT_EQ(flock(peer.get(), LOCK_EX), 0);
    struct stat st = {};
    ASSERT_EQ(fstat(peer.get(), &st), 0);

    std::atomic<bool> written{false};
    std::thread writer([&] {
        g_stDownloadStat.ulRate = 20;
        EXPECT_EQ(UPDATE_WriteDownloadStat(), 0);
        written.store(true);
    });
    // Until the writer waits for the peer's lock on this inode (a "->" line
    // of /proc/locks), or has written past it.
    for (int i = 0; i < 10000 && !written.load(); ++i) {
        bool waiting = false;
        std::istringstream locks(ReadFile("/proc/locks"));
        for (std::string line; std::getline(locks, line);) {
            waiting = waiting || (line.find("->") != std::string::npos && LockLineNames(line, st.st_ino));
        }
        if (waiting) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(written.load()) << "the record changed under the peer's lock";
    EXPECT_EQ(board.read(kStat), "Stat:0,DownladRate:10");
    ASSERT_EQ(flock(peer.get(), LOCK_UN), 0);
    writer.join();
    EXPECT_EQ(board.read(kStat), "Stat:0,DownladRate:20");
    struct stat now = {};
    ASSERT_EQ(stat(board.path(kStat).c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, st.st_ino);
}

// On a full /tmp the files still take each new value: a stale 100 of an
// earlier run becomes this run's failure mark, and a new download's first
// record replaces the old one.
TEST_F(ProgressTest, FullTmpStillRewritesTheFiles)
{
    std::string why = MountSmallTmpfs(board, "/tmp", "256k");
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    board.write(kRate, "100");
    board.write(kStat, "Stat:0,DownladRate:100");
    RunShell("cat /dev/zero > '" + board.path("/tmp/filler") + "' 2>/dev/null");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_InitDownloadStat(&g_stDownloadStat), 0);
    UPDATE_SetFailed(-1);
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(board.read(kStat), "Stat:1,DownladRate:0");
    EXPECT_EQ(board.read(kRate), "101");
    UnmountSmallTmpfs(board, "/tmp");
}

TEST_F(ProgressTest, UnwritableFilesAreReported)
{
    // A directory in the place of the files: the progress file is only traced,
    // the status file writers report and return -1.
    board.remove(kRate);
    ASSERT_EQ(RunShell("mkdir -p " + board.path(kRate) + " " + board.path(kStat)).status, 0);
    UPDATE_SetRate(42);
    EXPECT_EQ(UPDATE_GetProgress().iRate, 42);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_InitDownloadStat(&g_stDownloadStat), -1);
    EXPECT_EQ(UPDATE_WriteDownloadStat(), -1);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("failed to open"), std::string::npos);
}

} // namespace
