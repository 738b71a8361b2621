// The signature record and the trusted-keys file. Input: up to 128 bytes of
// signature record, then the text of a trusted-keys file. The record is also
// put at 1920 of a package (the rest of the input as its payload) and checked
// against a fixed trusted key whose secret no input holds: the check never
// calls such a package good.
#include "fuzz_support.h"
#include "package/package.h"
#include "package/sign.h"
#include "platform/platform.h"

#include <sys/mman.h>

#include <cstring>
#include <string_view>
#include <vector>

namespace
{

const PACKAGE_KEYS_S &FixedKeys()
{
    static PACKAGE_KEYS_S keys = [] {
        PACKAGE_KEYS_S k{};
        std::uint8_t sk[PACKAGE_SIG_SECRET_LEN];
        FUZZ_CHECK(UPDATE_MakeKeyPair(k.astKeys[0].aucPublic, sk) == 0);
        UPDATE_KeyIdOf(k.astKeys[0].aucPublic, k.astKeys[0].aucId);
        k.ulCount = 1;
        return k;
    }();
    return keys;
}

void CheckRecord(const std::uint8_t *rec, std::size_t len)
{
    PACKAGE_SIGNATURE_S sig{};
    PACKAGE_RECORD_E e = UPDATE_ParseSigRecord(rec, len, &sig);
    FUZZ_CHECK(e == PACKAGE_RECORD_NONE || e == PACKAGE_RECORD_SIGNED || e == PACKAGE_RECORD_MALFORMED);
    if (e == PACKAGE_RECORD_SIGNED) {
        // A well-formed record is exactly what the writer makes of it.
        std::uint8_t again[PACKAGE_SIG_LEN];
        UPDATE_MakeSigRecord(&sig, again);
        FUZZ_CHECK(len == PACKAGE_SIG_LEN && std::memcmp(again, rec, len) == 0);
    }
    if (len == PACKAGE_SIG_LEN && std::memcmp(rec, PACKAGE_SIG_MAGIC, 8) != 0) {
        FUZZ_CHECK(e == PACKAGE_RECORD_NONE);
    }
}

void CheckKeys(std::string_view text)
{
    static PACKAGE_KEYS_S keys;
    std::size_t bad = 0;
    int rc = UPDATE_ParseTrustedKeys(text, &keys, &bad);
    FUZZ_CHECK(rc == 0 || rc == -1);
    if (rc != 0) {
        FUZZ_CHECK(bad >= 1 && keys.ulCount == 0);
        return;
    }
    FUZZ_CHECK(keys.ulCount <= PACKAGE_MAX_TRUSTED_KEYS);
    for (std::size_t i = 0; i < keys.ulCount; ++i) {
        std::uint8_t id[PACKAGE_SIG_KEYID_LEN];
        UPDATE_KeyIdOf(keys.astKeys[i].aucPublic, id);
        FUZZ_CHECK(std::memcmp(id, keys.astKeys[i].aucId, sizeof id) == 0);
        FUZZ_CHECK(std::memchr(keys.astKeys[i].szComment, '\0', PACKAGE_KEY_COMMENT_LEN) != nullptr);
    }
}

void CheckPackage(const std::uint8_t *rec, std::size_t recLen, const std::uint8_t *rest, std::size_t restLen)
{
    std::vector<std::uint8_t> pkg(PACKAGE_HEADER_AREA, 0);
    std::memcpy(pkg.data() + PACKAGE_SIG_OFFSET, rec, recLen);
    pkg.insert(pkg.end(), rest, rest + restLen);
    PLAT_FD fd(memfd_create("package", MFD_CLOEXEC));
    FUZZ_CHECK(fd.valid() && PLAT_WriteAll(fd.get(), pkg.data(), pkg.size()) == 0);
    PACKAGE_VERIFY_S v{};
    UPDATE_VerifyPackage(fd.get(), &FixedKeys(), &v);
    FUZZ_CHECK(v.eState != PACKAGE_SIG_VALID && v.eState != PACKAGE_SIG_UNREADABLE);
    std::uint32_t crc = 0;
    FUZZ_CHECK(UPDATE_CountCrc(fd.get(), &crc) == 0 && crc == v.ulCrc);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FUZZ_QuietStdout();
    const std::size_t recLen = size < PACKAGE_SIG_LEN ? size : PACKAGE_SIG_LEN;
    CheckRecord(data, recLen);
    const std::uint8_t *rest = data + recLen;
    const std::size_t restLen = size - recLen;
    CheckKeys(std::string_view(reinterpret_cast<const char *>(rest), restLen));
    CheckPackage(data, recLen, rest, restLen);
    return 0;
}
