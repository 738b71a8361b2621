// The signature record, the trusted-keys file and the one-pass check of a
// package against them.
#include "package/package.h"
#include "package/sign.h"
#include "platform/platform.h"
#include "support/board_fixture.h"
#include "support/sandbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{

// Signs and checks packages in process with newly made ed25519 keys and compares the answers with
// tables of expected results. A key pair feeds two paths: the secret half goes into sign(), which
// puts a record into the package bytes, and the public half goes through KeyLine() into the text
// that verify() parses before it checks the file. The helpers of SignedFile share one path and
// overwrite it on each call. Random content comes from fixed seeds, so a failure can be repeated.
struct KEY_PAIR_S {
    std::uint8_t pk[PACKAGE_SIG_PUBLIC_LEN];
    std::uint8_t sk[PACKAGE_SIG_SECRET_LEN];
};

// ASSERT_* needs a function that returns void, so a failed key generation is only recorded here
// and the test goes on with the pair as it stands.
KEY_PAIR_S NewKey()
{
    KEY_PAIR_S k{};
    EXPECT_EQ(UPDATE_MakeKeyPair(k.pk, k.sk), 0);
    return k;
}

std::string Hex(const std::uint8_t *p, std::size_t n)
{
    std::string s;
    char b[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// The trusted-keys line of a public key.
std::string KeyLine(const KEY_PAIR_S &k, const std::string &comment = "test key")
{
    // The columns matter to the parser tests, which cut and patch lines: the id's 16 digits fill 8
    // to 23 and the public key starts at 25. An empty comment still leaves the space after the
    // key.
    std::uint8_t id[PACKAGE_SIG_KEYID_LEN];
    UPDATE_KeyIdOf(k.pk, id);
    return "ed25519 " + Hex(id, sizeof id) + " " + Hex(k.pk, sizeof k.pk) + " " + comment;
}

std::string RandomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s) {
        c = static_cast<char>(rng());
    }
    return s;
}

