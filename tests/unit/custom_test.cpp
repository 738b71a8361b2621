// OEM customisation: archive unpacking, the manufacture-information adapter,
// the loader commands and the customisation step of the partition sequence,
// on a sandbox board with the real unzip and tar and the board tools' stand-ins.
#include "custom/custom.h"
#include "custom/zipnames.h"
// Stands before core/log.h so that the header finds the name already defined.
#define LOG_MODULE "update_comm"
#include "core/log.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "support/board_fixture.h"
#include "support/peers.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace
{

using Entries = std::vector<std::pair<std::string, std::string>>;

// Inside single quotes the shell takes each character as it is except the quote itself, so that
// one closes the quoting, is escaped and opens it again: a'b becomes 'a'\''b'.
std::string Quote(std::string_view s)
{
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

// A zip archive made by Python's zipfile (deflated), entries in order.
std::string MakeZip(const Entries &entries)
{
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/ut-zipXXXXXX";
    if (mkdtemp(dir) == nullptr) {
        ADD_FAILURE() << "mkdtemp";
        return {};
    }
    const std::string zip = std::string(dir) + "/archive.zip";
    // The script sits in single quotes for the shell and therefore uses double quotes only. Its
    // arguments are the archive and then pairs of entry name and file, which is why the loop
    // starts at 2 and steps by 2.
    std::string cmd = "python3 -c 'import zipfile,sys\n"
                      "z=zipfile.ZipFile(sys.argv[1],\"w\",zipfile.ZIP_DEFLATED)\n"
                      "for i in range(2,len(sys.argv),2): z.write(sys.argv[i+1],sys.argv[i])\n"
                      "z.close()' " +
                      zip;
    // The contents go to files named 0, 1 and so on, so an entry name with slashes or odd
    // characters need not exist as a path. Only the entry name is quoted; the numbered paths hold
    // nothing the shell would act on.
    int n = 0;
    for (const auto &[name, content] : entries) {
        const std::string file = std::string(dir) + "/" + std::to_string(n++);
        WriteFile(file, content);
        cmd += " " + Quote(name) + " " + file;
    }
    RunResult r = RunShell(cmd);
    EXPECT_EQ(r.status, 0) << r.out;
    // The archive is read into memory before its directory is removed; callers get bytes and have
    // nothing to clean up.
    std::string bytes = ReadFile(zip);
    RunShell("rm -rf " + Quote(dir));
    return bytes;
}

// Bytes with NULs and high bytes, like a gzip'd logo.
std::string Binary(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        // i * 131 alone would repeat each 256 bytes; the i >> 7 term shifts the pattern, so
        // misplaced blocks show up. With seed 1, byte 0 is 17 but byte 256 is 19. The result
        // depends only on n and seed.
        s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 7)) & 0xFF);
    }
    return s;
}

// Line ends are mixed on purpose: LF, CRLF and none on the last line. The adapter has to cope with
// each of them within one file.
const std::string kManuInfo = "DEVICE_SERIAL_NUMBER:PKG-DSN\n"
                              "MODEL:NVR-7816\n"
                              "MAC_ADDRESS:ff:ff:ff:ff:ff:ff\r\n"
                              "VENDOR:ACME\r\n"
                              "BOARD_SERIAL_NUMBER:PKG-BSN\n"
                              "ACTIVE_CODE:PKG-AC\n"
                              "LAST:no line end";
// What the adapter makes of kManuInfo on the sandbox board. The four identity lines are the
// device's own, with its line end, so MAC_ADDRESS loses its CR; the others are copied with the end
// they came with, such as the CRLF of VENDOR.
const std::string kAdapted = "DEVICE_SERIAL_NUMBER:DS-0123456789\n"
                             "MODEL:NVR-7816\n"
                             "MAC_ADDRESS:00:1a:2b:3c:4d:5e\n"
                             "VENDOR:ACME\r\n"
                             "BOARD_SERIAL_NUMBER:BS-9876543210\n"
                             "ACTIVE_CODE:AC-55AA55AA\n"
                             "LAST:no line end";

// Gives each test a sandbox board of its own and an open log. The functions under test run in the
// test process and take host paths, while the board's tools are real child processes whose calls
// and input files the board records.
class CustomTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(b.ok());
        UT_UseBoardInProcess(b);
        UPDATE_LogOpen();
        // Fatal, because several tests check that the log does not hold "failed", and that would
        // be true of a log that was never written.
        ASSERT_TRUE(UPDATE_LogIsOpen());
        std::filesystem::create_directories(b.path("/tmp/oem"));
    }
    void TearDown() override { UPDATE_LogClose(); }

    // Reads the log from its start, so in a loop the text of earlier rounds is still in it.
    std::string Log() const { return b.read("/var/log/update.log"); }
    // Arguments and log lines carry the sandbox root that this adds, but b.calls() shows plain
    // board paths: a call made with Host("/tmp/oem/cfginfo.txt") is recorded as
    // "/tmp/oem/cfginfo.txt".
    std::string Host(std::string_view boardPath) const { return b.path(boardPath); }

    // Files handed to loadtools and flash_tool, in the order of the calls.
    std::vector<std::string> Handed() const
    {
        std::vector<std::pair<int, std::string>> files;
        std::error_code ec;
        // With the error code, a missing directory gives an empty range instead of an exception,
        // so a board whose tools were not called yields an empty list.
        for (const auto &e : std::filesystem::directory_iterator(b.path("/.board/handed"), ec)) {
            std::string name = e.path().filename().string();
            // stoi reads the leading number of the file name. Sorting by that number and not by
            // the name puts 10 after 2, and the sort is needed because a directory is listed in no
            // fixed order.
            files.emplace_back(std::stoi(name), e.path().string());
        }
        std::sort(files.begin(), files.end());
        std::vector<std::string> paths;
        for (auto &f : files) {
            paths.push_back(f.second);
        }
        return paths;
    }

    // Makes the next runs of a tool fail with the given exit status, after which it works again:
    // Fail("loadtools", 2, 7) gives 7 twice and then 0.
    void Fail(const std::string &tool, int times, int status) const
    {
        b.write("/.board/fail-" + tool, std::to_string(times) + " " + std::to_string(status) + "\n");
    }

    SandboxBoard b{{"--rootfs", "none"}};
};

