/*
 * Runs command lines through the parser and compares the request it fills, its result code and the
 * words it hands back, then covers the checks on the remote side and the encoders that turn a
 * request into words again. Parse is the common entry: it selects a device profile into the global
 * g_pstDevProfile, builds an argv and returns the outcome by value. The global stays set after the
 * call, so a test whose result hangs on the supported parts names its profile. The path and user
 * checks pass Parse's request on to UPDATE_CheckRemote, while the encoder tests fill theirs by
 * hand.
 */
#include "flash/profile.h"
#include "main/cmdline.h"
#include "update/handover.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace
{

struct Parsed {
    int rc;
    UPDATE_REQUEST_S req;
    std::string extra;
};

// The words come by value because the parser is given writable char pointers into them; the
// caller's list stays untouched. The one profile number is used for both ids of the selection.
Parsed Parse(std::vector<std::string> words, std::uint32_t profile = 7)
{
    DEVICE_PROFILE_S *p = nullptr;
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // Parsed cannot do.
    EXPECT_EQ(UPDATE_SelectDevProfileIds(&p, profile, profile), 0);
    g_pstDevProfile = p;
    // The command name takes argv[0] and counts in argc, so {"-fix"} is parsed with a count of 2
    // and {"-fix", "1"} with 3.
    words.insert(words.begin(), "update");
    // Pointers are collected only after the insert above. Inserting moves the strings, and a short
    // string keeps its text inside the object, so pointers taken earlier would dangle.
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    // The closing null follows the convention for argv and is left out of argc, which is taken
    // from words.size().
    argv.push_back(nullptr);
    // Request and buffer start zeroed, so a parse that ends early is compared against known values
    // and the buffer is a valid empty string even if nothing is written to it.
    Parsed out{};
    char extra[UPDATE_PARA_LEN] = {};
    // What the parser prints is captured and dropped; it keeps the test log short and leaves a
    // caller free to start a capture of its own afterwards.
    testing::internal::CaptureStdout();
    out.rc = UPDATE_ParseArgs(static_cast<int>(words.size()), argv.data(), &out.req, extra);
    testing::internal::GetCapturedStdout();
    out.extra = extra;
    return out;
}

// One row of the table below. The braces there fill the members by position, so a new member
// belongs at the end or every row has to change.
struct ParseCase {
    std::vector<std::string> words;
    // A result of -1 does not mean an untouched request: the "-newword" row still expects 0xe3 and
    // gets its word back in extra, whereas a count outside the range leaves the mask at 0.
    int rc;
    // Part bits are or'ed together: uImage 0x1, program.img 0x2, u-boot.bin 0x4 and config.img
    // 0x8, with 0x40 on top, make the 0x4f of the -ftp row.
    unsigned mask;
    unsigned info;
    unsigned trans;
    unsigned reboot;
    std::string extra;
};

// GoogleTest finds this overload through the argument's namespace and prints the command line of a
// failing row with it, instead of the raw bytes of the struct.
void PrintTo(const ParseCase &c, std::ostream *os)
{
    for (const std::string &w : c.words) {
        *os << w << ' ';
    }
}

class ParseTable : public testing::TestWithParam<ParseCase>
{
};

TEST_P(ParseTable, FieldsAndResult)
{
    const ParseCase &c = GetParam();
    Parsed p = Parse(c.words);
    // Non-fatal checks, so that one run shows each field a row gets wrong.
    EXPECT_EQ(p.rc, c.rc);
    EXPECT_EQ(p.req.usUpdateType, c.mask);
    EXPECT_EQ(p.req.usInfoType, c.info);
    EXPECT_EQ(p.req.usTransType, c.trans);
    EXPECT_EQ(p.req.usRebootFlag, c.reboot);
    EXPECT_EQ(p.extra, c.extra);
}

// Test names must be unique and made of letters, digits and underscores. The index makes them
// unique even when two rows agree after cutting and replacing; {"-v", "all"} as row 0 becomes
// "n0_v_all_".
std::string CaseName(const testing::TestParamInfo<ParseCase> &info)
{
    std::string name = "n" + std::to_string(info.index);
    for (const std::string &w : info.param.words) {
        for (char c : w.substr(0, 12)) {
            // The cast is needed because isalnum is undefined for negative values, which a plain
            // char may hold.
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        name += '_';
    }
    return name;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    CommandLines, ParseTable,
    testing::Values(
        // file words after -v select parts again; before it they are cleared
        ParseCase{{"-v", "all"}, 0, 0xa3 | 0x0, 20, 0, 1, ""},
        ParseCase{{"all", "-v"}, 0, 0, 20, 0, 1, ""},
        ParseCase{{"-h"}, 0, 0, 30, 0, 1, ""},
        ParseCase{{"-i"}, 0, 0, 0, 0, 1, ""},
        // the count includes the command name: -tftp needs at least one word after the address
        ParseCase{{"-tftp", "10.0.0.2"}, -1, 0, 30, 0, 1, ""},
        ParseCase{{"-tftp", "10.0.0.2", "-w"}, 0, 0x40, 30, 0, 0, ""},
        ParseCase{{"-tftp", "10.0.0.2", "all"}, 0, 0xa3 | 0x40, 30, 0, 1, ""},
        ParseCase{{"-tftp", "10.0.0.2", "all", "-loop"}, 0, 0xa3, 30, 0, 1, ""},
        ParseCase{{"-ftp", "10.0.0.2", "uImage", "program.img", "u-boot.bin", "config.img"}, 0, 0x4f, 30, 1, 1, ""},
        ParseCase{{"-mycloud", "http://x/p", "activex"}, 0, 0x60, 30, 5, 1, ""},
        // -local sets the reboot flag: a -wait before it is overridden
        ParseCase{{"-wait", "-local", "/mnt", "all"}, 0, 0xe3, 30, 3, 1, ""},
        ParseCase{{"-local", "/mnt", "all", "-wait"}, 0, 0xe3, 30, 3, 0, ""},
        ParseCase{{"-tftp", "10.0.0.2", "all", "-newword"}, -1, 0xe3, 30, 0, 1, "-newword "},
        // -web only counts; inside the loop it is an unknown word with its value
        ParseCase{{"-web", "10.0.0.9"}, -1, 0x40, 30, 0, 1, "-web 10.0.0.9 "},
        ParseCase{{"-fix", "1"}, 0, 0x40, 30, 0, 1, ""},
        ParseCase{{"-fix", "2"}, -1, 0x40, 30, 0, 1, "2 "},
        // count rules: outside the range ends at once with defaults
        ParseCase{{"-fix"}, -1, 0, 30, 0, 1, ""},
        ParseCase{{"-tftp", "10.0.0.2", "a", "b", "c", "d", "e", "f", "g", "h"}, -1, 0, 30, 0, 1, ""},
        ParseCase{{"-mycloud", "u"}, -1, 0, 30, 0, 1, ""}),
    CaseName);

// The slave boot loader is bit 0x100. Under the 0xff of profile 0 it is masked away and only 0x40
// is left, with a result of 0 all the same; under profile 7 it passes and gives 0x140.
TEST(ParseArgs, SlaveWordIsFilteredByTheProfileMask)
{
    // profile 0 supports 0xff: the slave boot loader bit is silently dropped
    Parsed p = Parse({"-tftp", "10.0.0.2", "slaveuboot"}, 0);
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.req.usUpdateType, 0x40);
    Parsed q = Parse({"-tftp", "10.0.0.2", "slaveuboot", "tvconfig"}, 7);
    EXPECT_EQ(q.req.usUpdateType, 0x140); // tvconfig is outside 0x7ff
}

TEST(ParseArgs, DefaultsAndValues)
{
    Parsed p = Parse({"-ftp", "10.0.0.2", "-u", "operator", "-p", "s3cret", "-path", "/fw", "-f", "-c", "-d",
                      "program"});
    EXPECT_EQ(p.rc, 0);
    EXPECT_STREQ(p.req.szRemote, "10.0.0.2");
    EXPECT_STREQ(p.req.szUser, "operator");
    EXPECT_STREQ(p.req.szPassword, "s3cret");
    EXPECT_STREQ(p.req.szPath, "/fw");
    EXPECT_EQ(p.req.usPathFlag, 1);
    EXPECT_EQ(p.req.usForceFlag, 1);
    EXPECT_EQ(p.req.usCheckFlag, 1);
    EXPECT_EQ(p.req.usDebugFlag, 1);
    // "-r" is here to satisfy the count rule, which wants a word after the address. With neither
    // -u nor -p given, the user and password fields hold the defaults.
    Parsed d = Parse({"-tftp", "10.0.0.2", "-r"});
    EXPECT_STREQ(d.req.szUser, "admin");
    EXPECT_STREQ(d.req.szPassword, UPDATE_DEFAULT_PASSWORD);
}

// Each value is longer than its field and must be cut, not refused: 40 characters to 31, 600 to
// 511 and 300 to 255. With the terminator these fill 32, 512 and 256 bytes.
TEST(ParseArgs, FieldsAreCutToTheirLengths)
{
    std::string user(40, 'u');
    std::string path(600, 'p');
    std::string url(300, 'h');
    Parsed p = Parse({"-ftp", "10.0.0.2", "-u", user, "-path", path});
    EXPECT_EQ(std::string(p.req.szUser), user.substr(0, 31));
    // clang-format on
    EXPECT_EQ(std::string(p.req.szPath), path.substr(0, 511));
    Parsed c = Parse({"-mycloud", url, "all"});
    EXPECT_EQ(std::string(c.req.szCloudUrl), url.substr(0, 255));
}

TEST(ParseArgs, OptionWithoutItsValueIsRefused)
{
    // Each option stands last, so the place of its value holds only the null that closes argv. The
    // parser has to notice this before it copies a value.
    for (const char *opt : {"-u", "-p", "-path", "-P", "-local"}) {
        Parsed p = Parse({"-tftp", "10.0.0.2", "all", opt});
        EXPECT_EQ(p.rc, UPDATE_PARSE_REFUSED) << opt;
    }
}

// The unknown words are kept as shell words, so that each stays one word on
// the hand-over's command line; ordinary words stay as they are.
TEST(ParseArgs, ExtraWordsAreKeptAsOneShellWordEach)
{
    // Words of plain characters, "=,@%" among them, stay bare; a space, ';' or '$' brings single
    // quotes. A quote inside a word closes the quoting, is escaped and opens it again, and an
    // empty word becomes '' so that it does not vanish from the line.
    struct {
        std::vector<std::string> words;
        std::string extra;
    } cases[] = {
        {{"-newword", "x=1,y@z%"}, "-newword x=1,y@z% "},
        {{"-w -force"}, "'-w -force' "},
        {{"a;b", "it's"}, "'a;b' 'it'\\''s' "},
        {{"", "$(x)"}, "'' '$(x)' "},
    };
    for (const auto &c : cases) {
        std::vector<std::string> words = {"-tftp", "10.0.0.2", "all"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        Parsed p = Parse(words);
        EXPECT_EQ(p.rc, UPDATE_PARSE_UNKNOWN) << c.extra;
        EXPECT_EQ(p.extra, c.extra);
    }
}

TEST(ParseArgs, ExtraWordsThatDoNotFitAreRefused)
{
    // One such word takes 301 characters with its space and fits in UPDATE_PARA_LEN; two need 602
    // and do not. The second parse must be refused as a whole, not handed on with a shortened
    // list.
    std::string big(300, 'x');
    Parsed ok = Parse({"-local", "/mnt", big});
    EXPECT_EQ(ok.rc, -1);
    EXPECT_EQ(ok.extra, big + " ");
    Parsed refused = Parse({"-local", "/mnt", big, big});
    EXPECT_EQ(refused.rc, UPDATE_PARSE_REFUSED);
}

struct IpCase {
    const char *text;
    int rc;
    const char *out;
};

// A group is limited by its number of digits, so 999 passes and 1234 does not. In these rows a bad
// group closed by a dot reports (j), while a fault in the last group or in the number of groups
// reports (i). A character that is neither digit nor dot gives -1 without a message.
TEST(CheckIpAddr, GroupsDotsAndMessages)
{
    const IpCase cases[] = {
        {"10.0.0.2", 0, ""},
        {"999.1.1.1", 0, ""},
        {"1.2.3", -1, "ip address  error(i)"},
        {"1..2.3", -1, "ip address  error(j)"},
        {"1234.1.1.1", -1, "ip address  error(j)"},
        {"1.1.1.1234", -1, "ip address  error(i)"},
        {"1.1.1.1.", -1, "ip address  error(i)"},
        {"a.b.c.d", -1, ""},
        {"1.2.3.4x", -1, ""},
        {"", -1, "ip address  error(i)"},
    };
    for (const IpCase &c : cases) {
        testing::internal::CaptureStdout();
        int rc = UPDATE_CheckIpAddr(c.text);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, c.rc) << c.text;
        EXPECT_EQ(out, c.out) << c.text;
    }
}

TEST(CheckRemote, LocalAndCloudNeedNoAddress)
{
    // The zeroed request has an empty address, which local and cloud transfers accept. The same
    // request under TFTP is answered with the usage text.
    UPDATE_REQUEST_S req{};
    req.usTransType = UPDATE_TRANS_LOCAL;
    EXPECT_EQ(UPDATE_CheckRemote(&req), 0);
    req.usTransType = UPDATE_TRANS_CLOUD;
    EXPECT_EQ(UPDATE_CheckRemote(&req), 0);
    req.usTransType = UPDATE_TRANS_TFTP;
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CheckRemote(&req), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Usage: update PROTOCOL"), std::string::npos);
    std::strcpy(req.szRemote, "a.b.c.d");
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CheckRemote(&req), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid remote address: a.b.c.d\n");
}

// A path or FTP user name that the fetch tool would take for an option is
// refused with the address, before anything runs.
TEST(CheckRemote, PathOrUserThatWouldBeAnOptionIsRefused)
{
    // The rows also fix the limits of the rule: the user name matters for ftp only, the password
    // is not looked at, a dash inside the path ("fw/-x") is fine, and local and cloud sources may
    // begin with one.
    struct {
        std::vector<std::string> words;
        int rc;
        const char *message;
    } cases[] = {
        {{"-tftp", "10.0.0.2", "all", "-path", "-x"}, -1, "refused remote path -x: it begins with '-'"},
        {{"-ftp", "10.0.0.2", "all", "-P", "--help"}, -1, "refused remote path --help: "},
        {{"-ftp", "10.0.0.2", "all", "-u", "-v"}, -1, "refused ftp user name -v: "},
        {{"-tftp", "10.0.0.2", "-d", "uImage", "-path", "-x"}, -1, "refused remote path -x: "},
        {{"-tftp", "-1.2.3.4", "all"}, -1, "invalid remote address: -1.2.3.4\n"},
        {{"-ftp", "10.0.0.2", "all", "-p", "-pw", "-path", "fw/-x"}, 0, ""},
        {{"-tftp", "10.0.0.2", "all", "-u", "-v"}, 0, ""},
        {{"-local", "-x", "all"}, 0, ""},
        {{"-mycloud", "-x", "all"}, 0, ""},
    };
    for (const auto &c : cases) {
        Parsed p = Parse(c.words);
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_CheckRemote(&p.req), c.rc) << c.words.back();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // An accepted row has "" as its message, which find locates in any text, so this line is
        // what proves that acceptance prints nothing.
        EXPECT_EQ(out.empty(), c.rc == 0) << out;
    }
}

