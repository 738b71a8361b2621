// ctest-labels: slow
// The outside programs of docs/integration.md: representative runs on
// sandbox boards record every command line the tool starts (the shell,
// popen and spawn, in DIR/.board/commands.log), and each recorded line must
// match a form of the document's table while each form of the table must be
// matched by a recorded line. A command added to the code or left out of the
// document fails here, and so does a form that no run uses any more.
#include "support/emulation.h"
#include "support/package.h"
#include "support/peers.h"
#include "support/sandbox.h"
#include "support/update_run.h"

#include "flash/profile.h"
#include "package/version.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// One form of the table: the text as written and the expression it stands for.
struct FORM_S {
    std::string text;
    std::regex re;
    int line;
};

// A form's expression: "<name>" is one word, "<name...>" any rest of the
// line, everything else literal; "\|" in the table is a "|".
std::regex FormRegex(const std::string &form)
{
    std::string re = "^";
    for (std::size_t i = 0; i < form.size(); ++i) {
        char c = form[i];
        if (c == '<') {
            std::size_t end = form.find('>', i);
            if (end != std::string::npos) {
                bool rest = form.compare(end - 3, 3, "...") == 0;
                re += rest ? ".*" : "\\S+";
                i = end;
                continue;
            }
        }
        if (c == '\\' && i + 1 < form.size() && form[i + 1] == '|') {
            continue;
        }
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
            re += '\\';
        }
        re += c;
    }
    return std::regex(re + "$");
}

// A table row of a document between "<!-- NAME: begin -->" and
// "<!-- NAME: end -->": its line number and its cells, trimmed (cells are
// split at each "|" that the table does not escape).
struct ROW_S {
    int line;
    std::vector<std::string> cells;
};

std::vector<ROW_S> DocRows(const char *pszDoc, const std::string &name)
{
    std::istringstream in(ReadFile(std::string(UPDATE_SOURCE_DIR) + "/" + pszDoc));
    std::vector<ROW_S> rows;
    bool inside = false;
    bool header = false;
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
        if (line == "<!-- " + name + ": begin -->" || line == "<!-- " + name + ": end -->") {
            inside = line.find(": begin") != std::string::npos;
            header = inside;
            continue;
        }
        if (!inside || !line.starts_with("|")) {
            continue;
        }
        if (header || line.starts_with("|---")) {
            header = false;
            continue;
        }
        ROW_S row{n, {}};
        std::string cell;
        for (std::size_t i = 1; i < line.size(); ++i) {
            if (line[i] == '|' && line[i - 1] != '\\') {
                std::size_t a = cell.find_first_not_of(' ');
                std::size_t b = cell.find_last_not_of(' ');
                row.cells.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
                cell.clear();
            } else {
                cell += line[i];
            }
        }
        rows.push_back(row);
    }
    EXPECT_FALSE(rows.empty()) << pszDoc << " has no table \"" << name << "\"";
    return rows;
}

// The text of a cell in backticks, or "" when there is none.
std::string CodeOf(const std::string &cell)
{
    std::size_t a = cell.find('`');
    std::size_t b = cell.rfind('`');
    return a == std::string::npos || b == a ? "" : cell.substr(a + 1, b - a - 1);
}

// The forms of the command table: the second column, in backticks.
std::vector<FORM_S> DocForms()
{
    std::vector<FORM_S> forms;
    for (const ROW_S &row : DocRows("docs/integration.md", "commands")) {
        std::string form = row.cells.size() >= 2 ? CodeOf(row.cells[1]) : "";
        if (form.empty()) {
            ADD_FAILURE() << "docs/integration.md:" << row.line << ": no command form in backticks";
            continue;
        }
        forms.push_back({form, FormRegex(form), row.line});
    }
    return forms;
}

// One representative run: the board's options, the package, the words and
// what the terminal answers.
struct SCENARIO_S {
    const char *name;
    std::vector<std::string> board;
    std::vector<std::string> args;
    const char *answer; // typed on standard input, or null
    int slotsOf;        // 0 none, 1 every image, 2 the boot loaders, 3 a bare kernel image
    bool tool;          // an update tool in slot 8
};

// A customisation archive with each of its pieces.
std::string CustomArchive()
{
    TempDir work;
    WriteFile(work.path() + "/manuinfo.txt", "DEVICE_SERIAL_NUMBER:DS-1\r\nMODEL:X\r\n");
    WriteFile(work.path() + "/cfginfo.txt", "@@\r\n$$\r\n");
    WriteFile(work.path() + "/bootlogo_non.gz", "logo");
    WriteFile(work.path() + "/res.zip", "res");
    RunResult r = RunShell("cd '" + work.path() +
                           "' && python3 -c 'import zipfile\nz=zipfile.ZipFile(\"a.zip\",\"w\")\n"
                           "for n in (\"manuinfo.txt\",\"cfginfo.txt\",\"bootlogo_non.gz\",\"res.zip\"):\n"
                           "    z.write(n,\"oem/\"+n)\nz.close()'");
    EXPECT_EQ(r.status, 0) << r.err;
    return ReadFile(work.path() + "/a.zip");
}

