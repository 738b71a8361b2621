#define LOG_MODULE "update"
#include "core/log.h"
#include "support/board_fixture.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{

class TraceLog : public testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(board.ok());
        UT_UseBoardInProcess(board);
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override
    {
        UPDATE_LogClose();
        unsetenv("UPDATE_FAKE_TIME");
    }
    SandboxBoard board;
};

TEST_F(TraceLog, RecordPrefixAndConsoleText)
{
    setenv("UPDATE_FAKE_TIME", "1772442303", 1); // 2026-03-02 09:05:03 UTC
    UPDATE_LogOpen();
    ASSERT_TRUE(UPDATE_LogIsOpen());
    testing::internal::CaptureStdout();
    int line = __LINE__ + 1;
    LOGP("hello %s\n", "world");
    LOGT("trace only %d", 7);
    PRINT("console only\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "hello world\nconsole only\n");
    UPDATE_LogClose();
    std::string log = board.read("/var/log/update.log");
    std::string expected = "2026-03-02 09:05:03[update " + std::to_string(line) + "]hello world\n" +
                           "2026-03-02 09:05:03[update " + std::to_string(line + 1) + "]trace only 7";
    EXPECT_EQ(log, expected);
}

TEST_F(TraceLog, RunsAppendAndAClosedLogOnlyPrints)
{
    board.write("/var/log/update.log", "earlier run\n");
    testing::internal::CaptureStdout();
    LOGP("before open\n");
    UPDATE_LogOpen();
    LOGP("second\n");
    UPDATE_LogClose();
    LOGT("after close");
    testing::internal::GetCapturedStdout();
    std::string log = board.read("/var/log/update.log");
    EXPECT_EQ(log.rfind("earlier run\n", 0), 0u);
    EXPECT_EQ(log.find("before open"), std::string::npos);
    EXPECT_NE(log.find("]second\n"), std::string::npos);
    EXPECT_EQ(log.find("after close"), std::string::npos);
}

TEST_F(TraceLog, UnopenableLogIsReportedAndTheRunGoesOn)
{
    board.remove("/var/log/update.log");
    ASSERT_EQ(RunShell("rm -rf " + board.path("/var/log") + " && touch " + board.path("/var/log")).status, 0);
    testing::internal::CaptureStdout();
    UPDATE_LogOpen();
    LOGP("still printed\n");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(UPDATE_LogIsOpen());
    EXPECT_EQ(out, "Open log file " + board.path("/var/log/update.log") + " failed\nstill printed\n");
}

TEST(SecretWords, UrlPasswordsAreMaskedEverythingElseIsKept)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"http://user:secret@10.0.0.2/fw/Program.bin", "http://user:******@10.0.0.2/fw/Program.bin"},
        {"https://u:p@ss:w@rd@host:8443", "https://u:******@host:8443"},
        {"http://user@host/a:b@c", "http://user@host/a:b@c"}, // no password; '@' in the path
        {"http://host:80/Program.bin", "http://host:80/Program.bin"},
        {"-mycloud", "-mycloud"},
        {"", ""},
    };
    for (const auto &c : cases) {
        char out[512];
        UPDATE_MaskUrlPassword(c.in, out, sizeof out);
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

} // namespace
