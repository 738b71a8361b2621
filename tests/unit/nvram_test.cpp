// The NVRAM device, the slave boot command rewrite and the -fix command line.
#include "bootenv/nvram.h"
#include "package/valid.h"
#include "platform/text.h"
#include "support/board_fixture.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

const std::string kMap0Cmd = "sf probe 0;sf read 0x61000000 0x100000 0x300000;"
                             "sf read 0x62000000 0x400000 0x800000;bootm 0x61000000 0x62000000";
const std::string kMap1Cmd = "sf probe 0;sf read 0x91000000  0x100000 0x300000;"
                             "sf read 0x92000000  0x400000 0x800000;bootm 0x91000000 0x92000000";

struct ProcResult {
    int rc = -9;
    int changed = -9;
    std::string value; // the new value when changed
    std::string console;
};

ProcResult Proc(const std::string &value, unsigned char map)
{
    char szValue[NVRAM_VALUE_LEN + 1] = {};
    (void)TEXT_Copy(szValue, value);
    char szNew[NVRAM_VALUE_LEN];
    std::memset(szNew, 'X', sizeof szNew);
    ProcResult r;
    testing::internal::CaptureStdout();
    r.rc = update_nvram_ProcSlaveBootCmd(szValue, szNew, &r.changed, map);
    r.console = testing::internal::GetCapturedStdout();
    if (r.changed == 1) {
        r.value.assign(szNew, TEXT_FieldLen(szNew, sizeof szNew));
    }
    return r;
}

struct RewriteCase {
    const char *pszName;
    std::string value;
    unsigned char map;
    int rc;
    int changed;
    std::string expected; // new value when changed, or a console text that must appear
};

class SlaveBootCmd : public testing::TestWithParam<RewriteCase>
{
};

TEST_P(SlaveBootCmd, Rewrite)
{
    const RewriteCase &c = GetParam();
    ProcResult r = Proc(c.value, c.map);
    EXPECT_EQ(r.rc, c.rc) << r.console;
    EXPECT_EQ(r.changed, c.changed) << r.console;
    if (c.changed == 1) {
        EXPECT_EQ(r.value, c.expected);
    } else {
        EXPECT_NE(r.console.find(c.expected), std::string::npos) << r.console;
    }
}

const std::string k5Map9 = "sf probe 0;sf read 0x91000000 0x100000 0x300000;sf read 0x92000000 0x400000 0x800000;"
                           "sf read 0x93000000 0xc00000 0x100000;bootm 0x91000000 0x92000000 0x93000000";
const std::string kSfTail = ";sf read 0x61000000 0x100000 0x300000;sf read 0x62000000 0x400000 0x800000;"
                            "bootm 0x61000000 0x62000000";
const std::string kSfTail1 = ";sf read 0x91000000  0x100000 0x300000;sf read 0x92000000  0x400000 0x800000;"
                             "bootm 0x91000000 0x92000000";
const std::string kCorrect = "SlaveCmd Env Is Correct";
const std::string kDecode = "Failed to decode bootcmd";

std::string ManyWords(int n)
{
    std::string words;
    for (int i = 0; i < n; ++i) {
        words += " w";
    }
    return words;
}