TEST(Docs, EveryOutsideCommandIsInTheIntegrationTableAndEveryFormIsRun)
{
    if (UT_UnderEmulation()) {
        GTEST_SKIP() << kToolReexecutes;
    }
    const std::vector<FORM_S> forms = DocForms();
    ASSERT_FALSE(forms.empty());

    // A fetch tool that always fails, so that the remote fetches run without
    // a server (each is tried three times).
    const std::string failing = "#!/bin/sh\nexit 1\n";
    const SCENARIO_S scenarios[] = {
        {"every image, yaffs2 root", {}, {"-local", "PKG", "all", "uboot", "config", "-wait"}, "y\r", 1, false},
        {"every image, jffs2 root",
         {"--rootfs", "jffs2"},
         {"-local", "PKG", "all", "config", "-loop"},
         nullptr,
         1,
         false},
        {"boot loaders, other root",
         {"--rootfs", "none"},
         {"-local", "PKG", "u-boot", "config", "-loop", "-wait"},
         "y\r",
         2,
         false},
        {"hand-over", {}, {"-local", "PKG", "all"}, nullptr, 1, true},
        {"tftp", {}, {"-tftp", "127.0.0.1", "all", "-wait"}, nullptr, 0, false},
        {"ftp", {}, {"-ftp", "127.0.0.1", "all", "-u", "bob", "-p", "pw", "-wait"}, nullptr, 0, false},
        {"debug, local image", {}, {"-local", "PKG", "-debug", "uImage", "-wait"}, nullptr, 3, false},
        {"debug tftp", {}, {"-tftp", "127.0.0.1", "-debug", "uImage"}, nullptr, 0, false},
        {"debug ftp", {}, {"-ftp", "127.0.0.1", "-debug", "program", "-u", "bob", "-p", "pw"}, nullptr, 0, false},
        {"cloud, no server", {}, {"-mycloud", "http://127.0.0.1:9/Program.bin", "all", "-wait"}, nullptr, 0, false},
        {"environment repair", {}, {"-fix", "1"}, nullptr, 0, false},
    };
    const std::string archive = CustomArchive();
    std::vector<std::pair<std::string, std::string>> recorded; // line, scenario
    for (const SCENARIO_S &s : scenarios) {
        SCOPED_TRACE(s.name);
        SandboxBoard board(s.board);
        ASSERT_TRUE(board.ok());
        for (const char *tool : {"/bin/tftp", "/bin/ftpget"}) {
            board.remove(tool);
            board.write(tool, failing);
            ASSERT_EQ(RunShell("chmod +x '" + board.path(tool) + "'").status, 0);
        }
        const std::string dir = board.root() + "/pkg";
        if (s.slotsOf == 3) {
            ASSERT_EQ(RunShell("mkdir -p '" + dir + "'").status, 0);
            board.write("/pkg/uImage", TestImage(100000, 3));
        } else if (s.slotsOf != 0) {
            TEST_PACKAGE_S p = AllPackage(s.tool ? kArgsTool : "");
            if (s.slotsOf == 2) {
                p.slots = {{0, TestImage(100000, 20)}, {11, TestImage(30000, 11)}};
            }
            p.slots[2] = TestImage(50000, 2);
            p.slots[7] = TestImage(3000, 7);
            p.slots[10] = archive;
            ASSERT_NE(BuildTestPackage(dir, p), "");
        }
        std::vector<std::string> args;
        for (const std::string &a : s.args) {
            args.push_back(a == "PKG" ? dir : a);
        }
        board.write("/.board/commands.log", "");
        RunResult r = board.run(args, {{"UPDATE_SLEEP_SCALE", "0.01"}}, s.answer != nullptr ? s.answer : "");
        std::istringstream in(board.read("/.board/commands.log"));
        for (std::string line; std::getline(in, line);) {
            recorded.emplace_back(line, s.name);
        }
        EXPECT_NE(r.status, -1) << r.out;
    }

    std::set<std::size_t> used;
    for (const auto &[line, scenario] : recorded) {
        bool matched = false;
        for (std::size_t i = 0; i < forms.size(); ++i) {
            if (std::regex_match(line, forms[i].re)) {
                used.insert(i);
                matched = true;
            }
        }
        EXPECT_TRUE(matched) << "the run \"" << scenario << "\" started a command that docs/integration.md "
                             << "does not list:\n  " << line;
    }
    for (std::size_t i = 0; i < forms.size(); ++i) {
        EXPECT_TRUE(used.count(i) == 1) << "docs/integration.md:" << forms[i].line
                                        << ": no representative run starts this command:\n  " << forms[i].text;
    }
}

