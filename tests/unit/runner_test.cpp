// The command runner: shell and direct paths, the direct path's limits, how a
// child's end is reported, and the shell quoting helper its callers use.
#include "core/runner.h"

#include "platform/platform.h"
#include "platform/text.h"
#include "support/board_fixture.h"
#include "support/emulation.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{

// Runs commands through the direct path and the shell path on a sandbox board and checks their
// results, their output and what the started program received. The script written in SetUp records
// its arguments in args.txt, and Args reads them back as a vector. Exec clears that record before
// it runs a command, so a missing file afterwards shows that a refused command started nothing.
// Tests that need a certain exit code, signal or stop write their own script with MakeScript.
class RunnerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A failed assertion here is fatal, and GoogleTest then skips the test body, so no test
        // runs without a board.
        ASSERT_TRUE(m_board.ok());
        UT_UseBoardInProcess(m_board);
        // A program that writes its arguments, one per line, to args.txt.
        m_board.write("/argv.sh",
                      "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$UPDATE_SANDBOX/args.txt\"\n");
        // The direct path starts the script by its path, with no shell in front, so the file needs
        // execute permission.
        chmod(m_board.path("/argv.sh").c_str(), 0755);
    }

    std::string Script() const { return m_board.path("/argv.sh"); }

    std::vector<std::string> Args() const
    {
        std::vector<std::string> out;
        std::string text = m_board.read("/args.txt");
        // The script ends each argument with a newline, so find has a hit for each one and the
        // next search starts just past it. An empty argument comes back as an empty string; an
        // empty file gives an empty vector.
        for (std::size_t at = 0; at < text.size();) {
            std::size_t nl = text.find('\n', at);
            out.push_back(text.substr(at, nl - at));
            at = nl + 1;
        }
        return out;
    }

    // Runs the direct path with standard output captured.
    int Exec(const std::string &cmd, std::string *out)
    {
        m_board.remove("/args.txt");
        ::testing::internal::CaptureStdout();
        int rc = UPDATE_ExecCmd(cmd.c_str());
        *out = ::testing::internal::GetCapturedStdout();
        return rc;
    }

    void MakeScript(const std::string &name, const std::string &body) const
    {
        m_board.write(name, "#!/bin/sh\n" + body);
        chmod(m_board.path(name).c_str(), 0755);
    }

    // GoogleTest builds a new fixture object for each test, so files and recorded calls do not
    // carry over from one test to the next.
    SandboxBoard m_board{{"--rootfs", "none"}};
};

TEST_F(RunnerTest, CommandLineLengthLimitIs511)
{
    std::string out;
    std::string base = Script() + " ";
    // 511 characters in at most 30 words of at most 63.
    std::string cmd = base;
    for (int i = 0; cmd.size() < 511; ++i) {
        std::size_t left = 511 - cmd.size();
        // With 61 characters left, 60 letters and a blank would end the line in a blank; one word
        // of 61 fills it instead. With 62 left, 60 letters and a blank leave room for one last
        // letter.
        std::size_t w = left > 61 ? 60 : left;
        cmd += std::string(w, static_cast<char>('a' + i % 26));
        if (cmd.size() < 511) {
            cmd += ' ';
        }
    }
    ASSERT_EQ(cmd.size(), 511U);
    EXPECT_EQ(Exec(cmd, &out), 0) << out;
    EXPECT_FALSE(Args().empty());
    EXPECT_EQ(out.find("Invalid argument"), std::string::npos);

    // The last word grows to 62 characters at most, still within the word limit, so only the line
    // length can cause the refusal.
    EXPECT_EQ(Exec(cmd + "z", &out), -1);
    EXPECT_EQ(out, "Invalid argument: cmd len 512");
    EXPECT_FALSE(m_board.exists("/args.txt")) << "nothing may start";
}

TEST_F(RunnerTest, ThirtyWordsRunAThirtyFirstIsRefused)
{
    std::string out;
    std::string cmd = Script();
    // The program itself counts as the first word, so w1 to w29 make 30 in all.
    for (int i = 1; i < 30; ++i) {
        cmd += " w" + std::to_string(i);
    }
    EXPECT_EQ(Exec(cmd, &out), 0) << out;
    ASSERT_EQ(Args().size(), 29U);
    EXPECT_EQ(Args().back(), "w29");

    EXPECT_EQ(Exec(cmd + " word31", &out), -1);
    // The message counts from 0: the thirty-first word has number 30, and "word31" is 6 characters
    // long.
    EXPECT_EQ(out, "Invalid argument: arg num 30 arg len 6");
    EXPECT_FALSE(m_board.exists("/args.txt"));
}