// A value of exactly 1023 characters (it fits the field) whose rebuild grows
// by one character for each rewritten sf read.
std::string LongValue()
{
    std::string cmd0 = "setenv x ";
    std::string v = ";sf read 0x61000000 0x100000 0x300000;sf read 0x62000000 0x400000 0x800000;"
                    "bootm 0x61000000 0x62000000";
    cmd0 += std::string(NVRAM_VALUE_LEN - 1 - cmd0.size() - v.size(), 'a');
    return cmd0 + v;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SlaveBootCmd,
    testing::Values(
        RewriteCase{"WorkedExampleMap1", kMap0Cmd, 1, 0, 1, kMap1Cmd},
        RewriteCase{"FiveCommandsMap0", k5Map9, 0, 0, 1,
                    "sf probe 0;sf read 0x61000000  0x100000 0x300000;sf read 0x62000000  0x400000 0x800000;"
                    "sf read 0x63000000  0xc00000 0x100000;bootm 0x61000000 0x62000000 0x63000000"},
        RewriteCase{"FirstAddressAlreadyRight",
                    "sf probe 0" + kSfTail.substr(0, kSfTail.rfind(';')) + ";bootm 0x91000000 0x12345678", 1, 0, 0,
                    "SlaveCmd Env Is Correct (0x91000000, 0x12345678, 0), nothing to fix up.\n"},
        RewriteCase{"ThirdAddressAlreadyRight",
                    "a;sf read 0x1 1 1;sf read 0x2 2 2;sf read 0x3 3 3;bootm 1 2 0x63000000", 0, 0, 0, kCorrect},
        RewriteCase{"AddressesWithoutPrefix",
                    "sf probe 0" + kSfTail.substr(0, kSfTail.rfind(';')) + ";bootm\t61000000  62000000", 0, 0, 0,
                    kCorrect},
        RewriteCase{"FourCommandsThreeAddressBootm", "sf probe 0" + kSfTail + " 0x63000000", 1, 0, 1,
                    "sf probe 0" + kSfTail1},
        RewriteCase{"TrailingSemicolonAddsNoCommand", kMap0Cmd + ";", 1, 0, 1, kMap1Cmd},
        RewriteCase{"SemicolonInsideQuotes", "echo 'a;b'" + kSfTail, 1, 0, 1, "echo 'a;b'" + kSfTail1},
        RewriteCase{"SemicolonAfterBackslash", "echo a\\;b" + kSfTail, 1, 0, 1, "echo a\\;b" + kSfTail1},
        RewriteCase{"EscapedQuoteDoesNotOpenQuoting", "echo \\'a" + kSfTail, 1, 0, 1, "echo \\'a" + kSfTail1},
        RewriteCase{"LeadingSemicolonDoesNotSplit", ";x" + kSfTail, 1, 0, 1, ";x" + kSfTail1},
        // The second ';' of ";;" is the first character of the next command.
        RewriteCase{"DoubledSemicolonOpensTheNextCommand", "a;;x" + kSfTail, 1, 0, 1,
                    "a;sf read 0x91000000 ;sf read 0x92000000  0x100000 0x300000;"
                    "sf read 0x93000000  0x400000 0x800000;bootm 0x91000000 0x92000000 0x93000000"},
        RewriteCase{"ShortSfReadKeepsNoRest", "p;sf read 1;sf read 0x62000000 0x4 0x8;bootm 1 2", 1, 0, 1,
                    "p;sf read 0x91000000 ;sf read 0x92000000  0x4 0x8;bootm 0x91000000 0x92000000"},
        RewriteCase{"ThreeCommands", "sf probe 0;sf read 0x61000000 0x1 0x3;bootm 0x61000000 0x62000000", 1, -1, 0,
                    kDecode},
        RewriteCase{"SixCommands", "a;b;c;d;e;bootm 0x61000000 0x62000000", 1, -1, 0, kDecode},
        RewriteCase{"QuoteSwallowsTheRest", "echo 'a" + kSfTail, 1, -1, 0, kDecode},
        RewriteCase{"EmptyValue", "", 1, -1, 0, kDecode},
        RewriteCase{"Map2", kMap0Cmd, 2, -1, 0, "Failed to get img slave mem info"},
        RewriteCase{"OneAddressBootm", "sf probe 0" + kSfTail.substr(0, kSfTail.rfind(';')) + ";bootm 0x61000000", 1,
                    -1, 0, "Ooo, SlaveCmd Env (bootm 0x61000000) parse err!!! ret -1\n"},
        RewriteCase{"FiveWordBootm", "sf probe 0" + kSfTail + " 0x63000000 0x64000000", 1, -1, 0, "parse err!!!"},
        RewriteCase{"TooManyWords", "sf probe 0" + kSfTail + ManyWords(40), 1, -1, 0,
                    "** Too many args (max. 32), parsed 32 **\n"},
        RewriteCase{"RebuildTooLongIsRefused", LongValue(), 1, -1, 0, "does not fit"}),
    [](const testing::TestParamInfo<RewriteCase> &p) { return std::string(p.param.pszName); });