TEST(TrustedKeys, LinesAreKeysCommentsOrBlank)
{
    const KEY_PAIR_S a = NewKey();
    const KEY_PAIR_S b = NewKey();
    const std::string la = KeyLine(a);
    std::string wrongId = KeyLine(b);
    // Puts a's id in front of b's public key. Both parts are well formed, so only working out the
    // id from the key again can refuse the line.
    wrongId.replace(8, 16, KeyLine(a).substr(8, 16));
    std::string manyKeys;
    // The <= makes one line more than fits. All are the same line, so the expected refusal also
    // shows that a repeated key takes up a place.
    for (std::size_t i = 0; i <= PACKAGE_MAX_TRUSTED_KEYS; ++i) {
        manyKeys += la + "\n";
    }
    // badLine counts from 1 and includes comment lines. Cutting la to 80 characters leaves 80 - 25
    // = 55 of the key's 64 digits; column 30, where the "g" goes, lies inside the key too.
    struct {
        const char *name;
        std::string text;
        int rc;
        std::size_t keys;    // when parsed
        std::size_t badLine; // when not
    } cases[] = {
        {"empty", "", 0, 0, 0},
        {"comments and blanks", "# keys\n\n   \n\t# more\n", 0, 0, 0},
        {"one key", la + "\n", 0, 1, 0},
        {"no newline at the end, no comment", KeyLine(a, ""), 0, 1, 0},
        {"rolled: two keys, CRLF", "# current\r\n" + la + "\r\n" + KeyLine(b) + "\r\n", 0, 2, 0},
        {"other type", "ed448" + la.substr(7) + "\n", -1, 0, 1},
        {"id of another key", "#\n" + wrongId + "\n", -1, 0, 2},
        {"short key", la.substr(0, 80) + "\n", -1, 0, 1},
        {"not hexadecimal", la.substr(0, 30) + "g" + la.substr(31) + "\n", -1, 0, 1},
        {"key only", "ed25519\n", -1, 0, 1},
        {"control character in the comment", la + "\x01x\n", -1, 0, 1},
        {"NUL in the line", la + std::string(1, '\0') + "\n", -1, 0, 1},
        {"line too long", la + " " + std::string(500, 'c') + "\n", -1, 0, 1},
        {"more keys than kept", manyKeys, -1, 0, PACKAGE_MAX_TRUSTED_KEYS + 1},
        {"garbage after good keys", la + "\n" + "hello\n", -1, 0, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PACKAGE_KEYS_S keys{};
        std::size_t bad = 0;
        EXPECT_EQ(UPDATE_ParseTrustedKeys(c.text, &keys, &bad), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(keys.ulCount, c.keys);
        } else {
            EXPECT_EQ(bad, c.badLine);
            // No key may be kept from a refused text, even when the lines before the bad one were
            // good.
            EXPECT_EQ(keys.ulCount, 0U);
        }
    }
    PACKAGE_KEYS_S keys{};
    std::size_t bad = 0;
    // Spaces before the type are skipped, but those after the comment stay part of it.
    ASSERT_EQ(UPDATE_ParseTrustedKeys("  " + la + "  \n", &keys, &bad), 0);
    EXPECT_EQ(std::memcmp(keys.astKeys[0].aucPublic, a.pk, sizeof a.pk), 0);
    EXPECT_STREQ(keys.astKeys[0].szComment, "test key  ");
}

TEST(SigRecord, MagicAlgorithmAndReservedBytesDecide)
{
    PACKAGE_SIGNATURE_S sig{};
    for (std::size_t i = 0; i < sizeof sig.aucKeyId; ++i) {
        sig.aucKeyId[i] = static_cast<std::uint8_t>(0x10 + i);
    }
    std::memset(sig.aucSig, 0x5A, sizeof sig.aucSig);
    std::uint8_t good[PACKAGE_SIG_LEN];
    UPDATE_MakeSigRecord(&sig, good);
    EXPECT_EQ(std::memcmp(good, "PKGSIG01\x01\x10\x11", 11), 0);
    EXPECT_EQ(good[PACKAGE_SIG_SIGNATURE_AT], 0x5A);
    // A wrong magic or a missing byte means that there is no record (NONE); a good magic followed
    // by a changed algorithm or reserved byte means a damaged one (MALFORMED).
    struct {
        const char *name;
        std::size_t at; // byte changed (PACKAGE_SIG_LEN: none)
        std::size_t len;
        PACKAGE_RECORD_E want;
    } cases[] = {
        {"well formed", PACKAGE_SIG_LEN, PACKAGE_SIG_LEN, PACKAGE_RECORD_SIGNED},
        {"magic", 7, PACKAGE_SIG_LEN, PACKAGE_RECORD_NONE},
        {"short", PACKAGE_SIG_LEN, PACKAGE_SIG_LEN - 1, PACKAGE_RECORD_NONE},
        {"algorithm", PACKAGE_SIG_ALG_AT, PACKAGE_SIG_LEN, PACKAGE_RECORD_MALFORMED},
        {"first reserved byte", PACKAGE_SIG_KEYID_AT + PACKAGE_SIG_KEYID_LEN, PACKAGE_SIG_LEN,
         PACKAGE_RECORD_MALFORMED},
        {"last reserved byte", PACKAGE_SIG_SIGNATURE_AT - 1, PACKAGE_SIG_LEN, PACKAGE_RECORD_MALFORMED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::uint8_t rec[PACKAGE_SIG_LEN];
        std::memcpy(rec, good, sizeof rec);
        if (c.at < PACKAGE_SIG_LEN) {
            // One flipped bit has to be noticed: at byte 7 the "1" that ends the magic (0x31)
            // becomes "5" (0x35).
            rec[c.at] ^= 0x04;
        }
        PACKAGE_SIGNATURE_S got{};
        EXPECT_EQ(UPDATE_ParseSigRecord(rec, c.len, &got), c.want);
        if (c.want == PACKAGE_RECORD_SIGNED) {
            EXPECT_EQ(std::memcmp(&got, &sig, sizeof sig), 0);
        }
    }
}

// A package file in a temporary folder, signed and checked in process.
class SignedFile : public testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/sigXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        path = std::string(tmpl) + "/Program.bin";
        dir = tmpl;
    }
    void TearDown() override { (void)RunShell("rm -rf '" + dir + "'"); }

    // bytes with a list NUL-terminated before the record, signed by k.
    std::string sign(std::string bytes, const KEY_PAIR_S &k) const
    {
        // The file is signed while the record's place still holds other bytes, which works because
        // the signature does not depend on them. bytes must reach to the end of that place, or
        // replace() would lengthen it or throw. The signed bytes are only returned, not written.
        WriteFile(path, bytes);
        PLAT_FD fd(open(path.c_str(), O_RDONLY));
        std::uint8_t rec[PACKAGE_SIG_LEN];
        EXPECT_EQ(UPDATE_SignPackage(fd.get(), k.sk, rec), 0);
        bytes.replace(PACKAGE_SIG_OFFSET, PACKAGE_SIG_LEN, reinterpret_cast<const char *>(rec), sizeof rec);
        return bytes;
    }
    PACKAGE_VERIFY_S verify(const std::string &bytes, const std::vector<const KEY_PAIR_S *> &trusted) const
    {
        std::string text;
        for (const KEY_PAIR_S *k : trusted) {
            text += KeyLine(*k) + "\n";
        }
        // Static, so the keys of the last call are still in it: the UNKNOWN_KEY result for b
        // alone, after calls that trusted a, needs the parse to drop them.
        static PACKAGE_KEYS_S keys;
        std::size_t bad = 0;
        EXPECT_EQ(UPDATE_ParseTrustedKeys(text, &keys, &bad), 0);
        WriteFile(path, bytes);
        PLAT_FD fd(open(path.c_str(), O_RDONLY));
        PACKAGE_VERIFY_S v{};
        UPDATE_VerifyPackage(fd.get(), &keys, &v);
        return v;
    }
    std::uint32_t countCrc(const std::string &bytes) const
    {
        WriteFile(path, bytes);
        PLAT_FD fd(open(path.c_str(), O_RDONLY));
        std::uint32_t crc = 0;
        EXPECT_EQ(UPDATE_CountCrc(fd.get(), &crc), 0);
        return crc;
    }

    std::string dir, path;
};