TEST_F(RunnerTest, WordOf63CharactersRunsOf64IsRefused)
{
    std::string out;
    std::string w63(63, 'q');
    EXPECT_EQ(Exec(Script() + " one " + w63, &out), 0) << out;
    EXPECT_EQ(Args(), (std::vector<std::string>{"one", w63}));

    // The script is word 0 and "one" is word 1, so the long word is reported as 2. A further word
    // follows it, so the limit is also checked in mid-line.
    EXPECT_EQ(Exec(Script() + " one " + w63 + "q two", &out), -1);
    EXPECT_EQ(out, "Invalid argument: arg num 2 arg len 64");
    EXPECT_FALSE(m_board.exists("/args.txt"));
}

TEST_F(RunnerTest, BlanksAndTabsSeparateWithoutEmptyWords)
{
    std::string out;
    EXPECT_EQ(Exec(" \t " + Script() + "  a\t\tb \t c  \t", &out), 0) << out;
    EXPECT_EQ(Args(), (std::vector<std::string>{"a", "b", "c"}));
}

// The direct path splits at blanks and passes quote characters on as ordinary text. An argument
// that holds a blank has to go through UPDATE_SpawnWait, which takes the words already separated.
TEST_F(RunnerTest, QuotesDoNotKeepWordsTogether)
{
    std::string out;
    EXPECT_EQ(Exec(Script() + " \"two words\" 'x y'", &out), 0) << out;
    EXPECT_EQ(Args(), (std::vector<std::string>{"\"two", "words\"", "'x", "y'"}));
}

TEST_F(RunnerTest, CommandLineWithoutWordsStartsNothing)
{
    std::string out;
    EXPECT_EQ(Exec("", &out), -1);
    EXPECT_EQ(Exec(" \t ", &out), -1);
}

// An exit code comes back unchanged and without output, even 255, which stays distinct from the -1
// for a child killed by a signal.
TEST_F(RunnerTest, ExitCodesAndSignalsOfTheDirectPath)
{
    struct Case {
        const char *body;
        int rc;
        const char *line; // expected in the output, or empty
    } const cases[] = {
        {"exit 0\n", 0, ""},
        {"exit 3\n", 3, ""},
        {"exit 255\n", 255, ""},
        {"kill -9 $$\n", -1, " killed by signal 9"},
        {"kill -TERM $$\n", -1, " killed by signal 15"},
    };
    for (const Case &c : cases) {
        MakeScript("/child.sh", c.body);
        std::string out;
        EXPECT_EQ(Exec(m_board.path("/child.sh"), &out), c.rc) << c.body;
        if (c.line[0] != '\0') {
            EXPECT_NE(out.find(c.line), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "") << c.body;
        }
    }
}

// The result alone looks like a program that exited with 1; the printed line is what tells a
// failed start apart.
TEST_F(RunnerTest, MissingProgramEndsWithExitCode1AndTheExecError)
{
    UT_SKIP_UNDER_EMULATION("a vfork child's exec error in the parent's memory (qemu-user runs vfork as fork)");
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer runs vfork as fork: the child's exec error never reaches the parent's memory";
#endif
    std::string out;
    EXPECT_EQ(Exec(m_board.path("/no/such/tool") + " -x", &out), 1);
    EXPECT_EQ(out, "Failed to exe cmd No such file or directory");
}

TEST_F(RunnerTest, StoppedAndContinuedChildIsWaitedFor)
{
    // The child stops itself. A helper waits until it is stopped, leaves the
    // parent time to see that, and continues it; the child then lingers so
    // that the parent sees the continue before the exit.
    MakeScript("/stop.sh", "( until read -r a b st rest < /proc/$$/stat && [ \"$st\" = T ]; do /bin/sleep 0.02; done\n"
                           "  /bin/sleep 0.3; kill -CONT $$ ) &\n"
                           "kill -STOP $$\n"
                           "/bin/sleep 0.5\n"
                           "exit 4\n");
    std::string out;
    // Neither the stop nor the continue may be taken for the child's end: the result has to be the
    // script's own final exit code.
    EXPECT_EQ(Exec(m_board.path("/stop.sh"), &out), 4);
    std::size_t stop = out.find(" stopped by signal 19");
    std::size_t cont = out.find(" continued by signal");
    ASSERT_NE(stop, std::string::npos) << out;
    ASSERT_NE(cont, std::string::npos) << out;
    EXPECT_LT(stop, cont);
}

