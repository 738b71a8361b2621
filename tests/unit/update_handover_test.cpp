// The hand-over path for words this copy of the tool does not know: the
// package's update tool gets the whole request, each word as one word.
#include "support/emulation.h"
#include "support/package.h"
#include "support/sandbox.h"
#include "support/update_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{

class UpdateRun : public UpdateRunFixture
{
};

// ---- the hand-over path for words this copy does not know ----------------------

TEST_F(UpdateRun, UnknownWordsHandTheRunToThePackagesTool)
{
    ASSERT_NE(install(AllPackage(kArgsTool)), "");
    RunResult r = run({"-local", dir, "all", "-newword"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(board.read("/.board/tool-args"), "[update][-local][" + privateDir() + "][all][-newword][-loop]");
    EXPECT_NE(r.out.find("all -newword  -loop)\n"), std::string::npos);
    EXPECT_TRUE(CallsStartingWith(board, "/usr/sbin/nandwrite").empty());
    EXPECT_EQ(reboots(), 0U); // the launched tool runs its own end phase
}

TEST_F(UpdateRun, UnknownWordsReachTheToolAsOneLiteralWordEach)
{
    ASSERT_NE(install(AllPackage(kArgsTool)), "");
    const std::string evil = "x;touch${IFS}" + board.root() + "/pwned";
    RunResult r = run({"-local", dir, "uImage", evil, "it's"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(board.read("/.board/tool-args"),
              "[update][-local][" + privateDir() + "][uImage][" + evil + "][it's][-loop]");
    EXPECT_FALSE(board.exists("/pwned"));
}

// A word is never split or joined on its way: one that holds blanks (as a
// script's quoted "-w -force" does) reaches the tool as that one word, not as
// options of its own.
TEST_F(UpdateRun, WordsWithBlanksReachTheToolAsTheOneWordTheyWere)
{
    struct {
        std::vector<std::string> words;
        std::string args;
    } cases[] = {
        {{"-w -force"}, "[-w -force]"},     {{"-newword", "-f -c"}, "[-newword][-f -c]"},
        {{" -f", "-f "}, "[ -f][-f ]"},     {{"a  b\tc"}, "[a  b\tc]"},
        {{"-newword", ""}, "[-newword][]"}, {{"it's \"one\""}, "[it's \"one\"]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        board.remove("/.board/tool-args");
        ASSERT_NE(install(AllPackage(kArgsTool)), "");
        std::vector<std::string> args = {"-local", dir, "uImage"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        RunResult r = run(args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(board.read("/.board/tool-args"),
                  "[update][-local][" + privateDir() + "][uImage]" + c.args + "[-loop]");
    }
}

// Whatever the package directory holds (a shell character, a blank), the
// launched tool reads the run's own copy in its private directory, on the
// hand-over path as in the partition sequence, and the copy is gone
// afterwards; the package itself stays where it was.
TEST_F(UpdateRun, PackageDirectoryReachesTheToolAsOneWord)
{
    UT_SKIP_UNDER_EMULATION(kToolReexecutes);
    const std::string root = board.root();
    struct {
        std::string dir;
        const char *word;
        std::string args;
    } cases[] = {
        {root + "/semi;colon", "-newword", "[update][-local][" + privateDir() + "][all][-newword][-loop]"},
        {root + "/sp ace", "-newword", "[update][-local][" + privateDir() + "][all][-newword][-loop]"},
        {root + "/x -force", "-newword", "[update][-local][" + privateDir() + "][all][-newword][-loop]"},
        {root + "/sp ace", "-wait", "[update][-local][" + privateDir() + "][all][-w][-loop]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dir + " " + c.word);
        board.remove("/.board/tool-args");
        dir = c.dir;
        ASSERT_NE(install(AllPackage(kArgsTool)), "");
        RunResult r = run({"-local", c.dir, "all", c.word});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(board.read("/.board/tool-args"), c.args);
        EXPECT_TRUE(board.exists(c.dir.substr(root.size()) + "/Program.bin"));
        EXPECT_FALSE(board.exists("/tmp/Program.bin"));
        EXPECT_FALSE(board.exists("/tmp/updatepkg"));
    }
}

// The launched tool reads DIR/Program.bin: DIR is the directory of the very
// file that was checked, also where the -local directory's name holds
// "Program.bin".
TEST_F(UpdateRun, LaunchedToolGetsTheDirectoryOfTheCheckedPackage)
{
    const std::string root = board.root();
    for (const char *sub : {"/fw/Program.binX", "/fw/xProgram.bin", "/Program.bin/fw"}) {
        SCOPED_TRACE(sub);
        board.remove("/.board/tool-args");
        dir = root + sub;
        ASSERT_NE(install(AllPackage(kArgsTool)), "");
        RunResult r = run({"-local", dir, "all", "-newword"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(board.read("/.board/tool-args"), "[update][-local][" + privateDir() + "][all][-newword][-loop]");
    }
}

// The same in the partition sequence, for a package in RAM: the launch takes
// the directory of the checked file, the run's own copy.
TEST_F(UpdateRun, PackageInARamDirectoryNamedLikeThePackageIsLaunchedFromThere)
{
    UT_SKIP_UNDER_EMULATION(kToolReexecutes);
    std::string why = MountSmallTmpfs(board, "/tmp", "64m");
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string tool = "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done "
                             "> \"$UPDATE_SANDBOX/.board/tool-args\"\n"
                             "printf 100 > \"$UPDATE_SANDBOX/tmp/update_rate.log\"\n";
    dir = board.path("/tmp/Program.binX");
    ASSERT_NE(install(AllPackage(tool)), "");
    RunResult r = run({"-local", dir, "program"});
    std::string args = board.read("/.board/tool-args");
    UnmountSmallTmpfs(board, "/tmp");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(args, "[update][-local][" + privateDir() + "][program][-w][-loop]");
}

// A package in a RAM directory whose path holds a blank: the launched tool
// (this one) could not write from there; it writes from the run's own copy.
TEST_F(UpdateRun, PackageInARamDirectoryWithABlankIsInstalledFromTmp)
{
    UT_SKIP_UNDER_EMULATION(kToolReexecutes);
    std::string why = MountSmallTmpfs(board, "/tmp", "64m");
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    dir = board.path("/tmp/sp ace");
    ASSERT_NE(install(AllPackage(SandboxToolBytes())), "");
    RunResult r = run({"-local", dir, "all"});
    UnmountSmallTmpfs(board, "/tmp");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(" update -local " + privateDir() + " all  -w -loop)"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Invalid file name"), std::string::npos) << r.out;
    expectAllImages();
}

// A request of several steps hands over once, with every part: the launched
// tool runs all the steps and publishes 100 only after the last, where one
// launch per step published 100 after the first. A request of one step keeps
// its words byte for byte.
TEST_F(UpdateRun, RequestOfSeveralStepsHandsOverOnce)
{
    UT_SKIP_UNDER_EMULATION(kToolReexecutes);
    const std::string tool = "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done "
                             ">> \"$UPDATE_SANDBOX/.board/tool-args\"\necho >> \"$UPDATE_SANDBOX/.board/tool-args\"\n"
                             "printf 100 > \"$UPDATE_SANDBOX/tmp/update_rate.log\"\n";
    struct {
        std::vector<std::string> words;
        const char *para;
        std::string launches;
    } cases[] = {
        {{"all", "config"}, "all config  -w", "[update][-local][" + privateDir() + "][all][config][-w][-loop]\n"},
        {{"uImage", "program", "-f"},
         "uImage program  -f -w",
         "[update][-local][" + privateDir() + "][uImage][program][-f][-w][-loop]\n"},
        {{"all"}, "all  -w", "[update][-local][" + privateDir() + "][all][-w][-loop]\n"},
        {{"program"}, "program  -w", "[update][-local][" + privateDir() + "][program][-w][-loop]\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.para);
        board.remove("/.board/tool-args");
        ASSERT_NE(install(AllPackage(tool)), "");
        std::vector<std::string> args = {"-local", dir};
        args.insert(args.end(), c.words.begin(), c.words.end());
        RunResult r = run(args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(board.read("/.board/tool-args"), c.launches);
        EXPECT_NE(r.out.find(std::string("after encode, szUpdatePara: ") + c.para + "\n"), std::string::npos) << r.out;
        EXPECT_TRUE(board.exists("/pkg/Program.bin"));
    }
}

// A newer tool must see the request this copy was given: every part word,
// -f, the words this copy does not know and -c.
TEST_F(UpdateRun, HandOverPassesTheWholeRequest)
{
    ASSERT_NE(install(AllPackage(kArgsTool)), "");
    RunResult r = run({"-local", dir, "uImage", "program", "-zz", "-f", "-c"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(board.read("/.board/tool-args"),
              "[update][-local][" + privateDir() + "][uImage][program][-f][-zz][-c][-loop]");
}

TEST_F(UpdateRun, HandOverPathRefusesBadPackages)
{
    struct {
        const char *name;
        bool bTool;
        bool bBadCrc;
        int iStatus;
        const char *pszMessage;
    } cases[] = {
        {"damaged package", true, true, 252, "update check crc failed."},
        {"no update tool", false, false, 255, "RelocateUpdate failed."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TEST_PACKAGE_S p = AllPackage(c.bTool ? kArgsTool : "");
        if (c.bBadCrc) {
            p.extra = {"--bad-crc"};
        }
        ASSERT_NE(install(p), "");
        RunResult r = run({"-local", dir, "all", "-newword", "-f"});
        EXPECT_EQ(r.status, c.iStatus) << r.out;
        EXPECT_NE(r.out.find(c.pszMessage), std::string::npos) << r.out;
        EXPECT_FALSE(board.exists("/.board/tool-args"));
        EXPECT_EQ(board.read("/tmp/update_rate.log"), "101");
    }
}

// The head's CRC text keeps its low 32 bits, on 32-bit targets as well: the
// hand-over path must read it as the worker's validity check does.
TEST_F(UpdateRun, HandOverPathKeepsTheLow32BitsOfTheHeadCrc)
{
    ASSERT_NE(install(AllPackage(kArgsTool)), "");
    const std::string path = dir + "/Program.bin";
    std::string bytes = ReadFile(path);
    ASSERT_GT(bytes.size(), 256U);
    std::string head(bytes.c_str(), std::min<std::size_t>(std::strlen(bytes.c_str()), 256));
    std::size_t sep = head.rfind('$');
    ASSERT_NE(sep, std::string::npos);
    unsigned long long crc = std::stoull(head.substr(sep + 1)) + 0x100000000ULL;
    head = head.substr(0, sep + 1) + std::to_string(crc);
    ASSERT_LE(head.size(), 256U);
    bytes.replace(0, 256, head + std::string(256 - head.size(), '\0'));
    WriteFile(path, bytes);

    RunResult r = run({"-local", dir, "all", "-newword"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("update check crc failed."), std::string::npos) << r.out;
    EXPECT_EQ(board.read("/.board/tool-args"), "[update][-local][" + privateDir() + "][all][-newword][-loop]");
}

TEST_F(UpdateRun, HandOverKeepsCheckOnlyAndRefusesDebug)
{
    ASSERT_NE(install(AllPackage(kArgsTool)), "");
    RunResult check = run({"-local", dir, "all", "-c", "-newword"});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(board.read("/.board/tool-args"), "[update][-local][" + privateDir() + "][all][-newword][-c][-loop]");
    board.remove("/.board/tool-args");
    RunResult debug = run({"-local", dir, "uImage", "-d", "-newword"});
    EXPECT_EQ(debug.status, 255) << debug.out;
    EXPECT_NE(debug.out.find("debug mode does not hand over"), std::string::npos) << debug.out;
    EXPECT_FALSE(board.exists("/.board/tool-args"));
}

TEST_F(UpdateRun, OverlongHandOverIsRefusedNotCut)
{
    ASSERT_NE(install(AllPackage(kArgsTool)), "");
    std::vector<std::string> args = {"-local", dir, "all"};
    // Enough unknown words to fill the parameter text but not the parser's buffer.
    for (int i = 0; i < 7; ++i) {
        args.push_back(std::string(60, static_cast<char>('a' + i)));
    }
    RunResult r = run(args);
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("too long"), std::string::npos) << r.out;
    EXPECT_FALSE(board.exists("/.board/tool-args"));
    // The extracted tool must not serve later runs' flash applets.
    EXPECT_FALSE(board.exists("/tmp/busybox"));
    EXPECT_EQ(board.read("/tmp/update_rate.log"), "101");
}

} // namespace
