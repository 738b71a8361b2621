// ctest-labels: slow
// Fetches that take real time: downloads that stall for the 30-second
// low-speed limit (one of them until the retry budget is spent), and TFTP against a server that is down (the client's
// own time-outs, three attempts).
#define LOG_MODULE "update_comm"
#include "core/log.h"

#include "core/request.h"
#include "fetch/http.h"
#include "fetch/loadfile.h"
#include "fetch/progress.h"
#include "platform/platform.h"
#include "support/download_fixture.h"
#include "support/peers.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{

constexpr const char kPkg[] = "/tmp/Program.bin";
constexpr const char kStat[] = "/tmp/download_stat.log";
constexpr const char kRate[] = "/tmp/update_rate.log";

class SlowFetchTest : public DownloadBoard
{
};

TEST_F(SlowFetchTest, StallAfterSomeMegabytesIsResumed)
{
    const std::size_t stallAt = 4 * 1024 * 1024;
    std::string body = PEER_RandomBytes(6 * 1024 * 1024 + 77);
    StallServer server(body, StallServer::Mode::StallAfter, stallAt);
    ASSERT_EQ(server.start(), "");
    ASSERT_EQ(download(server.url()), 0) << out;
    EXPECT_TRUE(board.read(kPkg) == body) << "package differs";
    EXPECT_EQ(server.offsets(), (std::vector<std::size_t>{0, stallAt}));
    // The first attempt ends in the low-speed time-out; the resumed one is a
    // partial response.
    std::size_t at = out.find("Http breakpoint transmission fails. err is 28/200\n");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.find("Http breakpoint transmission fails. err is 0/206\n", at), std::string::npos) << out;
    EXPECT_EQ(board.read(kStat), "Stat:0,DownladRate:100");
    EXPECT_EQ(board.read(kRate), "50");
    EXPECT_EQ(UPDATE_GetProgress().iErrCode, 0);
}

TEST_F(SlowFetchTest, ResumedLastAttemptBelowTheThresholdGivesTwo)
{
    // The threshold looks at the last attempt's announced length only.
    std::string body = PEER_RandomBytes(200 * 1024);
    StallServer server(body, StallServer::Mode::StallAfter, body.size() - 5000);
    ASSERT_EQ(server.start(), "");
    EXPECT_EQ(download(server.url()), 2) << out;
    EXPECT_NE(out.find("File too small, maybe no file on website."), std::string::npos) << out;
    EXPECT_EQ(server.offsets().size(), 2u);
    EXPECT_FALSE(board.exists(kPkg));
    EXPECT_EQ(UPDATE_GetProgress().iErrCode, -1);
}

// A server that answers every request with headers and then silence: each
// attempt ends in the 30 s low-speed limit without a byte and is retried,
// until the failed attempts and the pauses would pass the 150 s of the
// retry budget: five attempts (30 + 1 + 30 + 2 + 30 + 4 + 30 + 8 + 30 s on
// the recorder's clock), well before the eight retries are spent.
TEST_F(SlowFetchTest, StallsBeforeTheFirstByteAreRetriedWithinTheTimeBudget)
{
    StallServer server(PEER_RandomBytes(64 * 1024), StallServer::Mode::StallBeforeFirst);
    ASSERT_EQ(server.start(), "");
    EXPECT_EQ(download(server.url()), 4);
    EXPECT_NE(out.find("Fail to call curl_easy_perform, err:28"), std::string::npos) << out;
    EXPECT_EQ(server.offsets(), (std::vector<std::size_t>{0, 0, 0, 0, 0})); // nothing held to resume from
    EXPECT_NE(out.find("Http download retry 4 of 8 in 8 s"), std::string::npos) << out;
    EXPECT_NE(out.find("Http download gave up after 4 retries"), std::string::npos) << out;
    EXPECT_FALSE(board.exists(kPkg));
    EXPECT_FALSE(board.exists(kStat));
    EXPECT_EQ(board.read(kRate), "101");
    EXPECT_EQ(UPDATE_GetProgress().iErrCode, -1);
}

TEST_F(SlowFetchTest, TftpServerDownFailsAfterThreeAttempts)
{
    if (PEER_Which("busybox").empty()) {
        GTEST_SKIP() << "busybox is not installed";
    }
    // Nothing listens on this port; BusyBox tftp gives up after its time-outs.
    std::string address = "127.0.0.1:" + std::to_string(PEER_FreePort(true));
    ::testing::internal::CaptureStdout();
    int rc = UPDATE_LoadRemoteFile(UPDATE_TRANS_TFTP, address.c_str(), "admin", "pw", "Program.bin", "");
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, -1);
    EXPECT_NE(out.find("load bin file failed! please try again!"), std::string::npos) << out;
    std::string log = board.read("/var/log/update.log");
    std::size_t timeouts = 0;
    for (std::size_t at = log.find("tftp: timeout"); at != std::string::npos; at = log.find("tftp: timeout", at + 1)) {
        ++timeouts;
    }
    EXPECT_EQ(timeouts, 3u) << log; // the tool's error output goes to the trace log
}

} // namespace
