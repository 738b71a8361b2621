// Signed packages on a board with trusted keys: only a package signed by one
// of them is used; everything else is refused before anything is erased or
// run from it. Without keys, a signature changes nothing.
#include "package/package.h"
#include "support/emulation.h"
#include "support/package.h"
#include "support/pkgtool.h"
#include "support/sandbox.h"
#include "support/update_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

constexpr char kKeysPath[] = "/etc/update/trusted-keys";

class SignedRun : public UT_NativeOnly<UpdateRunFixture, kToolReexecutes>
{
  protected:
    void SetUp() override
    {
        UT_NativeOnly::SetUp();
        if (IsSkipped()) {
            return;
        }
        keys = board.root() + "/.keys";
        RunShell("mkdir -p '" + keys + "' '" + board.path("/etc/update") + "'");
        for (const char *name : {"a", "b"}) {
            ASSERT_EQ(PKG_Keygen(secret(name), publicKey(name)).status, 0);
        }
    }
    std::string secret(const std::string &name) const { return keys + "/" + name + ".key"; }
    std::string publicKey(const std::string &name) const { return keys + "/" + name + ".pub"; }
    // Installs the public keys of names as the board's trusted keys.
    void trust(const std::vector<std::string> &names) const
    {
        std::string text = "# trusted package keys\n";
        for (const std::string &n : names) {
            text += ReadFile(publicKey(n));
        }
        board.write(kKeysPath, text);
    }
    // The package of p, signed with key name (none when empty).
    std::string signedPackage(const TEST_PACKAGE_S &p, const std::string &name)
    {
        std::string path = install(p);
        if (!path.empty() && !name.empty()) {
            RunResult r = PKG_Sign(secret(name), path);
            EXPECT_EQ(r.status, 0) << r.out;
        }
        return path;
    }
    // Nothing was erased or written, and nothing of the package ran.
    void expectUntouched() const
    {
        for (const DEV_IMAGE_S &d : kAllImages) {
            expectErased(d.dev);
        }
        EXPECT_TRUE(CallsStartingWith(board, "/usr/sbin/nandwrite").empty());
        EXPECT_TRUE(CallsStartingWith(board, "/usr/sbin/flash_eraseall").empty());
        EXPECT_FALSE(board.exists("/.board/tool-args"));
        EXPECT_FALSE(board.exists("/tmp/busybox"));
    }

    std::string keys;
};

void FlipByte(const std::string &path, std::size_t offset)
{
    std::string bytes = ReadFile(path);
    ASSERT_LT(offset, bytes.size());
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
    WriteFile(path, bytes);
}