TEST_F(RunnerTest, SpawnWaitTakesAVector)
{
    std::string s = Script();
    std::string a = "with space";
    // The vector ends with a null pointer, and the strings it points into must live until the call
    // returns.
    char *argv[] = {s.data(), a.data(), nullptr};
    EXPECT_EQ(UPDATE_SpawnWait(argv), 0);
    EXPECT_EQ(Args(), (std::vector<std::string>{"with space"}));
}

TEST_F(RunnerTest, ShellPathMapsTheStatus)
{
    EXPECT_EQ(UPDATE_ShellCmd("exit 0"), 0);
    EXPECT_EQ(UPDATE_ShellCmd("exit 1"), 1);
    EXPECT_EQ(UPDATE_ShellCmd("exit 200"), 200);
    EXPECT_EQ(UPDATE_ShellCmd("exit 255"), 255);
    EXPECT_EQ(UPDATE_ShellCmd("kill -9 $$"), -1);
    // A shell reports the status of its last command, so the earlier false does not show in the
    // result.
    EXPECT_EQ(UPDATE_ShellCmd("false; echo x > /dev/null"), 0);
}

TEST_F(RunnerTest, ShellQuotedWordReachesTheCommandLiterally)
{
    const std::string words[] = {"plain", "two words", "it's", "$(touch pwned)", "`id`; rm -rf x", "a\"b\\c",
                                 "'",     "",          "*"};
    for (const std::string &w : words) {
        char q[256];
        ASSERT_EQ(TEXT_ShellQuote(q, w), 0) << w;
        // The working directory is the board's root, so a substitution that did run would leave
        // its file where the check after the loop looks. printf adds no newline, so the file must
        // equal the word exactly, even when empty.
        std::string cmd = "cd " + m_board.root() + " && printf '%s' " + q + " > quoted.txt";
        EXPECT_EQ(UPDATE_ShellCmd(cmd.c_str()), 0) << cmd;
        EXPECT_EQ(m_board.read("/quoted.txt"), w);
    }
    EXPECT_FALSE(m_board.exists("/pwned"));

    char small[6];
    // A word that does not fit is refused whole and leaves an empty string, since a cut one could
    // end inside an open quote.
    EXPECT_EQ(TEXT_ShellQuote(small, "it's"), -1) << "'it'\\''s' needs 11 characters";
    EXPECT_STREQ(small, "");
}

TEST_F(RunnerTest, KillAppProcsSetsTheFlagAndStopsTheApplication)
{
    // Clearing the flag and the recorded calls first ties both results to this one call.
    g_bAppKilled = 0;
    m_board.clearCalls();
    EXPECT_EQ(UPDATE_KillAppProcs(), 0);
    EXPECT_EQ(g_bAppKilled, 1);
    EXPECT_EQ(m_board.calls(), (std::vector<std::string>{"killall daemon core"}));
}

TEST_F(RunnerTest, RemoveTmpFilesAndRate)
{
    for (const char *f : {"/tmp/Program.bin", "/tmp/psResult", "/tmp/update_rate.log", "/tmp/keep"}) {
        m_board.write(f, "x");
    }
    UPDATE_RemoveTmpFiles();
    EXPECT_FALSE(m_board.exists("/tmp/Program.bin"));
    EXPECT_FALSE(m_board.exists("/tmp/psResult"));
    // The first function leaves the rate file in place; only the second removes it as well.
    EXPECT_TRUE(m_board.exists("/tmp/update_rate.log"));

    // Program.bin is written again so that the second function has one to remove.
    m_board.write("/tmp/Program.bin", "x");
    UPDATE_RemoveTmpAndRate();
    EXPECT_FALSE(m_board.exists("/tmp/Program.bin"));
    EXPECT_FALSE(m_board.exists("/tmp/update_rate.log"));
    EXPECT_TRUE(m_board.exists("/tmp/keep"));
}

} // namespace