// The signature covers head, list, table and payload: any byte outside the
// record changed, or the file cut, and it no longer holds.
TEST_F(SignedFile, SignatureCoversEveryByteButTheRecord)
{
    const KEY_PAIR_S a = NewKey();
    const KEY_PAIR_S b = NewKey();
    std::string plain = RandomBytes(PACKAGE_HEADER_AREA + 10000, 7);
    // Random bytes need not hold a NUL, so this one ends the list. What follows it is still
    // signed, as the flip at PACKAGE_SIG_OFFSET - 1 shows.
    plain[PACKAGE_HEAD_LEN + 100] = '\0';
    const std::string good = sign(plain, a);
    ASSERT_EQ(verify(good, {&a}).eState, PACKAGE_SIG_VALID);
    ASSERT_EQ(verify(good, {&b, &a}).eState, PACKAGE_SIG_VALID);
    // Within the record, the part that is hit decides: no magic means unsigned, a changed id
    // matches no trusted key, and changed reserved or signature bytes make the signature bad.
    struct {
        const char *name;
        std::size_t at;
        PACKAGE_SIG_E want;
    } flips[] = {
        {"head", 0, PACKAGE_SIG_BAD},
        {"end of head", PACKAGE_HEAD_LEN - 1, PACKAGE_SIG_BAD},
        {"list", PACKAGE_HEAD_LEN, PACKAGE_SIG_BAD},
        {"list before the record", PACKAGE_SIG_OFFSET - 1, PACKAGE_SIG_BAD},
        {"count", PACKAGE_COUNT_OFFSET, PACKAGE_SIG_BAD},
        {"table", PACKAGE_TABLE_OFFSET + 130, PACKAGE_SIG_BAD},
        {"end of header area", PACKAGE_HEADER_AREA - 1, PACKAGE_SIG_BAD},
        {"payload", PACKAGE_HEADER_AREA, PACKAGE_SIG_BAD},
        {"last byte", PACKAGE_HEADER_AREA + 9999, PACKAGE_SIG_BAD},
        {"record's key id", PACKAGE_SIG_OFFSET + PACKAGE_SIG_KEYID_AT, PACKAGE_SIG_UNKNOWN_KEY},
        {"record's reserved bytes", PACKAGE_SIG_OFFSET + 40, PACKAGE_SIG_BAD},
        {"signature", PACKAGE_SIG_OFFSET + PACKAGE_SIG_SIGNATURE_AT + 5, PACKAGE_SIG_BAD},
        {"magic", PACKAGE_SIG_OFFSET, PACKAGE_SIG_UNSIGNED},
    };
    for (const auto &f : flips) {
        SCOPED_TRACE(f.name);
        std::string bad = good;
        bad[f.at] = static_cast<char>(bad[f.at] ^ 0x80);
        EXPECT_EQ(verify(bad, {&a}).eState, f.want);
    }
    EXPECT_EQ(verify(good, {&b}).eState, PACKAGE_SIG_UNKNOWN_KEY);
    EXPECT_EQ(verify(good.substr(0, good.size() - 1), {&a}).eState, PACKAGE_SIG_BAD);
    EXPECT_EQ(verify(good + "x", {&a}).eState, PACKAGE_SIG_BAD);
    EXPECT_EQ(verify(good.substr(0, PACKAGE_COUNT_OFFSET - 1), {&a}).eState, PACKAGE_SIG_UNSIGNED);
    EXPECT_EQ(verify(plain, {&a}).eState, PACKAGE_SIG_UNSIGNED);
}

