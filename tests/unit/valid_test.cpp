/*
 * Tests the version check and the board list check an update must pass, and the decision whether
 * the environment needs an update. Package fields are built as raw fixed-size buffers, because the
 * checks split them at '$' in place, so a call needs a fresh copy. In the Validity fixture, files
 * on a sandbox board give the installed facts, and check() hands head and list to
 * UPDATE_CheckUpdateValid. That call leaves version strings in globals; UPDATE_NeedUpdateEnv works
 * from two of them, so its test sets those first.
 */
#include "package/package.h"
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

// The list in a buffer of exactly the package's field size (no NUL after a
// full field), as the worker reads it.
std::vector<char> CompatField(const std::string &text)
{
    // The zero fill puts a NUL after a short list. A list of PACKAGE_COMPAT_LEN bytes or more
    // fills the field and gets none; what is longer is cut.
    std::vector<char> f(PACKAGE_COMPAT_LEN, '\0');
    std::memcpy(f.data(), text.data(), text.size() < f.size() ? text.size() : f.size());
    return f;
}

int Compatible(const std::string &list, const char *board, std::string *out = nullptr)
{
    std::vector<char> f = CompatField(list);
    testing::internal::CaptureStdout();
    int ret = UPDATE_CheckBoardCompatible(f.data(), board);
    std::string text = testing::internal::GetCapturedStdout();
    if (out != nullptr) {
        *out = text;
    }
    return ret;
}

// Puts last at position n, behind n - 1 fillers: Items(3, "A") gives "OTHER-1$OTHER-2$A".
std::string Items(int n, const std::string &last)
{
    std::string s;
    for (int i = 1; i < n; ++i) {
        s += "OTHER-" + std::to_string(i) + "$";
    }
    return s + last;
}

TEST(BoardCompatible, Items)
{
    // The first 19 characters are "NVR-7816-B-ABCDEFGH". An item that agrees with the board name
    // that far matches, whatever follows; one of 18 characters would have to equal the whole name.
    const std::string board25 = "NVR-7816-B-ABCDEFGH-1234"; // 24 + 1
    const std::string b25 = board25 + "Z";
    struct Case {
        const char *what;
        std::string list;
        std::string board;
        int ret;
    };
    // Only the first 64 items count. A '$' at the end opens one more, empty item, and that item is
    // what matches an empty board name; "A" alone has none.
    const Case cases[] = {
        {"only item", "NVR-1", "NVR-1", 0},
        {"second item", "X$NVR-1$Y", "NVR-1", 0},
        {"prefix of the board only", "NVR-", "NVR-1", -1},
        {"board a prefix of the item", "NVR-12", "NVR-1", -1},
        {"64th item", Items(64, "NVR-1"), "NVR-1", 0},
        {"only the 65th item", Items(65, "NVR-1"), "NVR-1", -1},
        {"19-character prefix of a 25-character board", b25.substr(0, 19) + "xxxxxx", b25, 0},
        {"19 characters exactly", b25.substr(0, 19), b25, 0},
        {"18 characters", b25.substr(0, 18), b25, -1},
        {"trailing $ and an empty board", "A$", "", 0},
        {"trailing $ and a board", "A$", "B", -1},
        {"no trailing $, empty board", "A", "", -1},
        {"empty list, empty board", "", "", 0},
        {"empty list", "", "NVR-1", -1},
    };
    for (const Case &c : cases) {
        std::string msg;
        EXPECT_EQ(Compatible(c.list, c.board.c_str(), &msg), c.ret) << c.what;
        EXPECT_EQ(msg, c.ret == 0 ? "" : "Board type is not compatible.") << c.what;
    }
}

