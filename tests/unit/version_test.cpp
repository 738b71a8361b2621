/*
 * Checks how version strings are parsed and ordered, and how version, board and root file system
 * facts are read from files. VER_Parse turns a string into two digit strings, a type and a value,
 * and VER_Compare orders an image against a board by them. The tests of the readers write a file
 * into a sandbox board, call the reader in this process and check its status. They look at the
 * caller's buffers as well, since a failed read can put "Unknown" there or leave the old contents.
 */
#include "core/boardinfo.h"
#include "main/version_report.h"
#include "package/version.h"
#include "support/board_fixture.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

struct ParseCase {
    const char *version;
    int valid;
    const char *type;
    const char *value;
    int c;
};

TEST(VerParse, Grammar)
{
    // The type is the first two digits plus the first three of the C part. The value is a digit
    // for the letter (D 0, A 1, T 2, B 4), the next two digits, then two each for P, L and the end
    // of C; an absent part gives zeros. So B1234P05L06C78901 becomes 12789 and 4 34 05 06 01. The
    // last output is 1 only for a C part without an L part.
    const ParseCase cases[] = {
        {"B1234P05L06C78901", 1, "12789", "434050601", 0},
        {"B1234P05C78901", 1, "12789", "434050001", 1},
        {"B1234P04", 1, "12000", "434040000", 0},
        {"A1234P04C12301", 1, "12123", "134040001", 1},
        {"B1234", 1, "12000", "434000000", 0},
        {"T0119C11122", 1, "01111", "219000022", 1},
        {"D0101L07", 1, "01000", "001000700", 0},
        {"D0101L07C12345", 1, "01123", "001000745", 0},
        {"E2222L07X", 0, "", "", 0},
        {"B1234P05L06X", 0, "", "", 0},
        {"B1234P05X", 0, "", "", 0},
        {"B1234X", 0, "", "", 0},
        {"Z1234P05", 0, "", "", 0},
        {"b1234P05", 0, "", "", 0},
        {"", 0, "", "", 0},
    };
    for (const ParseCase &c : cases) {
        char type[VER_TYPE_LEN];
        char value[VER_VALUE_LEN];
        // 7 is neither 0 nor 1, so an output left unwritten would show.
        int ci = 7;
        EXPECT_EQ(VER_Parse(c.version, type, value, &ci), c.valid) << c.version;
        if (c.valid == 1) {
            EXPECT_STREQ(type, c.type) << c.version;
            EXPECT_STREQ(value, c.value) << c.version;
            EXPECT_EQ(ci, c.c) << c.version;
        }
    }
}

struct CompareCase {
    const char *image;
    const char *board;
    int result;
};

TEST(VerCompare, Order)
{
    // The types must agree, then the larger value is newer: 434050000 beats 434040000. For a low
    // release 2 characters of the type and 7 of the value count, so A1234P05 (1340500) beats
    // A1234P04C12301 (1340400). A T at the end of either string gives 1 whatever the numbers, and
    // a string that cannot be parsed gives 0.
    const CompareCase cases[] = {
        {"B1234P05", "B1234P04", 1},
        {"B1234P04", "B1234P05", -1},
        {"B1234P05", "B1234P05", 0},
        {"B1534P05", "B1234P04", -1},      // another line is never newer
        {"A1234P05", "A1234P04C12301", 1}, // low release: 2 + 7 characters
        {"B1234P05C78901", "B1234P05C78902", -1},
        {"A1234P05C12302", "A1234P05C12301", 0}, // low release ignores the C part
        {"B1234P05T", "B1234P09", 1},
        {"B1234P05", "B1234P09T", 1},
        {"X1234P05", "B1234P04", 0},
        {"B1234P05", "Q1234P04", 0},
    };
    for (const CompareCase &c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(VER_Compare(c.image, c.board), c.result) << c.image << " vs " << c.board;
        testing::internal::GetCapturedStdout();
    }
    // A null pointer gives -1, unlike text that cannot be parsed.
    EXPECT_EQ(VER_Compare(nullptr, "B1234"), -1);
    EXPECT_EQ(VER_Compare("B1234", nullptr), -1);
}

TEST(VerCompare, Messages)
{
    testing::internal::CaptureStdout();
    (void)VER_Compare("X1", "B1234");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid img version X1");
    testing::internal::CaptureStdout();
    (void)VER_Compare("B1234", "Y1");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid board version Y1");
    testing::internal::CaptureStdout();
    (void)VER_Compare("B1234P05", "B1234P04");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Image version B1234P05 (Type 12000, Value 434050000, C 0), Board version B1234P04 (Type 12000, "
              "Value 434040000, C 0)");
}