// The check's pass computes the payload CRC as the plain CRC pass does, for
// files that end anywhere, past the scan's 2 MiB window too.
TEST_F(SignedFile, CheckPassGivesThePackageCrc)
{
    // PACKAGE_HEADER_AREA alone leaves no payload. With a 2 MiB window the last size is 2101251
    // bytes, so the CRC has to carry on into a second window.
    const std::size_t sizes[] = {0,    100,  PACKAGE_SIG_OFFSET + 5, PACKAGE_COUNT_OFFSET, PACKAGE_HEADER_AREA,
                                 4097, 9000, PLAT_SCAN_WINDOW + 4099};
    for (std::size_t n : sizes) {
        SCOPED_TRACE(n);
        const std::string bytes = RandomBytes(n, static_cast<unsigned>(n));
        // The CRC is filled in even with no trusted key. Both calls write the same bytes to the
        // same path, so their order does not matter.
        EXPECT_EQ(verify(bytes, {}).ulCrc, countCrc(bytes));
    }
}

class TrustedKeysFile : public InProcessBoard
{
};

// Only a path that holds nothing means "no keys"; a file that is there but
// cannot be used refuses.
TEST_F(TrustedKeysFile, LoadsKeysOrRefusesWhatIsNotAKeysFile)
{
    const KEY_PAIR_S a = NewKey();
    const std::string keysPath = PLAT_TrustedKeysPath().sz;
    ASSERT_EQ(keysPath, board.path("/etc/update/trusted-keys"));
    // Each command makes an entry K that is then renamed, which works for files, folders and links
    // alike. A file with nothing but comments gives 1, as a missing one does.
    struct {
        const char *name;
        std::string shell; // makes the path
        int rc;
    } cases[] = {
        {"no file", "", 1},
        {"no key in it", "printf '# none\\n' > K", 1},
        {"one key", "printf '%s\\n' '" + KeyLine(a) + "' > K", 0},
        {"not a key", "printf 'x\\n' > K", -1},
        {"a directory", "mkdir K", -1},
        {"a dangling link", "ln -s /nonexistent/keys K", -1},
        {"far too large", "head -c 20000 /dev/zero | tr '\\0' '#' > K", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        (void)RunShell("rm -rf '" + board.path("/etc/update") + "'; mkdir -p '" + board.path("/etc/update") + "'");
        if (!c.shell.empty()) {
            ASSERT_EQ(RunShell("cd '" + board.path("/etc/update") + "' && " + c.shell + " && mv K trusted-keys").status,
                      0);
        }
        PACKAGE_KEYS_S keys{};
        EXPECT_EQ(UPDATE_LoadTrustedKeys(&keys), c.rc);
        EXPECT_EQ(keys.ulCount, c.rc == 0 ? 1U : 0U);
    }
}

} // namespace