TEST(SlaveBootCmdSplit, LogsEachCommandAndLeavesTheSplitInPlace)
{
    char szValue[NVRAM_VALUE_LEN + 1] = {};
    (void)TEXT_Copy(szValue, kMap0Cmd);
    char szNew[NVRAM_VALUE_LEN] = {};
    int changed = 0;
    testing::internal::CaptureStdout();
    int rc = update_nvram_ProcSlaveBootCmd(szValue, szNew, &changed, 1);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0) << out;
    EXPECT_STREQ(szValue, "sf probe 0");
    EXPECT_NE(out.find("[update_nvram_ProcSlaveBootCmd]0. argv[0]=sf probe 0, argc 4\n"
                       "[update_nvram_ProcSlaveBootCmd]0. argv[1]=sf read 0x61000000 0x100000 0x300000, argc 4\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("OK, SlaveCmd Env (bootm 0x61000000 0x62000000) argc 3 OK\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[update_nvram_ProcSlaveBootCmd]SlaveCmd Env Is InCorrect, Need to fix up to "
                       "newValue(0x91000000, 0x92000000, 0x93000000).\n"),
              std::string::npos)
        << out;
}

TEST(SlaveBootCmdSplit, ValueFillingTheWholeFieldIsRefused)
{
    std::string v(NVRAM_VALUE_LEN, 'a');
    v.replace(0, kMap0Cmd.size(), kMap0Cmd);
    char szValue[NVRAM_VALUE_LEN + 1] = {};
    std::memcpy(szValue, v.data(), NVRAM_VALUE_LEN);
    char szNew[NVRAM_VALUE_LEN] = {};
    int changed = 7;
    testing::internal::CaptureStdout();
    int rc = update_nvram_ProcSlaveBootCmd(szValue, szNew, &changed, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to decode bootcmd");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(changed, 0);
}

struct VersionCase {
    const char *pszCur;
    const char *pszImg;
    int up;
    int down;
};

class SlaveUbootCheck : public testing::TestWithParam<VersionCase>
{
};

TEST_P(SlaveUbootCheck, VersionRows)
{
    const VersionCase &c = GetParam();
    (void)TEXT_Copy(g_szCurPubVersion, c.pszCur);
    (void)TEXT_Copy(g_szImgPubVersion, c.pszImg);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CheckSlaveUbootUp(), c.up);
    EXPECT_EQ(UPDATE_CheckSlaveUbootDown(), c.down);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.up + c.down != 0 ? "\nneed to update slave uboot" : "");
}

INSTANTIATE_TEST_SUITE_P(Rows, SlaveUbootCheck,
                         testing::Values(VersionCase{"B3118P05", "B3119P01", 1, 0},
                                         VersionCase{"B3119P01", "B3118P05", 0, 1}, VersionCase{"B3100", "B3125", 1, 0},
                                         VersionCase{"B3125", "B3101", 0, 1}, VersionCase{"B3119P01", "B3120P01", 0, 0},
                                         VersionCase{"B3117P01", "B3118P09", 0, 0},
                                         VersionCase{"B3218P05", "B3219P01", 0, 0},
                                         VersionCase{"B3219P01", "B3218P05", 0, 0},
                                         VersionCase{"A1318P05", "B3119P01", 0, 0}, VersionCase{"B31", "B3119", 1, 0},
                                         VersionCase{"B3119", "", 0, 1}, VersionCase{"", "", 0, 0}));

// In-process runs against the emulated NVRAM device.
class NvramDevice : public testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(board.ok());
        UT_UseBoardInProcess(board);
        board.clearCalls();
    }
    std::string Nvram() const { return board.read("/dev/hal_nvram"); }
    int Fix(unsigned char map, std::string *out)
    {
        testing::internal::CaptureStdout();
        int rc = UPDATE_UpdateMainEnv(map);
        *out = testing::internal::GetCapturedStdout();
        return rc;
    }
    SandboxBoard board{{"--rootfs", "none"}};
};