TEST(BoardCompatible, FullFieldWithoutNulIsReadToItsEndOnly)
{
    // 27 items of 64 bytes with their '$', then one of 64 bytes that ends the field.
    std::string list;
    for (int i = 0; i < 27; ++i) {
        list += std::string(63, static_cast<char>('a' + i % 26)) + "$";
    }
    std::string lastItem = "NVR-7816-B" + std::string(54, 'q');
    list += lastItem;
    // 27 * 64 + 64 = 1792 bytes fill the field, so neither a '$' nor a NUL follows the last item.
    ASSERT_EQ(list.size(), PACKAGE_COMPAT_LEN);
    // The 19-character name matches the 64-character item by its first 19 characters. The second
    // name matches nothing, so that search has to stop at the end of the field by length.
    EXPECT_EQ(Compatible(list, lastItem.substr(0, 19).c_str()), 0);
    EXPECT_EQ(Compatible(list, "NVR-none"), -1);
}

TEST(BoardCompatible, SplitsTheListInPlace)
{
    std::vector<char> f = CompatField("X$NVR-1$Y");
    EXPECT_EQ(UPDATE_CheckBoardCompatible(f.data(), "NVR-1"), 0);
    // Both '$' have become NUL: the one at index 1 ends "X", the one at index 7 ends "NVR-1".
    EXPECT_STREQ(f.data(), "X");
    EXPECT_STREQ(f.data() + 2, "NVR-1");
}

class Validity : public testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(board.ok());
        UT_UseBoardInProcess(board);
    }
    void installed(const std::string &pub, const std::string &inner = "KPLQW714T268M55-R1") const
    {
        board.write("/.version", "PUB:" + pub + "\nINN:" + inner + "\nBUILD:2026-01-15 10:20:30\n");
    }
    // The newline is needed: UPDATE_GetBoardType drops the last character it reads, so "NVR-1"
    // alone would become "NVR-".
    void boardType(const std::string &type) const { board.write("/proc/board_type", type + "\n"); }

    // Runs the check on a head and list held as the worker holds them.
    int check(unsigned force, const std::string &head, const std::string &list, std::uint32_t *crc,
              std::string *out = nullptr)
    {
        // Clearing wipes the former head, and the extra byte of headBuf keeps a NUL behind a head
        // of full length.
        std::memset(headBuf, 0, sizeof headBuf);
        std::memcpy(headBuf, head.data(), head.size() < PACKAGE_HEAD_LEN ? head.size() : PACKAGE_HEAD_LEN);
        compat = CompatField(list);
        testing::internal::CaptureStdout();
        int ret = UPDATE_CheckUpdateValid(force, headBuf, compat.data(), crc);
        std::string text = testing::internal::GetCapturedStdout();
        if (out != nullptr) {
            *out = text;
        }
        return ret;
    }

    SandboxBoard board{{"--rootfs", "none"}};
    char headBuf[PACKAGE_HEAD_LEN + 1] = {};
    std::vector<char> compat;
};