TEST(Encoders, TypeFlagsAndPara)
{
    struct TypeCase {
        unsigned mask;
        int quiet;
        const char *text;
    };
    // One bit gives its own word. For 0x3 the quiet argument decides between "all " and no text,
    // and a mask without a word leaves the buffer empty; the result is 0 in each of these cases.
    const TypeCase types[] = {
        {0x1, 1, "uImage "},
        {0x2, 0, "program "},
        {0x4, 1, "uboot "},
        {0x8, 1, "config "},
        {0x20, 1, "activex "},
        {0x100, 1, "slaveuboot "},
        {0x200, 1, "slavekernel "},
        {0x400, 1, "slaveprogram "},
        {0xa3, 1, "all "},
        {0x3, 0, "all "},
        {0x3, 1, ""},
        {0x10, 1, ""},
    };
    for (const TypeCase &t : types) {
        char para[UPDATE_PARA_LEN] = {};
        EXPECT_EQ(UPDATE_EncodeType(t.mask, t.quiet, para), 0);
        EXPECT_STREQ(para, t.text) << t.mask;
    }
    // The flags are appended, each with a space before it, to a word that already ends in one:
    // hence the two spaces in "program  -w". The arguments are force and reboot, and no reboot is
    // written as -w.
    char para[UPDATE_PARA_LEN] = "program ";
    EXPECT_EQ(UPDATE_EncodeFlags(0, 0, para), 0);
    EXPECT_STREQ(para, "program  -w");
    char forced[UPDATE_PARA_LEN] = "all ";
    EXPECT_EQ(UPDATE_EncodeFlags(1, 1, forced), 0);
    EXPECT_STREQ(forced, "all  -f -r");

    UPDATE_REQUEST_S req{};
    // 0x40 has no word of its own, and here a set reboot flag and a clear force flag add nothing,
    // so just "all " and the extra words remain.
    req.usUpdateType = 0xa3 | 0x40;
    req.usRebootFlag = 1;
    char hand[UPDATE_PARA_LEN] = {};
    EXPECT_EQ(UPDATE_EncodePara(&req, "-newword ", hand), 0);
    EXPECT_STREQ(hand, "all -newword ");
    req.usUpdateType = 0x3 | 0x40;
    req.usForceFlag = 1;
    req.usRebootFlag = 0;
    char hand2[UPDATE_PARA_LEN] = {};
    EXPECT_EQ(UPDATE_EncodePara(&req, "x ", hand2), 0);
    EXPECT_STREQ(hand2, "uImage program -f -w x "); // every part, not only a mask of one

    // The 0xa3 group is taken first as "all" and what is left is spelled out: 0xa3 | 0x4 gives
    // "all uboot ", while 0x1 | 0x8 | 0x400 lacks the group and is listed part by part.
    struct {
        unsigned mask;
        const char *text;
    } parts[] = {
        {0x40, ""},
        {0xa3 | 0x4 | 0x40, "all uboot "},
        {0x1 | 0x8 | 0x400, "uImage config slaveprogram "},
        {0x800, "tvconfig "},
    };
    req.usForceFlag = 0;
    req.usRebootFlag = 1;
    for (const auto &c : parts) {
        req.usUpdateType = static_cast<std::uint16_t>(c.mask);
        char words[UPDATE_PARA_LEN] = {};
        EXPECT_EQ(UPDATE_EncodePara(&req, "", words), 0);
        EXPECT_STREQ(words, c.text) << c.mask;
    }
}

TEST(Encoders, TextThatDoesNotFitIsRefusedAndLeftAsItWas)
{
    char para[UPDATE_PARA_LEN];
    std::memset(para, 'a', 509);
    para[509] = '\0';
    EXPECT_EQ(UPDATE_EncodeFlags(1, 0, para), -1); // " -f -w" needs 6 more
    EXPECT_EQ(std::strlen(para), 509u);
    // "program " would need 8 more characters. The length is still 509 afterwards, so the encoder
    // has to test for room before it writes, not append as much as fits.
    EXPECT_EQ(UPDATE_EncodeType(0x2, 0, para), -1);
    EXPECT_EQ(std::strlen(para), 509u);
}

} // namespace