// The flash layout of docs/integration.md is layout 7: /dev/mtdN is its slot N.
TEST(Docs, FlashLayoutTableIsLayout7)
{
    const FLASH_LAYOUT_S *layout = UPDATE_GetFlashLayout(UPDATE_LAYOUT_ID);
    ASSERT_NE(layout, nullptr);
    std::set<unsigned> seen;
    for (const ROW_S &row : DocRows("docs/integration.md", "layout")) {
        ASSERT_GE(row.cells.size(), 4U) << "docs/integration.md:" << row.line;
        unsigned slot = 0;
        ASSERT_EQ(std::sscanf(CodeOf(row.cells[0]).c_str(), "/dev/mtd%u", &slot), 1)
            << "docs/integration.md:" << row.line;
        ASSERT_LT(slot, FLASH_LAYOUT_SLOTS);
        const PARTITION_ENTRY_S &e = (*layout)[slot];
        char offset[16];
        char size[16];
        std::snprintf(offset, sizeof offset, "0x%08X", e.ulOffset);
        std::snprintf(size, sizeof size, "0x%08X", e.ulSize);
        EXPECT_EQ(row.cells[1], e.szName) << "docs/integration.md:" << row.line;
        EXPECT_EQ(row.cells[2], offset) << "docs/integration.md:" << row.line;
        EXPECT_EQ(row.cells[3], size) << "docs/integration.md:" << row.line;
        seen.insert(slot);
    }
    EXPECT_EQ(seen.size(), 12U) << "mtd0..mtd11, each once";
}

// The slot map of docs/package.md is profile 7's: each row's slot goes to
// the device the profile binds to that image.
TEST(Docs, SlotMapIsProfile7s)
{
    const DEVICE_PROFILE_S *prof = UPDATE_GetDevProfile(UPDATE_PROFILE_ID);
    ASSERT_NE(prof, nullptr);
    const IMAGE_BINDING_S DEVICE_PROFILE_S::*images[] = {
        &DEVICE_PROFILE_S::stUboot,       &DEVICE_PROFILE_S::stConfig,       &DEVICE_PROFILE_S::stKernel,
        &DEVICE_PROFILE_S::stProgram,     &DEVICE_PROFILE_S::stActivex,      &DEVICE_PROFILE_S::stSlaveUboot,
        &DEVICE_PROFILE_S::stSlaveKernel, &DEVICE_PROFILE_S::stSlaveProgram,
    };
    std::map<std::uint32_t, std::string> bound; // slot -> device
    for (auto member : images) {
        const IMAGE_BINDING_S &b = prof->*member;
        if (b.pszDevName != nullptr) {
            bound[b.ulImageIndex] = b.pszDevName;
        }
    }
    const std::uint32_t ulTool = prof->stActivex.ulImageIndex + UPDATE_TOOL_SLOT_OFFSET;
    const std::uint32_t ulCustom = prof->stActivex.ulImageIndex + UPDATE_CUSTOM_SLOT_OFFSET;
    std::map<std::uint32_t, std::string> documented;
    for (const ROW_S &row : DocRows("docs/package.md", "slots")) {
        ASSERT_GE(row.cells.size(), 3U) << "docs/package.md:" << row.line;
        const std::uint32_t slot = static_cast<std::uint32_t>(std::stoul(row.cells[0]));
        const std::string dev = CodeOf(row.cells[2]);
        documented[slot] = dev;
        if (slot == ulTool || slot == ulCustom || slot == prof->stLogoNon.ulImageIndex) {
            EXPECT_EQ(dev, "") << "docs/package.md:" << row.line << ": slot " << slot << " is written to no partition";
        } else {
            EXPECT_EQ(dev, bound[slot]) << "docs/package.md:" << row.line << ": slot " << slot;
        }
    }
    for (const auto &[slot, dev] : bound) {
        EXPECT_EQ(documented.count(slot), 1U) << "docs/package.md lacks slot " << slot << " (" << dev << ")";
    }
    EXPECT_EQ(documented.count(ulTool), 1U) << "docs/package.md lacks the update tool's slot " << ulTool;
    EXPECT_EQ(documented.count(ulCustom), 1U) << "docs/package.md lacks the archive's slot " << ulCustom;
}

// The worked examples of the version gate in docs/package.md: a package
// installs without -force exactly when VER_Compare puts it above the
// installed public version.
TEST(Docs, VersionGateExamplesHold)
{
    for (const ROW_S &row : DocRows("docs/package.md", "version-gate")) {
        ASSERT_GE(row.cells.size(), 3U) << "docs/package.md:" << row.line;
        const std::string installed = CodeOf(row.cells[0]);
        const std::string image = CodeOf(row.cells[1]);
        const bool bInstalls = row.cells[2].starts_with("installs");
        ASSERT_TRUE(bInstalls || row.cells[2].starts_with("refused")) << "docs/package.md:" << row.line;
        EXPECT_EQ(VER_Compare(image.c_str(), installed.c_str()) == 1, bInstalls)
            << "docs/package.md:" << row.line << ": installed " << installed << ", package " << image;
    }
}

} // namespace