// ---- the archive ------------------------------------------------------------

TEST_F(CustomTest, ArchiveWithAllFourPiecesLoadsEachInOrder)
{
    const std::string cfg = "@@\r\nE_CONFIG_VER:1.00\r\nCHANNELS:16\r\n$$\r\n";
    const std::string logo = Binary(70000, 1);
    const std::string res = Binary(5000, 2);
    b.write("/tmp/custom.zip", MakeZip({{"oem/manuinfo.txt", kManuInfo},
                                        {"oem/cfginfo.txt", cfg},
                                        {"oem/bootlogo_non.gz", logo},
                                        {"oem/res.zip", res}}));

    EXPECT_EQ(UPDATE_LoadCustom(Host("/tmp/custom.zip").c_str()), 0);

    // The first call names manuinfoTmp.txt, the adapted copy, and not the delivered file. The
    // resource archive is wrapped in a tarball before it goes to flash_tool, whereas the logo is
    // handed over as it is.
    EXPECT_EQ(b.calls(), (std::vector<std::string>{
                             "loadtools /tmp/oem/manuinfoTmp.txt ManuInfo",
                             "loadtools /tmp/oem/cfginfo.txt CfgInfo",
                             "flash_tool w /tmp/bootlogo_non.gz",
                             "flash_tool w /tmp/res_compress.tar.gz",
                         }));
    // The contents are compared through the copies kept by the board, since they show what a tool
    // received at the time of its call.
    std::vector<std::string> handed = Handed();
    ASSERT_EQ(handed.size(), 4U);
    EXPECT_EQ(ReadFile(handed[0]), kAdapted);
    EXPECT_EQ(ReadFile(handed[1]), cfg);
    EXPECT_EQ(ReadFile(handed[2]), logo);
    // The resource archive reaches flash_tool packed, unchanged inside.
    RunResult unpacked = RunShell("tar xzOf " + Quote(handed[3]) + " res.zip");
    EXPECT_EQ(unpacked.status, 0);
    EXPECT_EQ(unpacked.out, res);
    // The delivered logo was moved out of the working directory.
    EXPECT_FALSE(b.exists("/tmp/oem/bootlogo_non.gz"));
    EXPECT_EQ(b.read("/tmp/bootlogo_non.gz"), logo);

    std::string log = Log();
    // The exact command matters: -n keeps unzip from replacing files, and the archive name is
    // quoted while the target directory is the board's /tmp, so "oem/" entries land in /tmp/oem.
    EXPECT_NE(log.find("mkdir -p " + Host("/tmp/oem") + ";unzip -n '" + Host("/tmp/custom.zip") + "' -d " +
                       Host("/tmp") + " ."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("UPDATE_LoadManuInfo file : " + Host("/tmp/oem/manuinfo.txt") + "."), std::string::npos);
    EXPECT_EQ(log.find("failed"), std::string::npos) << log;
}

TEST_F(CustomTest, ArchiveWithoutAnyPieceIsSilentlyAccepted)
{
    // Pieces outside "oem/" are not pieces.
    b.write(
        "/tmp/custom.zip",
        MakeZip({{"oem/readme.txt", "nothing here\n"}, {"manuinfo.txt", kManuInfo}, {"cfginfo.txt", "@@\r\n$$\r\n"}}));

    // The two known names lie at the top of this archive, so they unpack to /tmp and not to
    // /tmp/oem, where the loaders look. Finding no piece is a success with no tool run.
    EXPECT_EQ(UPDATE_LoadCustom(Host("/tmp/custom.zip").c_str()), 0);

    EXPECT_TRUE(b.calls().empty());
    EXPECT_TRUE(Handed().empty());
    EXPECT_EQ(Log().find("failed"), std::string::npos) << Log();
}

TEST_F(CustomTest, UnpackFailureIsReturnedAndNothingIsLoaded)
{
    for (const char *content : {"this is not a zip archive", ""}) {
        b.write("/tmp/custom.zip", content);
        b.write("/tmp/oem/cfginfo.txt", "@@\r\n$$\r\n"); // left over: must not be loaded
        // Text that is no archive, an empty file and, after the loop, a missing file must each
        // give a positive status. The planted cfginfo.txt would cause a loadtools call if loading
        // went on after the failure.
        int ret = UPDATE_LoadCustom(Host("/tmp/custom.zip").c_str());
        EXPECT_GT(ret, 0) << "content: '" << content << "'";
        EXPECT_TRUE(b.calls().empty());
        EXPECT_NE(Log().find("tar file " + Host("/tmp/custom.zip") + " failed."), std::string::npos);
    }
    EXPECT_GT(UPDATE_LoadCustom(Host("/tmp/none.zip").c_str()), 0);
}

TEST_F(CustomTest, ArchiveNameIsOneShellWord)
{
    const std::string name = "/tmp/a b;touch pwned;'x.zip";
    b.write(name, MakeZip({{"oem/cfginfo.txt", "@@\r\n$$\r\n"}}));
    const std::filesystem::path cwd = std::filesystem::current_path();
    // Were the name split at its semicolons, "touch pwned" would run in the current directory.
    // Moving to the board's /tmp makes the file appear where the check below looks for it.
    std::filesystem::current_path(b.path("/tmp"));

    EXPECT_EQ(UPDATE_LoadCustom(Host(name).c_str()), 0);
    // The working directory belongs to the whole process, so it is put back before the checks.
    std::filesystem::current_path(cwd);

    EXPECT_FALSE(b.exists("/tmp/pwned"));
    EXPECT_EQ(b.calls(), std::vector<std::string>{"loadtools /tmp/oem/cfginfo.txt CfgInfo"});
}

TEST_F(CustomTest, FailingPiecesAreLoggedAndTheOthersStillRun)
{
    b.write("/tmp/custom.zip", MakeZip({{"oem/manuinfo.txt", kManuInfo},
                                        {"oem/cfginfo.txt", "@@\r\n$$\r\n"},
                                        {"oem/bootlogo_non.gz", Binary(100, 3)},
                                        {"oem/res.zip", Binary(100, 4)}}));
    // Two failures for each tool cover the four pieces: loadtools is run for the manufacture and
    // configuration files, flash_tool for the logo and the resources. Each is still tried, and the
    // archive as a whole returns 0.
    Fail("loadtools", 2, 3);
    Fail("flash_tool", 2, 4);

    EXPECT_EQ(UPDATE_LoadCustom(Host("/tmp/custom.zip").c_str()), 0);

    EXPECT_EQ(b.calls().size(), 4U);
    std::string log = Log();
    for (const char *msg : {"UPDATE_LoadManuInfo failed.", "UPDATE_LoadCfgInfo failed.",
                            "UPDATE_LoadLogoFile bootlogo_non.gz failed.", "UPDATE_LoadLogoFile res.zip failed."}) {
        EXPECT_NE(log.find(msg), std::string::npos) << msg;
    }
}

// ---- loaders ----------------------------------------------------------------

TEST_F(CustomTest, LoadersSkipMissingFilesAndReturnTheToolStatus)
{
    // A missing piece counts as success and must not start a tool, since an archive may deliver
    // just some of them.
    EXPECT_EQ(UPDATE_LoadManuInfo(Host("/tmp/oem/manuinfo.txt").c_str()), 0);
    EXPECT_EQ(UPDATE_LoadCfgInfo(Host("/tmp/oem/cfginfo.txt").c_str()), 0);
    EXPECT_EQ(UPDATE_LoadLogoFile("bootlogo_non.gz"), 0);
    EXPECT_EQ(UPDATE_LoadResFile("res.zip"), 0);
    EXPECT_TRUE(b.calls().empty());

    b.write("/tmp/oem/manuinfo.txt", kManuInfo);
    b.write("/tmp/oem/cfginfo.txt", "@@\r\n$$\r\n");
    b.write("/tmp/oem/bootlogo_non.gz", "logo");
    b.write("/tmp/oem/res.zip", "res");
    Fail("loadtools", 2, 7);
    Fail("flash_tool", 2, 9);
    // The loaders return the exit code itself, 7, and not the wait status, which would be 7 << 8 =
    // 1792.
    EXPECT_EQ(UPDATE_LoadManuInfo(Host("/tmp/oem/manuinfo.txt").c_str()), 7);
    EXPECT_EQ(UPDATE_LoadCfgInfo(Host("/tmp/oem/cfginfo.txt").c_str()), 7);
    EXPECT_EQ(UPDATE_LoadLogoFile("bootlogo_non.gz"), 9);
    EXPECT_EQ(UPDATE_LoadResFile("res.zip"), 9);
    // The two planned failures are used up, so this third loadtools run succeeds and shows that
    // the 7 came from the tool.
    EXPECT_EQ(UPDATE_LoadCfgInfo(Host("/tmp/oem/cfginfo.txt").c_str()), 0);
}

// A loader that cannot be started reports what the shell reports for it:
// 127, not the 1 of a failed start without a shell.
TEST_F(CustomTest, LoaderThatCannotStartReportsTheShellsStatus)
{
    b.write("/tmp/oem/manuinfo.txt", kManuInfo);
    b.write("/tmp/oem/cfginfo.txt", "@@\r\n$$\r\n");
    b.remove("/bin/loadtools");
    EXPECT_EQ(UPDATE_LoadManuInfo(Host("/tmp/oem/manuinfo.txt").c_str()), 127);
    EXPECT_EQ(UPDATE_LoadCfgInfo(Host("/tmp/oem/cfginfo.txt").c_str()), 127);
}

TEST_F(CustomTest, ResourceWriteNeverHandsAnEarlierRunsTarball)
{
    // The old tarball has the very name the resource step packs to. A step that only asked whether
    // the file exists would hand this one to flash_tool after its own tar had failed.
    b.write("/tmp/res_compress.tar.gz", "tarball of an earlier run");
    b.write("/tmp/oem/res.zip", "res");
    // A tar that fails (the command's status is that of "cd -"). The board's
    // tar may be a link to the host's BusyBox: unlink it, never write through it.
    b.remove("/bin/tar");
    b.write("/bin/tar", "#!/bin/sh\nexit 2\n");
    // The file written above needs its execute permission, or the shell would fail to start it and
    // the exit 2 would not be what is tested.
    std::filesystem::permissions(b.path("/bin/tar"), std::filesystem::perms::owner_all);

    EXPECT_NE(UPDATE_LoadResFile("res.zip"), 0);
    EXPECT_TRUE(Handed().empty());
}

// ---- manufacture-information adapter ---------------------------------------

TEST_F(CustomTest, AdaptCarriesTheDeviceIdentityAndCopiesTheRest)
{
    // 700 characters are more than one 512-byte read holds. The whole line has to go, without a
    // rest of v's left behind the device's line.
    const std::string longValue(700, 'v');
    // "NOTE:" and 506 n's make 511 characters, as many as fgets puts in a 512-byte buffer. A
    // reader that took each piece for a line would see "MAC_ADDRESS:" at the start of the next one
    // and replace it.
    const std::string longOther = "NOTE:" + std::string(506, 'n') + "MAC_ADDRESS:tail of a long line\n";
    // The length of 19 is given because the constructor would otherwise stop at the NUL: 9
    // characters, the NUL, 8 more and the line end.
    const std::string src = std::string("MODEL:NVR\0with NUL\n", 19) + // NUL kept
                            "MAC_ADDRESS:" + longValue + "\n" +        // long carried line
                            longOther +                                // 511st byte starts a key
                            "MAC_ADDRESS2:extra\n" +                   // key only begins with the word
                            "XMAC_ADDRESS:keep\n" +                    // key does not
                            "NOTE:MAC_ADDRESS\n" +                     // value is no key
                            "MAC_ADDRESS\n" +                          // no colon: whole line is the key
                            "ACTIVE_CODE:PKG\n" +                      // absent from this device
                            "\n" + "BOARD_SERIAL_NUMBER:PKG-BSN";      // last, no line end
    // ACTIVE_CODE is left out, so its delivered line has to survive.
    b.write("/proc/nvram", "MAC_ADDRESS:00:1a:2b:3c:4d:5e\nBOARD_SERIAL_NUMBER:BS-1\n");
    b.write("/tmp/in.txt", src);
    b.write("/tmp/out.txt", std::string(5000, 'x')); // replaced, not overwritten in place

    ASSERT_EQ(UPDATE_AdaptManuInfo(Host("/tmp/in.txt").c_str(), Host("/tmp/out.txt").c_str()), 0);

    const std::string mac = "MAC_ADDRESS:00:1a:2b:3c:4d:5e\n";
    // The device's line appears twice, for the long value and for the bare key without a colon.
    // The last line had no line end but gets one, because it is replaced by the device's complete
    // line.
    EXPECT_EQ(b.read("/tmp/out.txt"), std::string("MODEL:NVR\0with NUL\n", 19) + mac + longOther +
                                          "MAC_ADDRESS2:extra\n"
                                          "XMAC_ADDRESS:keep\n"
                                          "NOTE:MAC_ADDRESS\n" +
                                          mac + "ACTIVE_CODE:PKG\n\nBOARD_SERIAL_NUMBER:BS-1\n");
}

// Keys are whole: every delivered key that begins with a carried word gets
// the device line of that very key, whichever of them the device lists
// first (a backup key before the real one, a numbered one, a value that holds
// the word); a key the device does not hold keeps the delivered line.
TEST_F(CustomTest, AdaptMatchesWholeKeys)
{
    b.write("/proc/nvram", "MAC_ADDRESS_BAK:11:11:11:11:11:11\n"
                           "NOTE:ACTIVE_CODE is kept\n"
                           "BOARD_SERIAL_NUMBER2:BS-2\n"
                           "MAC_ADDRESS:00:1a:2b:3c:4d:5e\n"
                           "BOARD_SERIAL_NUMBER:BS-1\n"
                           "ACTIVE_CODE:AC-1\n");
    // The order differs from the device's list, so a match by position, or by the first line with
    // the same beginning, would give MAC_ADDRESS the value of MAC_ADDRESS_BAK.
    b.write("/tmp/in.txt", "MAC_ADDRESS:PKG-MAC\n"
                           "MAC_ADDRESS_BAK:PKG-BAK\n"
                           "BOARD_SERIAL_NUMBER:PKG-BSN\n"
                           "BOARD_SERIAL_NUMBER2:PKG-BSN2\n"
                           "BOARD_SERIAL_NUMBER3:PKG-BSN3\n"
                           "ACTIVE_CODE:PKG-AC\n");
    ASSERT_EQ(UPDATE_AdaptManuInfo(Host("/tmp/in.txt").c_str(), Host("/tmp/out.txt").c_str()), 0);
    EXPECT_EQ(b.read("/tmp/out.txt"), "MAC_ADDRESS:00:1a:2b:3c:4d:5e\n"
                                      "MAC_ADDRESS_BAK:11:11:11:11:11:11\n"
                                      "BOARD_SERIAL_NUMBER:BS-1\n"
                                      "BOARD_SERIAL_NUMBER2:BS-2\n"
                                      "BOARD_SERIAL_NUMBER3:PKG-BSN3\n"
                                      "ACTIVE_CODE:AC-1\n");
}

// A second unpacking finds the files of the first (those outside oem/ are
// not removed between the steps of a run): it must succeed without asking
// and without reading an answer from the tool's own standard input, and
// never replace a file that exists, such as the tool's own copy in /tmp.
TEST_F(CustomTest, UnpackingNeverReplacesAFileAndAsksNothing)
{
    // Standard input is replaced by a pipe with six "y" answers, 12 bytes. If the unpacker asked
    // before replacing a file, it would read a yes, and the changed file would give it away.
    int answers[2];
    ASSERT_EQ(pipe(answers), 0);
    ASSERT_EQ(write(answers[1], "y\ny\ny\ny\ny\ny\n", 12), 12);
    // With the write end closed, a reader gets end of file after the answers instead of waiting
    // forever.
    close(answers[1]);
    // Keeps the real standard input so that it can be restored after the loop; descriptor 0 is
    // shared by the whole process.
    const int savedIn = dup(0);
    ASSERT_EQ(dup2(answers[0], 0), 0);
    close(answers[0]);
    // Stands for a file that was in /tmp before the first archive, which contains an entry of the
    // same name.
    b.write("/tmp/busybox", "the flash tool");
    for (const char *version : {"first\n", "second\n"}) {
        SCOPED_TRACE(version);
        b.write("/tmp/custom.zip", MakeZip({{"oem/cfginfo.txt", version},
                                            {"extra.txt", version},
                                            {"busybox", std::string("#!/bin/sh\n# ") + version}}));
        EXPECT_EQ(UPDATE_LoadCustom(Host("/tmp/custom.zip").c_str()), 0) << Log();
        // extra.txt comes from the first round and is kept in the second because it lies outside
        // oem/, while cfginfo.txt below changes with each archive.
        EXPECT_EQ(b.read("/tmp/extra.txt"), "first\n");
        EXPECT_EQ(b.read("/tmp/busybox"), "the flash tool");
        // The working directory is made anew: its pieces are this archive's.
        EXPECT_EQ(b.read("/tmp/oem/cfginfo.txt"), version);
    }
    ASSERT_EQ(dup2(savedIn, 0), 0);
    close(savedIn);
    EXPECT_EQ(ReadFile(Handed().back()), "second\n");
}

// What an earlier run left in the working directory is no piece of this
// archive.
TEST_F(CustomTest, LeftoversOfAnEarlierRunAreNotLoaded)
{
    b.write("/tmp/oem/manuinfo.txt", kManuInfo);
    b.write("/tmp/oem/res.zip", "old resources");
    b.write("/tmp/custom.zip", MakeZip({{"oem/cfginfo.txt", "@@\r\n$$\r\n"}}));
    EXPECT_EQ(UPDATE_LoadCustom(Host("/tmp/custom.zip").c_str()), 0);
    EXPECT_EQ(b.calls(), std::vector<std::string>{"loadtools /tmp/oem/cfginfo.txt CfgInfo"});
    EXPECT_FALSE(b.exists("/tmp/oem/manuinfo.txt"));
}

// Archives made by Python; each script writes sys.argv[1]. z() opens a
// stored archive on a BytesIO, done() writes its bytes.
std::string MakeRawZip(const std::string &script)
{
    TempDir dir;
    const std::string zip = dir.path() + "/archive.zip";
    const std::string prelude = "import io,struct,sys,zipfile\n"
                                "b=io.BytesIO()\n"
                                "def z(): return zipfile.ZipFile(b,'w')\n"
                                "def done(d=None): open(sys.argv[1],'wb').write(b.getvalue() if d is None else d)\n";
    // The scripts contain single quotes, so prelude and script pass through Quote together and
    // reach Python as one argument.
    RunResult r = RunShell("python3 -c " + Quote(prelude + script) + " " + zip);
    EXPECT_EQ(r.status, 0) << r.out;
    // The bytes are read before dir goes out of scope, as TempDir is what holds the archive's
    // place on disk.
    return ReadFile(zip);
}

// An entry that would land outside the directory, or that the unpacker
// would see but the directory does not list, refuses the whole archive
// before anything is unpacked: the status unzip gives for a bad archive.
TEST_F(CustomTest, ArchivesThatReachOutsideAreRefusedBeforeUnpacking)
{
    // The board's own /escaped, spelled as an absolute host path. The relative names lead to the
    // same place, since "../escaped" is seen from the board's /tmp; one check below therefore
    // serves each of these rows.
    const std::string abs = b.path("/escaped");
    struct Case {
        const char *name;
        // The unlisted entry is made by cutting the directory after its first record, 46 fixed
        // bytes plus three variable fields, and writing an end record that counts one entry; the
        // second entry's data stays. The differing local name changes the first occurrence only,
        // which is the local header because the directory comes later. Both names have 13
        // characters, so no offset moves.
        std::string script;
        // The beginning of the reason as logged after "refused: ". Cutting 100 bytes takes off the
        // 22-byte end record and the 61-byte directory record, and so ends in "no zip end record".
        const char *why;
    } const cases[] = {
        {"absolute name", "a=z(); a.writestr('oem/cfginfo.txt','x'); a.writestr('" + abs + "','y'); a.close(); done()",
         "an absolute name: "},
        {"parent part", "a=z(); a.writestr('oem/cfginfo.txt','x'); a.writestr('../escaped','y'); a.close(); done()",
         "a '..' part: ../escaped"},
        {"parent part inside",
         "a=z(); a.writestr('oem/cfginfo.txt','x'); a.writestr('oem/../../escaped','y'); a.close(); done()",
         "a '..' part: oem/../../escaped"},
        {"backslash parent",
         "a=z(); a.writestr('oem/cfginfo.txt','x'); a.writestr('oem\\\\..\\\\..\\\\escaped','y'); a.close(); done()",
         "a '..' part: "},
        {"symbolic link",
         "a=z(); i=zipfile.ZipInfo('oem/link'); i.create_system=3; i.external_attr=0o120777<<16\n"
         "a.writestr(i,'../../escaped'); a.writestr('oem/cfginfo.txt','x'); a.close(); done()",
         "a symbolic link or special file: oem/link"},
        {"entry the directory does not list",
         "a=z(); a.writestr('oem/cfginfo.txt','x'); a.writestr('../escaped','y'); a.close(); d=b.getvalue()\n"
         "e=d.rfind(b'PK\\x05\\x06'); n,size,off=struct.unpack('<HII',d[e+10:e+20]); cd=d[off:off+size]\n"
         "first=46+sum(struct.unpack('<HHH',cd[28:34]))\n"
         "done(d[:off]+cd[:first]+d[e:e+8]+struct.pack('<HHII',1,1,first,off)+d[e+20:])",
         "an entry the directory does not list, or out of order"},
        {"local name differs",
         "a=z(); a.writestr('oem/cfginfo.txt','x'); a.writestr('oem/x/escaped','y'); a.close()\n"
         "done(b.getvalue().replace(b'oem/x/escaped',b'../../escaped',1))",
         "a local header that differs from the directory: oem/x/escaped"},
        {"end record in the comment",
         "a=z(); a.writestr('oem/cfginfo.txt','x'); a.comment=b'PK\\x05\\x06'+bytes(18)+b'tail'; a.close(); done()",
         "an end record in the archive comment"},
        {"cut short", "a=z(); a.writestr('oem/cfginfo.txt','x'*500); a.close(); done(b.getvalue()[:-100])",
         "no zip end record"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        b.write("/tmp/custom.zip", MakeRawZip(c.script));
        // Calls pile up on the board, so they are cleared to make the empty list below speak for
        // this row alone.
        b.clearCalls();
        EXPECT_EQ(UPDATE_LoadCustom(Host("/tmp/custom.zip").c_str()), 1);
        EXPECT_NE(Log().find("custom archive " + Host("/tmp/custom.zip") + " refused: " + c.why), std::string::npos)
            << Log();
        // cfginfo.txt is a harmless entry and precedes the bad one in most rows. Its absence shows
        // that the names are checked before unzip runs, not while it works.
        EXPECT_FALSE(b.exists("/tmp/oem/cfginfo.txt")); // nothing was unpacked
        EXPECT_FALSE(b.exists("/escaped"));
        EXPECT_FALSE(b.exists("/tmp/oem/link"));
        EXPECT_TRUE(b.calls().empty());
    }
}

// Archives as the usual tools write them pass: directory entries, a
// comment, sizes after the data (written to a pipe), Unix modes.
TEST_F(CustomTest, ArchivesOfTheUsualToolsAreUnpacked)
{
    struct Case {
        const char *name;
        std::string zip;
    } cases[] = {
        {"python, directories and comment",
         MakeRawZip("a=z(); a.writestr('oem/',''); a.writestr('oem/cfginfo.txt','x'); a.comment=b'made here'\n"
                    "a.close(); done()")},
        {"python, deflated", MakeZip({{"oem/cfginfo.txt", "x"}, {"oem/res.zip", Binary(3000, 5)}})},
    };
    // The fixed rows are copied to a vector because the rows of the zip tool are added only where
    // that tool runs.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    TempDir dir;
    WriteFile(dir.path() + "/oem/cfginfo.txt", "x");
    // Writing to a pipe keeps zip from going back to fill in the sizes, so it puts them after the
    // data. Without a zip tool on the host the two rows are left out and the test goes on.
    if (RunShell("cd " + Quote(dir.path()) + " && zip -q -r plain.zip oem && zip -q -r - oem | cat > piped.zip")
            .status == 0) {
        all.push_back({"info-zip", ReadFile(dir.path() + "/plain.zip")});
        all.push_back({"info-zip to a pipe", ReadFile(dir.path() + "/piped.zip")});
    }
    for (const Case &c : all) {
        SCOPED_TRACE(c.name);
        b.write("/tmp/custom.zip", c.zip);
        char why[256];
        // The name check is also called directly, since its reason text tells more about a refused
        // archive than the status of the whole load.
        EXPECT_EQ(CUSTOM_CheckZipNames(Host("/tmp/custom.zip").c_str(), why, sizeof why), 0) << why;
        EXPECT_EQ(UPDATE_LoadCustom(Host("/tmp/custom.zip").c_str()), 0) << Log();
        EXPECT_EQ(b.read("/tmp/oem/cfginfo.txt"), "x");
    }
}

TEST_F(CustomTest, AdaptWithoutDeviceLinesCopiesByteForByte)
{
    // With no device list there is nothing to carry over. This is no error: the file is copied
    // with its mixed line ends, and an empty file gives an empty one.
    b.remove("/proc/nvram");
    b.write("/tmp/in.txt", kManuInfo);
    ASSERT_EQ(UPDATE_AdaptManuInfo(Host("/tmp/in.txt").c_str(), Host("/tmp/out.txt").c_str()), 0);
    EXPECT_EQ(b.read("/tmp/out.txt"), kManuInfo);

    b.write("/tmp/in.txt", "");
    ASSERT_EQ(UPDATE_AdaptManuInfo(Host("/tmp/in.txt").c_str(), Host("/tmp/out.txt").c_str()), 0);
    EXPECT_EQ(b.read("/tmp/out.txt"), "");
}

TEST_F(CustomTest, AdaptFailures)
{
    EXPECT_EQ(UPDATE_AdaptManuInfo(Host("/tmp/missing.txt").c_str(), Host("/tmp/out.txt").c_str()), -1);
    EXPECT_NE(Log().find("Read MaunInfoFile: " + Host("/tmp/missing.txt") + " failed"), std::string::npos);
    // An unreadable source must be noticed before the output is created, so that no empty file is
    // left to be loaded.
    EXPECT_FALSE(b.exists("/tmp/out.txt"));

    b.write("/tmp/in.txt", kManuInfo);
    EXPECT_EQ(UPDATE_AdaptManuInfo(Host("/tmp/in.txt").c_str(), Host("/tmp/no/such/dir/out.txt").c_str()), -1);
    EXPECT_NE(Log().find("Write MaunInfoFile: " + Host("/tmp/no/such/dir/out.txt") + " failed"), std::string::npos);

    // A write that fails part-way: a file-size limit below the file's size.
    struct rlimit old = {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    // Only the soft limit is lowered; the hard limit stays, which lets the process raise it again
    // afterwards.
    small.rlim_cur = 20;
    // Going over the limit sends SIGXFSZ, which ends the process by default. When it is ignored,
    // the write fails with an error instead, and that is the case wanted here.
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int ret = UPDATE_AdaptManuInfo(Host("/tmp/in.txt").c_str(), Host("/tmp/out.txt").c_str());
    // Limit and handler are restored before the result is checked, because they hold for every
    // file the test process writes.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(ret, -1);
    // 20 bytes did arrive, so the -1 comes from a write that failed part-way and not from a failed
    // open.
    EXPECT_EQ(b.read("/tmp/out.txt").size(), 20U);
}

TEST_F(CustomTest, LoadManuInfoHandsTheAdaptedFile)
{
    b.write("/tmp/oem/manuinfo.txt", kManuInfo);
    b.write("/tmp/oem/manuinfoTmp.txt", "stale adapted file of an earlier run, much longer than the new one\n");

    EXPECT_EQ(UPDATE_LoadManuInfo(Host("/tmp/oem/manuinfo.txt").c_str()), 0);

    EXPECT_EQ(b.calls(), std::vector<std::string>{"loadtools /tmp/oem/manuinfoTmp.txt ManuInfo"});
    ASSERT_EQ(Handed().size(), 1U);
    // The handed copy holds the board's identity, although the file under this name had old
    // contents before the call.
    EXPECT_EQ(ReadFile(Handed()[0]), kAdapted);
    EXPECT_EQ(b.read("/tmp/oem/manuinfo.txt"), kManuInfo); // the delivered file stays as it came
}

// ---- the customisation step ---------------------------------------------------

class CustomStepTest : public CustomTest
{
  protected:
    // Builds a package with known gaps: 4096 bytes of filler, the 3000-byte logo at 4096, 100
    // bytes of filler, the archive at 7196 and 50 bytes behind it. A wrong offset or length would
    // pull in filler and spoil the comparison with logo or zip.
    void SetUp() override
    {
        CustomTest::SetUp();
        logo = Binary(3000, 5);
        zip = MakeZip({{"oem/cfginfo.txt", "@@\r\n$$\r\n"}});
        std::string pkg = Binary(4096, 6) + logo + Binary(100, 7) + zip + Binary(50, 8);
        b.write("/tmp/Program.bin", pkg);
        stLogo = Entry("bootlogo_non.gz", 4096, logo.size());
        stCustom = Entry("custom.zip", 4096 + logo.size() + 100, zip.size());
    }
    static PACKAGE_FILE_S Entry(const char *name, std::size_t offset, std::size_t length)
    {
        PACKAGE_FILE_S e{};
        (void)TEXT_Copy(e.FileName, name);
        e.FileOffset = static_cast<std::uint32_t>(offset);
        e.FileLength = static_cast<std::uint32_t>(length);
        return e;
    }
    int Run(std::uint32_t ulType) const
    {
        return UPDATE_RunCustomStep(Host("/tmp/Program.bin").c_str(), &stLogo, &stCustom, ulType);
    }

    std::string logo;
    std::string zip;
    PACKAGE_FILE_S stLogo{};
    PACKAGE_FILE_S stCustom{};
};

TEST_F(CustomStepTest, WritesThePackageLogoThenLoadsTheArchive)
{
    EXPECT_EQ(Run(0x1), 0);

    EXPECT_EQ(b.calls(), (std::vector<std::string>{"flash_tool w /tmp/bootlogo_non.gz",
                                                   "loadtools /tmp/oem/cfginfo.txt CfgInfo"}));
    ASSERT_FALSE(Handed().empty());
    EXPECT_EQ(ReadFile(Handed()[0]), logo);
    EXPECT_EQ(b.read("/tmp/custom.zip"), zip);
    std::string log = Log();
    std::size_t at = 0;
    for (std::string msg : {"customization length: " + std::to_string(zip.size()) + ".",
                            std::string("update custom file."), std::string("update UPDATE_LoadCustom.")}) {
        // Each search starts at the previous hit, so the messages must come in this order. After a
        // miss the position is npos, and the later searches miss too.
        at = log.find(msg, at);
        EXPECT_NE(at, std::string::npos) << msg;
    }
}

TEST_F(CustomStepTest, EmptySlotOrBootLoaderStepRunsNothing)
{
    struct Case {
        std::uint32_t length;
        std::uint32_t type;
    };
    // Either condition is enough: a length of 0, or bit 0x4 in the type, alone or within 0xa7 =
    // 0xa3 | 0x4. The logo slot is filled in each case, yet the logo is not written either; the
    // length is logged regardless.
    for (Case c : {Case{0, 0x1}, Case{0, 0xa3}, Case{stCustom.FileLength, 0x4}, Case{stCustom.FileLength, 0xa7}}) {
        PACKAGE_FILE_S custom = stCustom;
        custom.FileLength = c.length;
        EXPECT_EQ(UPDATE_RunCustomStep(Host("/tmp/Program.bin").c_str(), &stLogo, &custom, c.type), 0);
        EXPECT_NE(Log().find("customization length: " + std::to_string(c.length) + "."), std::string::npos);
    }
    EXPECT_TRUE(b.calls().empty());
    EXPECT_FALSE(b.exists("/tmp/bootlogo_non.gz"));
    EXPECT_FALSE(b.exists("/tmp/custom.zip"));
    EXPECT_EQ(Log().find("update custom file."), std::string::npos);
}

// A package with an archive but no boot logo hands flash_tool nothing.
TEST_F(CustomStepTest, EmptyLogoSlotWritesNoLogo)
{
    stLogo.FileLength = 0;
    EXPECT_EQ(Run(0x1), 0);
    EXPECT_EQ(b.calls(), std::vector<std::string>{"loadtools /tmp/oem/cfginfo.txt CfgInfo"});
    EXPECT_FALSE(b.exists("/tmp/bootlogo_non.gz"));
}

// The tool's exit code, not the raw wait status (2 << 8), which would reach
// the shell as 0.
TEST_F(CustomStepTest, FailedLogoWriteEndsTheStepWithTheToolsExitCode)
{
    Fail("flash_tool", 1, 2);
    // The step stops at the logo: it returns the 2, and custom.zip is not even extracted.
    EXPECT_EQ(Run(0x1), 2);
    EXPECT_NE(Log().find("UPDATE_LoadLogoFile bootlogo_non.gz failed."), std::string::npos);
    EXPECT_FALSE(b.exists("/tmp/custom.zip"));
    EXPECT_EQ(b.calls(), std::vector<std::string>{"flash_tool w /tmp/bootlogo_non.gz"});
}

TEST_F(CustomStepTest, FailedExtractionEndsTheStep)
{
    // A package that cannot be opened gives -1, which differs from the 0 of a skipped step and
    // from a tool's positive exit code.
    EXPECT_EQ(UPDATE_RunCustomStep(Host("/tmp/none.bin").c_str(), &stLogo, &stCustom, 0x2), -1);
    EXPECT_NE(Log().find("update unpack custom file failed."), std::string::npos);
    EXPECT_TRUE(b.calls().empty());
}

TEST_F(CustomStepTest, FailedCustomLoadIsLoggedAndPassedOver)
{
    // The archive's range holds z's of the right length, so extraction succeeds and only the load
    // fails. Unlike a failed logo write, this is logged and the step still returns 0.
    b.write("/tmp/Program.bin", Binary(4096, 6) + logo + Binary(100, 7) + std::string(zip.size(), 'z'));
    EXPECT_EQ(Run(0x2), 0);
    EXPECT_NE(Log().find("load custom failed."), std::string::npos);
}

} // namespace