TEST_F(NvramDevice, GetAndSet)
{
    NVRAM_ENV_S env{};
    (void)TEXT_Copy(env.szName, "bootdelay");
    ASSERT_EQ(update_nvram_GetEnv(&env), 0);
    EXPECT_STREQ(env.szValue, "1");
    (void)TEXT_Copy(env.szValue, "5");
    ASSERT_EQ(update_nvram_SetEnv(&env), 0);
    EXPECT_EQ(board.calls(), std::vector<std::string>{"NVRAM_SET bootdelay=5"});
    EXPECT_EQ(Nvram(), "slave_bootcmd=" + kMap0Cmd + "\nbootdelay=5\n");
}

TEST_F(NvramDevice, RequestFailuresAreMinusTwo)
{
    NVRAM_ENV_S env{};
    (void)TEXT_Copy(env.szName, "bootdelay");
    (void)TEXT_Copy(env.szValue, "9");
    board.write("/dev/hal_nvram.fail", "get set\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(update_nvram_GetEnv(&env), -2);
    EXPECT_EQ(update_nvram_SetEnv(&env), -2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed to get nvram value of bootdelay, errno(Input/output error)\n"
              "Failed to set nvram value(9) of bootdelay, errno(Input/output error)\n");
    board.remove("/dev/hal_nvram");
    testing::internal::CaptureStdout();
    EXPECT_EQ(update_nvram_GetEnv(&env), -2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open " + board.path("/dev/hal_nvram") + "\n");
    EXPECT_TRUE(board.calls().empty());
}

TEST_F(NvramDevice, FixupWritesOnceAndKeepsOtherVariables)
{
    std::string out;
    ASSERT_EQ(Fix(1, &out), 0) << out;
    EXPECT_EQ(Nvram(), "slave_bootcmd=" + kMap1Cmd + "\nbootdelay=1\n");
    EXPECT_EQ(board.calls(), std::vector<std::string>{"NVRAM_SET slave_bootcmd=" + kMap1Cmd});
    EXPECT_EQ(out.rfind(kMap0Cmd + "\n", 0), 0u) << out;
    EXPECT_NE(out.find("[update_nvram_FixupSlaveCmdEnv4Hi3536]Fixed up Env&Value::: slave_bootcmd => " + kMap1Cmd +
                       " OK \n\nsuccess to update env"),
              std::string::npos)
        << out;

    board.clearCalls();
    ASSERT_EQ(Fix(1, &out), 0) << out;
    EXPECT_TRUE(board.calls().empty());
    EXPECT_NE(out.find(kCorrect), std::string::npos);
    EXPECT_EQ(Nvram(), "slave_bootcmd=" + kMap1Cmd + "\nbootdelay=1\n");
}

TEST_F(NvramDevice, FailedSetKeepsTheOldValue)
{
    board.write("/dev/hal_nvram.fail", "set\n");
    std::string before = Nvram();
    std::string out;
    EXPECT_EQ(Fix(1, &out), -2);
    EXPECT_EQ(Nvram(), before);
    EXPECT_NE(out.find("Failed to set nvram value(" + kMap1Cmd + ") of slave_bootcmd, errno(Input/output error)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("]To Fixed up Env slave_bootcmd=>" + kMap1Cmd + " err, ret -2\n\nFailed to update main env"),
              std::string::npos)
        << out;
}

TEST_F(NvramDevice, RefusedRebuildWritesNothing)
{
    board.write("/dev/hal_nvram", "slave_bootcmd=" + LongValue() + "\n");
    std::string before = Nvram();
    std::string out;
    EXPECT_EQ(Fix(1, &out), -1);
    EXPECT_EQ(Nvram(), before);
    EXPECT_TRUE(board.calls().empty());
    EXPECT_NE(out.find("]Proc SlaveBootCmd Env slave_bootcmd=>setenv x aaa"), std::string::npos) << out;
    EXPECT_NE(out.find(" err, bChanged 0, ret -1\n\nFailed to update main env"), std::string::npos) << out;
}

TEST_F(NvramDevice, MissingVariableFailsTheGet)
{
    board.write("/dev/hal_nvram", "bootdelay=1\n");
    std::string out;
    EXPECT_EQ(Fix(0, &out), -2);
    EXPECT_EQ(out, "Failed to get nvram value of slave_bootcmd, errno(No such file or directory)\n"
                   "faild to get etnv, name slave_bootcmd\n\nFailed to update main env");
}

// The check before a run reads and rebuilds as the fix-up does, and never
// sets: the value stays until the run's fix-up, and what the fix-up would
// fail on before its set fails the check with the same result.
TEST_F(NvramDevice, CheckRebuildsWithoutSetting)
{
    struct Case {
        const char *name;
        std::string value; // slave_bootcmd, or empty: the variable is missing
        unsigned char map;
        int rc;
    } const cases[] = {
        {"map 0 to map 1", kMap0Cmd, 1, 0},
        {"already map 1", kMap1Cmd, 1, 0},
        {"too long when rebuilt", LongValue(), 1, -1},
        {"unknown map", kMap0Cmd, 2, -1},
        {"missing", "", 0, -2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        board.write("/dev/hal_nvram", (c.value.empty() ? "" : "slave_bootcmd=" + c.value + "\n") + "bootdelay=1\n");
        const std::string before = Nvram();
        board.clearCalls();
        testing::internal::CaptureStdout();
        EXPECT_EQ(update_nvram_CheckSlaveCmdEnv(c.map), c.rc);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(Nvram(), before);
        EXPECT_TRUE(board.calls().empty());
        EXPECT_EQ(out.find("nothing erased") != std::string::npos, c.rc != 0) << out;
        std::string fixOut;
        EXPECT_EQ(Fix(c.map, &fixOut), c.rc) << fixOut;
    }
}

// The command line end to end with the real sandbox binary.
class FixCommandLine : public testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(board.ok()); }
    std::vector<std::string> NvramSets() const
    {
        std::vector<std::string> sets;
        for (const std::string &l : board.calls()) {
            if (l.rfind("NVRAM_SET ", 0) == 0) {
                sets.push_back(l);
            }
        }
        return sets;
    }
    SandboxBoard board{{"--rootfs", "none"}};
};

TEST_F(FixCommandLine, Fix1ThenFix0)
{
    RunResult r = board.run({"update", "-fix", "1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nsuccess to update env"), std::string::npos) << r.out;
    EXPECT_EQ(board.read("/dev/hal_nvram"), "slave_bootcmd=" + kMap1Cmd + "\nbootdelay=1\n");
    EXPECT_EQ(NvramSets(), std::vector<std::string>{"NVRAM_SET slave_bootcmd=" + kMap1Cmd});
    EXPECT_EQ(board.read("/var/log/update.log"), ""); // -fix opens no trace log

    board.clearCalls();
    r = board.run({"update", "-fix", "1"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(NvramSets().empty());

    // Each rewrite keeps the old blank before the offset, so map 0 comes back
    // with one blank more.
    const std::string back = "sf probe 0;sf read 0x61000000   0x100000 0x300000;"
                             "sf read 0x62000000   0x400000 0x800000;bootm 0x61000000 0x62000000";
    r = board.run({"update", "-fix", "0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(board.read("/dev/hal_nvram"), "slave_bootcmd=" + back + "\nbootdelay=1\n");
    EXPECT_EQ(NvramSets(), std::vector<std::string>{"NVRAM_SET slave_bootcmd=" + back});

    board.clearCalls();
    r = board.run({"update", "-fix", "0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(NvramSets().empty());
}

TEST_F(FixCommandLine, FailureIsTheExitStatus)
{
    board.write("/dev/hal_nvram.fail", "set\n");
    RunResult r = board.run({"update", "-fix", "1"});
    EXPECT_EQ(r.status, 254) << r.out << r.err; // -2
    EXPECT_NE(r.out.find("\nFailed to update main env"), std::string::npos) << r.out;
    EXPECT_EQ(board.read("/dev/hal_nvram"), "slave_bootcmd=" + kMap0Cmd + "\nbootdelay=1\n");
}

} // namespace