class VersionFiles : public testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(board.ok());
        UT_UseBoardInProcess(board);
    }
    SandboxBoard board;
};

TEST_F(VersionFiles, VersionFileGrammar)
{
    // Keys are case-sensitive, so the "pub:" line does not count. Blanks or a tab may follow the
    // colon, and the BUILD value is split at its blank into date and time.
    board.write("/.version", "pub:A0000\nPUB: B1234 trailing\nINN:\tKPLQW714T268M55x\nBUILD: 2026-03-02 09:05:03\n"
                             "PUB:B2222P01\nother line\n");
    char pub[UPDATE_VERSION_LEN] = "";
    char inner[UPDATE_VERSION_LEN] = "";
    char date[UPDATE_BUILD_DATE_LEN] = "";
    char time[UPDATE_BUILD_TIME_LEN] = "";
    EXPECT_EQ(UPDATE_GetCurVersion(pub, inner, date, time), 0);
    EXPECT_STREQ(pub, "B2222P01"); // the last line wins
    EXPECT_STREQ(inner, "KPLQW714T268M55x");
    EXPECT_STREQ(date, "2026-03-02");
    EXPECT_STREQ(time, "09:05:03");
}

TEST_F(VersionFiles, MissingLinesKeepTheCallersValues)
{
    // An INN line with nothing but blanks counts as absent, and the call still succeeds because
    // the file could be opened.
    board.write("/.version", "PUB:B1234\nINN: \r\n");
    char pub[UPDATE_VERSION_LEN] = "";
    char inner[UPDATE_VERSION_LEN] = "keep";
    char date[UPDATE_BUILD_DATE_LEN] = "d";
    char time[UPDATE_BUILD_TIME_LEN] = "t";
    EXPECT_EQ(UPDATE_GetCurVersion(pub, inner, date, time), 0);
    EXPECT_STREQ(inner, "keep");
    EXPECT_STREQ(date, "d");
}

TEST_F(VersionFiles, MissingFileGivesUnknown)
{
    board.remove("/.version");
    char pub[UPDATE_VERSION_LEN] = "x";
    char inner[UPDATE_VERSION_LEN] = "y";
    char date[UPDATE_BUILD_DATE_LEN] = "d";
    char time[UPDATE_BUILD_TIME_LEN] = "t";
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_GetCurVersion(pub, inner, date, time), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open version file error");
    // Only the two versions are replaced; date and time stay as the caller set them.
    EXPECT_STREQ(pub, "Unknown");
    EXPECT_STREQ(inner, "Unknown");
    EXPECT_STREQ(date, "d");
    EXPECT_STREQ(time, "t");
}

TEST_F(VersionFiles, BoardFactsLoseTheirLastCharacter)
{
    char out[UPDATE_BOARD_LEN];
    board.write("/proc/board_type", "X\n");
    EXPECT_EQ(UPDATE_GetBoardType(out), 0);
    EXPECT_STREQ(out, "X");
    // The cut does not look at the character: without a newline the name itself gets shorter.
    board.write("/proc/board_type", "NVR-1");
    EXPECT_EQ(UPDATE_GetBoardType(out), 0);
    EXPECT_STREQ(out, "NVR-");
    board.remove("/proc/uboot_rev");
    EXPECT_EQ(UPDATE_GetUbootVersion(out), -1);
    EXPECT_STREQ(out, "Unknown");
}

TEST_F(VersionFiles, RootFileSystemKinds)
{
    struct Row {
        const char *cmdline;
        int yaffs2, jffs2, squashfs;
    };
    // 0 means yes and -1 means no, so these results must not be used as booleans.
    const Row rows[] = {
        {"root=/dev/mtdblock5 rootfstype=yaffs2\n", 0, -1, -1},
        {"root=/dev/mtdblock5 rootfstype=jffs2\n", -1, 0, -1},
        {"rootfstype=squashfs\n", -1, -1, 0},
        {"root=/dev/ram0\n", -1, -1, -1},
    };
    for (const Row &r : rows) {
        board.write("/proc/cmdline", r.cmdline);
        EXPECT_EQ(UPDATE_IsYaffs2(), r.yaffs2) << r.cmdline;
        EXPECT_EQ(UPDATE_IsJffs2(), r.jffs2) << r.cmdline;
        EXPECT_EQ(UPDATE_IsSquashfs(), r.squashfs) << r.cmdline;
    }
    // Only the first 255 characters of the first line count.
    board.write("/proc/cmdline", std::string(255, 'x') + "yaffs2\n");
    EXPECT_EQ(UPDATE_IsYaffs2(), -1);
    board.write("/proc/cmdline", "x\nyaffs2\n");
    EXPECT_EQ(UPDATE_IsYaffs2(), -1);
}

} // namespace
