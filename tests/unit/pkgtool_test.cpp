// The package tool's interface, which other tests and helpers build on.
#include "package/package.h"
#include "support/emulation.h"
#include "support/pkgtool.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Gives each test a new directory of its own. pkg names a file in it that does not exist until the
// test builds it.
class PkgTool : public testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ptXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        pkg = dir + "/Program.bin";
    }
    void TearDown() override { (void)RunShell("rm -rf '" + dir + "'"); }

    std::string dir;
    std::string pkg;
};

// Reads a little-endian 32-bit field whatever the host's byte order, highest byte first. The bytes
// E8 13 00 00 give 0, 0, 0x13 and then 0x13E8, which is 5096. The caller makes sure four bytes
// exist at the offset.
std::uint32_t Le32(const std::string &bytes, std::size_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        // Where char is signed, a byte such as E8 would otherwise be sign-extended and its set
        // upper bits would spoil the bytes already gathered.
        v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return v;
}

TEST_F(PkgTool, BuildsTheLayoutAndInspectShowsIt)
{
    WriteFile(dir + "/k", std::string(1000, 'k'));
    WriteFile(dir + "/t", "tool");
    RunResult r = PKG_Build(pkg, {"--head-inner", "INNER", "--head-field1", "F1", "--head-pub", "B1234P05", "--compat",
                                  "NVR-1$NVR-2", "--slot", "8=" + dir + "/t", "--slot", "3=" + dir + "/k", "--name",
                                  "3=uImage", "--flash", "3=0x100"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string bytes = ReadFile(pkg);
    // The payloads follow the 4096-byte header back to back, without padding. The reads at fixed
    // offsets below rely on this size.
    ASSERT_EQ(bytes.size(), 4096u + 1000u + 4u);
    EXPECT_EQ(std::string(bytes.c_str() + PACKAGE_HEAD_LEN), "NVR-1$NVR-2");
    EXPECT_EQ(Le32(bytes, PACKAGE_COUNT_OFFSET), 14u);
    // Slot order decides the payload order, not the order of the options.
    std::size_t e3 = PACKAGE_TABLE_OFFSET + 3 * sizeof(PACKAGE_FILE_S);
    std::size_t e8 = PACKAGE_TABLE_OFFSET + 8 * sizeof(PACKAGE_FILE_S);
    // Byte 132 of a table entry holds the payload's offset: slot 3 starts right after the header,
    // slot 8 at 4096 + 1000 = 5096.
    EXPECT_EQ(Le32(bytes, e3 + 132), 4096u);
    EXPECT_EQ(Le32(bytes, e8 + 132), 5096u);
    EXPECT_EQ(bytes.substr(5096), "tool");

    r = PKG_Inspect(pkg);
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char *line :
         {"head.0: INNER\n", "head.1: F1\n", "head.2: B1234P05\n", "compat.0: NVR-1\n", "compat.1: NVR-2\n",
          "count: 14\n", "slot.3: name=uImage length=1000 offset=4096 flash=256\n",
          "slot.8: name=t length=4 offset=5096 flash=0\n", "crc: ok\n"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "in:\n" << r.out;
    }
}

TEST_F(PkgTool, HeadVariantsForFaultTests)
{
    struct Case {
        std::vector<std::string> options;
        std::string head;
        int inspect;
    };
    // A package without images passes with the checksum text 4294967295, even with extra fields
    // behind it. --bad-crc writes one less and fails, as do a missing and a non-numeric text.
    const Case cases[] = {
        {{"--head-pub", "P", "--crc-text", "12abc"}, "$$P$12abc", 1},
        {{"--head-pub", "P", "--no-crc"}, "$$P", 1},
        {{"--head-pub", "P", "--crc-text", "4294967295", "--head-extra", "x$y"}, "$$P$4294967295$x$y", 0},
        {{"--bad-crc"}, "$$$4294967294", 1},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(PKG_Build(pkg, c.options).status, 0);
        // c_str() ends at the first NUL, so only the head text is compared.
        EXPECT_EQ(std::string(ReadFile(pkg).c_str()), c.head);
        EXPECT_EQ(PKG_Inspect(pkg).status, c.inspect) << c.head;
    }
}

TEST_F(PkgTool, RefusesWhatItCannotBuild)
{
    WriteFile(dir + "/img", "x");
    // The image exists, so slot 14 is refused for its number alone. The compatibility list starts
    // at byte 256 and the signature record at 1920, which leaves room for 1663 characters and a
    // NUL.
    const std::vector<std::string> bad[] = {
        {"--slot", "14=" + dir + "/img"},
        {"--slot", "3"},
        {"--slot", "3=" + dir + "/missing"},
        {"--count", "-1"},
        {"--count", "12x"},
        {"--head-pub", std::string(300, 'v')},
        {"--compat", std::string(1793, 'c')},
        {"--compat", std::string(1664, 'c')}, // its NUL would be the record's first byte
        {"--frobnicate", "1"},
        {"--head-pub"},
    };
    for (const auto &options : bad) {
        RunResult r = PKG_Build(pkg, options);
        // Status 2 stands for a job the tool refused, while 1 is what inspect returns for a
        // package it read and found wrong.
        EXPECT_EQ(r.status, 2) << options[0] << "\n" << r.out;
    }
    EXPECT_EQ(PKG_Inspect(dir + "/missing.bin").status, 2);
}

// The secret key is its owner's alone, whatever the umask; a key file is
// never written over.
TEST_F(PkgTool, KeygenWritesAPrivateSecretAndAOneLinePublicKey)
{
    const std::string sk = dir + "/k.key";
    const std::string pk = dir + "/k.pub";
    // With umask 0 nothing is masked off, so the 0600 checked below has to come from the tool
    // itself.
    RunResult r = RunShell("umask 0; " + UT_TargetCommand(std::string(UPDATE_BINARY_DIR) + "/pkgtool") + " keygen '" +
                           sk + "' '" + pk + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    struct stat st = {};
    ASSERT_EQ(stat(sk.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    const std::string line = ReadFile(pk);
    EXPECT_EQ(line.rfind("ed25519 ", 0), 0U) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_NE(line.find(" k.pub\n"), std::string::npos) << line; // the comment
    const std::string secret = ReadFile(sk);
    // Each call pairs one existing path with one new path, so either file alone must be enough for
    // a refusal.
    EXPECT_EQ(PKG_Keygen(sk, dir + "/other.pub").status, 2);
    EXPECT_EQ(PKG_Keygen(dir + "/other.key", pk).status, 2);
    EXPECT_EQ(ReadFile(sk), secret);
    EXPECT_EQ(ReadFile(pk), line);
}

TEST_F(PkgTool, SignsInPlaceAndInspectShowsTheSignature)
{
    ASSERT_EQ(PKG_Keygen(dir + "/a.key", dir + "/a.pub").status, 0);
    ASSERT_EQ(PKG_Keygen(dir + "/b.key", dir + "/b.pub").status, 0);
    // Skips the 8 characters of "ed25519 " and takes the next 16, which inspect later prints as
    // sig.key.
    const std::string id = ReadFile(dir + "/a.pub").substr(8, 16);
    WriteFile(dir + "/img", std::string(5000, 'i'));
    // This is the longest list that can be signed: its NUL lands on byte 256 + 1663 = 1919, just
    // before the record.
    RunResult r = PKG_Build(pkg, {"--compat", std::string(1663, 'c'), "--slot", "3=" + dir + "/img"});
    ASSERT_EQ(r.status, 0) << r.out;
    r = PKG_Inspect(pkg);
    EXPECT_NE(r.out.find("sig: none\n"), std::string::npos) << r.out;
    const std::string before = ReadFile(pkg);
    r = PKG_Sign(dir + "/a.key", pkg);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string after = ReadFile(pkg);
    ASSERT_EQ(after.size(), before.size());
    // Signing may change only bytes 1920 to 2047; everything before and after them stays as built.
    EXPECT_EQ(after.substr(0, 1920), before.substr(0, 1920));
    EXPECT_EQ(after.substr(2048), before.substr(2048));
    EXPECT_EQ(after.substr(1920, 8), "PKGSIG01");
    r = PKG_Inspect(pkg);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("crc: ok\nsig: signed\nsig.key: " + id + "\n"), std::string::npos) << r.out;
    const std::string tool = UT_TargetCommand(std::string(UPDATE_BINARY_DIR) + "/pkgtool") + " inspect --keys ";
    // The second key is well formed but did not sign this package, so the check names it unknown
    // and the status is 1.
    struct {
        std::string keys;
        int status;
        const char *check;
    } checks[] = {
        {dir + "/a.pub", 0, "sig.check: good\n"},
        {dir + "/b.pub", 1, "sig.check: unknown key\n"},
    };
    for (const auto &c : checks) {
        r = RunShell(tool + "'" + c.keys + "' '" + pkg + "'");
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.check), std::string::npos) << r.out;
    }
    // A list without its NUL before the record cannot be signed.
    std::string longList = before;
    // Overwrites bytes 256 to 1919, the last of which held the list's NUL, and keeps the file's
    // size.
    longList.replace(256, 1664, std::string(1664, 'c'));
    WriteFile(pkg, longList);
    EXPECT_EQ(PKG_Sign(dir + "/a.key", pkg).status, 2);
    EXPECT_EQ(ReadFile(pkg), longList);
    EXPECT_EQ(PKG_Sign(dir + "/a.pub", pkg).status, 2); // not a secret key
}

} // namespace
