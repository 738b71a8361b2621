// Language selection: the capability file read with Mini-XML, the decision,
// and the configuration file handed to the loader (the loadtools stand-in
// keeps a copy of what it was handed).
#include "custom/language.h"
#define LOG_MODULE "update_comm"
#include "core/log.h"
#include "platform/platform.h"
#include "support/board_fixture.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace
{

// The language that UPDATE_GetXmlLanguage gives when CurLanguage is absent, empty or unreadable.
// The last row of the case table shows that the number 255 in the file counts as no language too:
// with mask 0 nothing is left, and the result is -1.
constexpr std::uint32_t NONE = 255;

// The body goes between the tags as it is, so the pieces passed in bring their own indentation and
// line end.
std::string DevCap(const std::string &body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DevCap>\n" + body + "</DevCap>\n";
}

// The mask is text, not a number, so that a case can hold what does not parse, such as 0x3.
std::string Custom(const std::string &mask)
{
    return "  <ACustomCfg Channels=\"16\" SupportLanguage=\"" + mask + "\"/>\n";
}

std::string Current(const std::string &text)
{
    return "  <CurLanguage>" + text + "</CurLanguage>\n";
}

// The lines passed in must end in CR LF themselves. An empty string gives a file of just the head
// and the closing $$, which is what mask 0 with language 40 expects.
std::string CfgFile(const std::string &lines)
{
    return "@@\r\nE_CONFIG_VER:1.00\r\n" + lines + "$$\r\n";
}

class LanguageTest : public ::testing::Test
{
  protected:
    // A fatal failure here keeps the test body from running on a board that did not come up. The
    // board is put to use before the log is opened, because the tests read the log from the
    // board's own /var/log.
    void SetUp() override
    {
        ASSERT_TRUE(b.ok());
        UT_UseBoardInProcess(b);
        UPDATE_LogOpen();
    }
    void TearDown() override { UPDATE_LogClose(); }

    std::string Log() const { return b.read("/var/log/update.log"); }
    // Searches the whole log as plain text, so a message written by an earlier step of the same
    // test counts as well unless the log was emptied in between.
    bool Logged(const std::string &msg) const { return Log().find(msg) != std::string::npos; }

    // The files handed to loadtools, in order.
    std::vector<std::string> Handed() const
    {
        std::vector<std::string> out;
        // The copies are numbered from 0 without gaps, and the first number without a file ends
        // the list. The index in the result is therefore the position of the load.
        for (int n = 0;; ++n) {
            std::string f = b.path("/.board/handed/" + std::to_string(n) + "-loadtools-cfginfo.txt");
            if (!std::filesystem::exists(f)) {
                return out;
            }
            out.push_back(ReadFile(f));
        }
    }

    // GoogleTest builds a new fixture for each test, so the recorded calls and the numbering of
    // the copies start afresh.
    SandboxBoard b{{"--rootfs", "none", "--devcap", ""}};
};

struct XmlCase {
    const char *name;
    std::string xml;
    int ret;
    // Bit n stands for language n: mask 3 has bits 0 and 1, so language 1 passes and language 2 is
    // refused. Mask 0 sets no limit, and an unreadable mask ends up as 0.
    std::uint32_t mask;
    // A number in the file is cut to its low 8 bits when the mask has a matching bit: 281 is 256 +
    // 25 and comes out as 25. A number that does not fit 32 bits is unreadable instead, and gives
    // NONE.
    std::uint32_t language;
    // The mask is written in hex without a prefix, so 10 becomes a and 1 << 25 becomes 2000000. A
    // line is left out when its value is missing or 0 for the mask, or has no name in the table,
    // as for language 40.
    std::string cfg; // the file handed to the loader, "" when none
    const char *message;
};

TEST_F(LanguageTest, CapabilityFileCases)
{
    const std::vector<XmlCase> cases = {
        {"mask 3, EN", DevCap(Custom("3") + Current("1")), 0, 3, 1,
         CfgFile("DEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3\r\n"), "Get xml language default:1, support:3."},
        {"mask 3, language 2 refused", DevCap(Custom("3") + Current("2")), -1, 0, 0, "",
         "Default language(2) is not in support language(3)."},
        {"mask 0, FR only", DevCap(Custom("0") + Current("5")), 0, 0, 5, CfgFile("DEFAULT_LANGUAGE:FR\r\n"), nullptr},
        {"mask 6, no CurLanguage", DevCap(Custom("6")), 0, 6, NONE, CfgFile("SUPPORT_LANGUAGE:6\r\n"),
         "Current language node is NULL."},
        {"281 keeps 25 (DU)", DevCap(Custom(std::to_string(1U << 25)) + Current("281")), 0, 1U << 25, 25,
         CfgFile("DEFAULT_LANGUAGE:DU\r\nSUPPORT_LANGUAGE:2000000\r\n"), nullptr},
        {"4294967295 as ffffffff", DevCap(Custom("4294967295") + Current("31")), 0, 0xFFFFFFFFU, 31,
         CfgFile("DEFAULT_LANGUAGE:SER\r\nSUPPORT_LANGUAGE:ffffffff\r\n"), "Get xml language default:31, support:-1."},
        {"neither element", DevCap("  <Other/>\n"), -1, 0, 0, "", "Default and support language are inexistence."},
        {"no ACustomCfg, language 7", DevCap(Current("7")), 0, 0, 7, CfgFile("DEFAULT_LANGUAGE:RU\r\n"),
         "A custom node is NULL."},
        {"ACustomCfg without the attribute", DevCap("  <ACustomCfg/>\n" + Current("0")), 0, 0, 0,
         CfgFile("DEFAULT_LANGUAGE:ZH\r\n"), nullptr},
        {"nested elements, blanks around the number",
         "<Root><A><B><ACustomCfg SupportLanguage=\"10\"></ACustomCfg></B></A><C><CurLanguage>\n  3  \n"
         "</CurLanguage></C></Root>",
         0, 10, 3, CfgFile("DEFAULT_LANGUAGE:JA\r\nSUPPORT_LANGUAGE:a\r\n"), nullptr},
        {"first match in document order", DevCap(Custom("2") + Custom("1") + Current("1") + Current("0")), 0, 2, 1,
         CfgFile("DEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:2\r\n"), nullptr},
        {"unreadable language", DevCap(Custom("6") + Current("abc")), 0, 6, NONE, CfgFile("SUPPORT_LANGUAGE:6\r\n"),
         "Failed to change current language(abc)."},
        {"negative language", DevCap(Custom("6") + Current("-1")), 0, 6, NONE, CfgFile("SUPPORT_LANGUAGE:6\r\n"),
         "Failed to change current language(-1)."},
        {"language beyond 32 bits", DevCap(Custom("6") + Current("4294967297")), 0, 6, NONE,
         CfgFile("SUPPORT_LANGUAGE:6\r\n"), "Failed to change current language(4294967297)."},
        {"empty CurLanguage", DevCap(Custom("6") + "  <CurLanguage/>\n"), 0, 6, NONE, CfgFile("SUPPORT_LANGUAGE:6\r\n"),
         nullptr},
        {"language 32 or more is never supported", DevCap(Custom("4294967295") + Current("40")), -1, 0, 0, "",
         "Default language(40) is not in support language(4294967295)."},
        {"mask 0 with language 40", DevCap(Custom("0") + Current("40")), 0, 0, 40, CfgFile(""), nullptr},
        {"unreadable mask", DevCap(Custom("0x3") + Current("1")), 0, 0, 1, CfgFile("DEFAULT_LANGUAGE:EN\r\n"),
         "Failed to change support language(0x3)."},
        {"language 255 with mask 0", DevCap(Custom("0") + Current("255")), -1, 0, 0, "",
         "Default and support language are inexistence."},
    };
    for (const XmlCase &c : cases) {
        SCOPED_TRACE(c.name);
        b.write("/var/devcap/devcap.xml", c.xml);
        // All cases share one board. The old log and the old copies must go, or a message from an
        // earlier case would satisfy Logged and the count of handed files would be too high.
        b.write("/var/log/update.log", "");
        RunShell("rm -rf " + b.path("/.board/handed"));
        UPDATE_LogOpen();

        // No case expects these two values, so an output left unset by a successful call fails the
        // comparison.
        std::uint32_t mask = 0xDEAD;
        std::uint32_t language = 0xBEEF;
        EXPECT_EQ(UPDATE_GetXmlLanguage(&mask, &language), c.ret);
        // After -1 the outputs are not compared; the zeros in those rows are mere fillers.
        if (c.ret == 0) {
            EXPECT_EQ(mask, c.mask);
            EXPECT_EQ(language, c.language);
        }

        UPDATE_LoadLanguage();
        std::vector<std::string> handed = Handed();
        if (c.cfg.empty()) {
            EXPECT_TRUE(handed.empty());
        } else {
            // Fatal, since handed[0] must exist for the next line. A failure here ends the loop
            // and leaves the remaining cases unrun.
            ASSERT_EQ(handed.size(), 1U);
            EXPECT_EQ(handed[0], c.cfg);
        }
        EXPECT_FALSE(b.exists("/tmp/cfginfo.txt"));
        if (c.message != nullptr) {
            EXPECT_TRUE(Logged(c.message)) << Log();
        }
    }
}

TEST_F(LanguageTest, EveryTableEntryByPosition)
{
    // The position is the language number. DU stands at both 23 and 25, so a search by name would
    // not lead back to one number.
    const char *names[32] = {"ZH", "EN", "ZH_TW", "JA", "KO", "FR",  "ES",  "RU", "DE", "FA", "PL",
                             "ID", "TH", "PT",    "AR", "IW", "IT",  "EL",  "CS", "TR", "DA", "NO",
                             "RO", "DU", "SK",    "DU", "HU", "BUL", "CRO", "LV", "UK", "SER"};
    for (int n = 0; n < 32; ++n) {
        // Without ACustomCfg there is no limit by mask, so all 32 numbers are accepted and no
        // SUPPORT_LANGUAGE line is written.
        b.write("/var/devcap/devcap.xml", DevCap(Current(std::to_string(n))));
        UPDATE_LoadLanguage();
    }
    std::vector<std::string> handed = Handed();
    ASSERT_EQ(handed.size(), 32U);
    for (int n = 0; n < 32; ++n) {
        EXPECT_EQ(handed[static_cast<std::size_t>(n)], CfgFile(std::string("DEFAULT_LANGUAGE:") + names[n] + "\r\n"))
            << n;
    }
}

TEST_F(LanguageTest, LoadCommandAndRemovalWhateverTheLoadGave)
{
    b.write("/var/devcap/devcap.xml", DevCap(Custom("3") + Current("1")));

    UPDATE_LoadLanguage();
    // The recorded command shows the path without the board's root, while the log message further
    // down carries the full path.
    EXPECT_EQ(b.calls(), (std::vector<std::string>{"loadtools /tmp/cfginfo.txt CfgInfo"}));
    EXPECT_FALSE(b.exists("/tmp/cfginfo.txt"));
    EXPECT_FALSE(Logged("Failed to load"));

    // The second number comes back as the status at the end of the logged message.
    b.write("/.board/fail-loadtools", "1 4\n");
    UPDATE_LoadLanguage();
    EXPECT_TRUE(Logged("Failed to load " + b.path("/tmp/cfginfo.txt") + ", 4.")) << Log();
    EXPECT_FALSE(b.exists("/tmp/cfginfo.txt"));
    // The failed load was handed its file too, so there are two copies although one load gave an
    // error.
    EXPECT_EQ(Handed().size(), 2U);
}

TEST_F(LanguageTest, UnusableCapabilityFileLoadsNothing)
{
    struct Case {
        const char *name;
        const char *xml; // nullptr: no file
        std::string message;
    };
    const std::vector<Case> cases = {
        {"missing", nullptr, b.path("/var/devcap/devcap.xml") + " inexistence"},
        {"not XML", "<DevCap><ACustomCfg SupportLanguage=\"3\"", "XmlNode is NULL."},
        {"empty", "", "XmlNode is NULL."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Takes away the file of the case before, so that a null xml really means a missing file.
        b.remove("/var/devcap/devcap.xml");
        if (c.xml != nullptr) {
            b.write("/var/devcap/devcap.xml", c.xml);
        }
        std::uint32_t mask = 0;
        std::uint32_t language = 0;
        EXPECT_EQ(UPDATE_GetXmlLanguage(&mask, &language), -1);
        UPDATE_LoadLanguage();
        EXPECT_TRUE(Logged(c.message)) << Log();
    }
    EXPECT_TRUE(b.calls().empty());
    EXPECT_FALSE(b.exists("/tmp/cfginfo.txt"));
}

TEST_F(LanguageTest, UnwritableConfigurationFileLoadsNothing)
{
    // The capability file is a good one, which leaves the blocked configuration file as the reason
    // why nothing is loaded.
    b.write("/var/devcap/devcap.xml", DevCap(Custom("3") + Current("1")));
    // A directory in the file's place cannot be opened for writing.
    std::filesystem::create_directory(b.path("/tmp/cfginfo.txt"));
    UPDATE_LoadLanguage();
    EXPECT_TRUE(Logged("Failed to open " + b.path("/tmp/cfginfo.txt") + ".")) << Log();
    EXPECT_TRUE(b.calls().empty());
}

} // namespace