TEST_F(Validity, VersionGateAndBoardCheck)
{
    struct Case {
        const char *what;
        unsigned force;
        const char *installedPub;
        const char *imagePub;
        const char *list;
        int ret;
    };
    // 0 accepts, -2 refuses for the version, -3 for the board. Forcing lifts the version rule but
    // not the board check.
    const Case cases[] = {
        {"newer", 0, "B1234P04", "B1234P05", "X$NVR-1", 0},
        {"equal", 0, "B1234P05", "B1234P05", "NVR-1", -2},
        {"older", 0, "B1234P05", "B1234P04", "NVR-1", -2},
        {"another line", 0, "B1234P04", "B1534P05", "NVR-1", -2},
        {"unparsable image version", 0, "B1234P04", "Z1234P05", "NVR-1", -2},
        {"older but forced", 1, "B1234P05", "B1234P01", "NVR-1", 0},
        {"forced but another board", 1, "B1234P05", "B1234P01", "NVR-2$NVR-3", -3},
        {"newer but another board", 0, "B1234P04", "B1234P05", "NVR-2", -3},
    };
    boardType("NVR-1");
    for (const Case &c : cases) {
        installed(c.installedPub);
        std::uint32_t crc = 0;
        std::string out;
        std::string head = std::string("INNER-1$field1$") + c.imagePub + "$12345";
        EXPECT_EQ(check(c.force, head, c.list, &crc, &out), c.ret) << c.what;
        // The CRC (field 3, counted from 0) is stored on refusal too. The first '$' of the head
        // has become NUL, so headBuf now reads as field 0 alone.
        EXPECT_EQ(crc, 12345u) << c.what;
        EXPECT_STREQ(headBuf, "INNER-1") << c.what;
        // The version values are left for the later steps, also on refusal.
        EXPECT_STREQ(g_szImgPubVersion, c.imagePub) << c.what;
        EXPECT_STREQ(g_szCurPubVersion, c.installedPub) << c.what;
        EXPECT_STREQ(g_szCurInnerVersion, "KPLQW714T268M55-R1") << c.what;
        if (c.ret == -2) {
            EXPECT_NE(out.find("Local version bigger than or equal as update version, not need update!"),
                      std::string::npos)
                << c.what << ": " << out;
        }
        if (c.ret == -3) {
            EXPECT_EQ(out, "Board type is not compatible.") << c.what;
        }
    }
}

TEST_F(Validity, CrcField)
{
    struct Case {
        const char *field3;
        std::uint32_t crc;
    };
    // The number is reduced to its low 32 bits: 4294967296 is 2^32 and gives 0, -1 wraps to
    // 4294967295. Sixteen nines are 10^16 - 1, whose low 32 bits are 1874919423. Leading blanks
    // are skipped, and reading stops at the first character that is no digit.
    const Case cases[] = {
        {"$4294967295", 4294967295u},
        {"$123abc", 123u},
        {"$ 42", 42u},
        {"$-1", 4294967295u},
        {"$4294967296", 0u},
        {"$99999999999999999", 1874919423u}, // cut to 16 digits
        {"$", 0u},
        {"$77$more$fields", 77u},
    };
    installed("B1234P04");
    boardType("NVR-1");
    for (const Case &c : cases) {
        std::uint32_t crc = 555;
        EXPECT_EQ(check(0, std::string("I$f$B1234P05") + c.field3, "NVR-1", &crc), 0) << c.field3;
        EXPECT_EQ(crc, c.crc) << c.field3;
        EXPECT_STREQ(headBuf, "I") << c.field3;
    }
    // Without a field 3 the caller's value stays.
    std::uint32_t crc = 555;
    EXPECT_EQ(check(0, "I$f$B1234P05", "NVR-1", &crc), 0);
    EXPECT_EQ(crc, 555u);
    EXPECT_STREQ(g_szImgPubVersion, "B1234P05");
    // A head with one field: no public version, so not newer.
    EXPECT_EQ(check(0, "I", "NVR-1", &crc), -2);
    EXPECT_EQ(crc, 555u);
    EXPECT_STREQ(g_szImgPubVersion, "");
}

TEST_F(Validity, FullHeadWithoutNul)
{
    installed("B1234P04");
    boardType("NVR-1");
    // The text before the filler has 15 characters, so the head is exactly PACKAGE_HEAD_LEN long.
    std::string head = "I$f$B1234P05$9$" + std::string(PACKAGE_HEAD_LEN - 15, 'x');
    ASSERT_EQ(head.size(), PACKAGE_HEAD_LEN);
    std::uint32_t crc = 0;
    EXPECT_EQ(check(0, head, "NVR-1", &crc), 0);
    EXPECT_EQ(crc, 9u);
}

TEST_F(Validity, UnreadableInstalledVersion)
{
    board.remove("/.version");
    boardType("NVR-1");
    (void)TEXT_Copy(g_szCurPubVersion, "kept");
    std::uint32_t crc = 1;
    // Forcing does not help here: without an installed version the call ends before it stores the
    // CRC (still 1, not 5) or changes the global.
    EXPECT_EQ(check(1, "I$f$B1234P05$5", "NVR-1", &crc), -2);
    EXPECT_EQ(crc, 1u);
    EXPECT_STREQ(g_szCurPubVersion, "kept");
}