TEST_F(SignedRun, PackageSignedByATrustedKeyInstalls)
{
    struct {
        const char *name;
        std::vector<std::string> trusted;
        const char *signer;
        std::vector<std::string> words;
        const char *pub;
    } cases[] = {
        {"one key", {"a"}, "a", {}, "B3118P06"},
        {"the next key beside the current one", {"a", "b"}, "b", {}, "B3118P06"},
        {"forced older package", {"a"}, "a", {"-force"}, "B3118P04"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        board.clearCalls();
        trust(c.trusted);
        TEST_PACKAGE_S p = AllPackage();
        p.pub = c.pub;
        ASSERT_NE(signedPackage(p, c.signer), "");
        std::vector<std::string> args{"-local", dir, "all", "-wait"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        RunResult r = run(args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("package signature good: key "), std::string::npos) << r.out;
        expectAllImages();
    }
}

TEST_F(SignedRun, SignedPackageHandsOverToItsTool)
{
    trust({"a"});
    ASSERT_NE(signedPackage(AllPackage(kArgsTool), "a"), "");
    RunResult r = run({"-local", dir, "all", "-newword"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(board.read("/.board/tool-args"), "[update][-local][" + privateDir() + "][all][-newword][-loop]");
}

// Every package that is not signed by a trusted key, or whose bytes are not
// the signed ones, is refused in the worker's flow (forced or not) and on the
// hand-over path: nothing is erased and the package's tool never runs.
TEST_F(SignedRun, PackagesNotSignedByATrustedKeyAreRefusedBeforeAnything)
{
    constexpr std::size_t kSlot3Name = PACKAGE_TABLE_OFFSET + 3 * PACKAGE_ENTRY_LEN;
    struct {
        const char *name;
        const char *signer;
        std::size_t flip; // byte changed after signing (0: none)
        std::size_t cut;  // bytes cut from the end after signing
        int status;
        const char *message;
    } cases[] = {
        {"unsigned", "", 0, 0, 255, "package refused: unsigned"},
        {"wrong key", "b", 0, 0, 255, "package refused: signed by unknown key "},
        {"head byte", "a", 5, 0, 252, "package refused: bad signature (key "},
        {"list byte", "a", 260, 0, 252, "package refused: bad signature (key "},
        {"table byte", "a", kSlot3Name, 0, 252, "package refused: bad signature (key "},
        {"payload byte", "a", 4096 + 300000 + 17, 0, 252, "package refused: bad signature (key "},
        {"algorithm byte of the record", "a", 1928, 0, 252, "package refused: bad signature record"},
        {"truncated", "a", 0, 1000, 252, "package refused: bad signature (key "},
    };
    const std::vector<std::string> flows[] = {
        {"all", "-wait"},
        {"all", "-wait", "-force"},
        {"all", "-newword", "-force"},
    };
    trust({"a"});
    for (const auto &c : cases) {
        for (const auto &words : flows) {
            SCOPED_TRACE(std::string(c.name) + " / " + words.back());
            board.clearCalls();
            std::string path = signedPackage(AllPackage(kArgsTool), c.signer);
            ASSERT_NE(path, "");
            if (c.flip != 0) {
                FlipByte(path, c.flip);
            }
            if (c.cut != 0) {
                std::string bytes = ReadFile(path);
                WriteFile(path, bytes.substr(0, bytes.size() - c.cut));
            }
            std::vector<std::string> args{"-local", dir};
            args.insert(args.end(), words.begin(), words.end());
            RunResult r = run(args);
            EXPECT_EQ(r.status, c.status) << r.out;
            EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
            expectUntouched();
            EXPECT_EQ(r.out.find("success"), std::string::npos) << r.out;
            if (words[1] == "-wait") {
                // The worker's failure mark stays for the poller.
                EXPECT_EQ(board.read("/tmp/update_rate.log"), "101");
            }
            board.remove("/tmp/update_rate.log");
        }
    }
}

// A keys file that exists but is not one refuses every package; one that
// holds no key leaves packages unchecked.
TEST_F(SignedRun, KeysFileThatCannotBeUsedRefusesEveryPackage)
{
    struct {
        const char *name;
        void (*make)(const SandboxBoard &board);
        const char *message;
    } cases[] = {
        {"not a key", [](const SandboxBoard &b) { b.write(kKeysPath, "ed25519 0011 nonsense\n"); },
         "line 1 is not a trusted key"},
        {"a directory", [](const SandboxBoard &b) { RunShell("mkdir -p '" + b.path(kKeysPath) + "'"); },
         "cannot be read"},
        {"a dangling link",
         [](const SandboxBoard &b) { ASSERT_EQ(symlink("/nonexistent/keys", b.path(kKeysPath).c_str()), 0); },
         "cannot be read"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RunShell("rm -rf '" + board.path(kKeysPath) + "'");
        board.clearCalls();
        c.make(board);
        ASSERT_NE(signedPackage(AllPackage(kArgsTool), "a"), "");
        RunResult r = run({"-local", dir, "all", "-wait"});
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        expectUntouched();
    }
}

TEST_F(SignedRun, WithoutKeysASignatureChangesNothing)
{
    struct {
        const char *name;
        const char *keysFile; // null: no file
        const char *signer;
    } cases[] = {
        {"no keys file, signed package", nullptr, "a"},
        {"no keys file, unsigned package", nullptr, ""},
        {"keys file without a key", "# no keys yet\n\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        board.remove(kKeysPath);
        if (c.keysFile != nullptr) {
            board.write(kKeysPath, c.keysFile);
        }
        ASSERT_NE(signedPackage(AllPackage(), c.signer), "");
        RunResult r = run({"-local", dir, "all", "-wait"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find("signature"), std::string::npos) << r.out;
        expectAllImages();
    }
}

TEST_F(SignedRun, DebugModeIsRefusedWhileKeysAreInstalled)
{
    trust({"a"});
    board.write("/pkg/uImage", TestImage(5000, 1));
    RunResult r = run({"-local", dir, "-debug", "uImage", "-wait"});
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("debug mode refused: trusted keys are installed"), std::string::npos) << r.out;
    expectErased("/dev/mtd4");
}

} // namespace