TEST_F(Validity, UnreadableBoardTypeMustBeListedAsUnknown)
{
    installed("B1234P04");
    board.remove("/proc/board_type");
    std::uint32_t crc = 0;
    // Without its file the board type counts as "Unknown", which is looked up in the list like
    // another name.
    EXPECT_EQ(check(0, "I$f$B1234P05$5", "NVR-1", &crc), -3);
    EXPECT_EQ(check(0, "I$f$B1234P05$5", "NVR-1$Unknown", &crc), 0);
}

TEST_F(Validity, EnvironmentDecision)
{
    // The first four rows pair an old image with an old boot loader. A family board that is not
    // excluded would get 1 for that, so their 0 comes from the family or board rule.
    struct Case {
        const char *what;
        const char *inner;
        const char *boardType;
        const char *imagePub;
        const char *uboot;
        int ret;
        const char *msg;
    };
    // The inner version must begin with one of two 15-character family names. B1222P14 reads as
    // release 22, number 14: below 22/15 the image asks for the update, even with boot loader 58.
    // From 22/15 on, only a boot loader below 58 asks for it. B1221P20 shows that the release is
    // compared before the number.
    const Case cases[] = {
        {"other family", "ABCDE714T268M55-R1", "NVR-1", "B1221P01", "UB10", 0, ""},
        {"family prefix cut short", "KPLQW714T268M5", "NVR-1", "B1221P01", "UB10", 0, ""},
        {"excluded board 32", "KPLQW714T268M55", "DSK-F840-C27#32-L", "B1221P01", "UB10", 0, ""},
        {"excluded board 64", "RZHTD539X804J27-x", "DSK-F840-C27#64-L", "B1221P01", "UB10", 0, ""},
        {"release 21", "KPLQW714T268M55-R1", "NVR-1", "B1221P20", "UB58", 1, "Image need to update env"},
        {"release 22, 14", "RZHTD539X804J27", "NVR-1", "B1222P14", "UB58", 1, "Image need to update env"},
        {"release 22, 15, boot loader 57", "KPLQW714T268M55-R1", "NVR-1", "B1222P15", "UB57-2019", 1,
         "Local need to update env"},
        {"release 22, 15, boot loader 58", "KPLQW714T268M55-R1", "NVR-1", "B1222P15", "UB58-2019", 0, ""},
        {"release 23, boot loader 58", "KPLQW714T268M55-R1", "NVR-1", "B1223P00", "UB99", 0, ""},
        {"release 23, boot loader 10", "KPLQW714T268M55-R1", "NVR-1", "B1223P00", "UB10", 1,
         "Local need to update env"},
        {"image version too short for its release", "KPLQW714T268M55-R1", "NVR-1", "B12", "UB58", 1,
         "Image need to update env"},
    };
    for (const Case &c : cases) {
        (void)TEXT_Copy(g_szCurInnerVersion, c.inner);
        (void)TEXT_Copy(g_szImgPubVersion, c.imagePub);
        boardType(c.boardType);
        board.write("/proc/uboot_rev", std::string(c.uboot) + "\n");
        testing::internal::CaptureStdout();
        int ret = UPDATE_NeedUpdateEnv();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ret, c.ret) << c.what;
        EXPECT_EQ(out, c.msg) << c.what;
    }
    // An unreadable boot loader version reads "Unknown": not below "58".
    (void)TEXT_Copy(g_szImgPubVersion, "B1223P00");
    // The inner version and board type of the last row still hold, so only the boot loader version
    // can decide here.
    board.remove("/proc/uboot_rev");
    EXPECT_EQ(UPDATE_NeedUpdateEnv(), 0);
}

} // namespace
