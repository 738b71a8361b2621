// Reads a package once from start to end, gathering in that one pass its Ed25519ph hash, its
// signature record and its payload CRC, and then checks the signature against the trusted keys.
// UPDATE_CheckSignature drives this: it loads the keys, has UPDATE_VerifyPackage scan the
// descriptor, and turns the resulting state into a status and a log line. The scan context carries
// hash, CRC, position and record from piece to piece, so pieces must arrive in file order without
// gaps. The record names the key, so a key can only be looked up after the scan.
#define LOG_MODULE "update_comm"
#include "package/sign.h"
#include "core/log.h"
#include "package/package.h"
#include "package/sign_scan.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace
{

constexpr std::size_t kMagicLen = 8;
// The magic is a string literal, so its size counts a terminating NUL that is not stored in the
// record.
static_assert(sizeof PACKAGE_SIG_MAGIC == kMagicLen + 1);
// libsodium takes these buffers as bare pointers without a length, so a size that differed would
// make it read or write past their ends.
static_assert(crypto_sign_ed25519_BYTES == PACKAGE_SIG_BYTES);
static_assert(crypto_sign_ed25519_PUBLICKEYBYTES == PACKAGE_SIG_PUBLIC_LEN);
static_assert(crypto_sign_ed25519_SECRETKEYBYTES == PACKAGE_SIG_SECRET_LEN);
static_assert(PACKAGE_SIG_KEYID_AT + PACKAGE_SIG_KEYID_LEN <= PACKAGE_SIG_SIGNATURE_AT);
// The record ends right where the sub-image count starts, which keeps it inside the header area
// and outside the payload CRC.
static_assert(PACKAGE_SIG_OFFSET + PACKAGE_SIG_LEN == PACKAGE_COUNT_OFFSET);

// A trusted-keys file is a few lines; anything larger is not one.
constexpr std::size_t kMaxKeysFile = 16384;
constexpr std::string_view kKeyType = "ed25519";
constexpr std::size_t kMaxLine = 511;

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The next blank-separated word of *pLine, which keeps what follows it.
std::string_view NextWord(std::string_view *pLine)
{
    // A reference, so that trimming here moves the caller's view. An empty result means that no
    // word was left.
    std::string_view &line = *pLine;
    while (!line.empty() && IsBlank(line.front())) {
        line.remove_prefix(1);
    }
    std::size_t n = 0;
    while (n < line.size() && !IsBlank(line[n])) {
        ++n;
    }
    std::string_view word = line.substr(0, n);
    line.remove_prefix(n);
    return word;
}

// One key line: "ed25519 KEYID PUBLICKEY COMMENT", its id that of its key.
bool ParseKeyLine(std::string_view line, PACKAGE_KEY_S *pst)
{
    // The tests run left to right and stop at the first failure, so each NextWord call takes the
    // next column. UPDATE_FromHex demands the exact digit count, which also refuses a missing
    // column.
    if (NextWord(&line) != kKeyType || !UPDATE_FromHex(NextWord(&line), pst->aucId, sizeof pst->aucId) ||
        !UPDATE_FromHex(NextWord(&line), pst->aucPublic, sizeof pst->aucPublic)) {
        return false;
    }
    std::uint8_t aucId[PACKAGE_SIG_KEYID_LEN];
    // FindKey later compares ids only, so the id in the file must really belong to the key beside
    // it; a typing error in either column is caught here.
    UPDATE_KeyIdOf(pst->aucPublic, aucId);
    if (std::memcmp(aucId, pst->aucId, sizeof aucId) != 0) {
        return false;
    }
    while (!line.empty() && IsBlank(line.front())) {
        line.remove_prefix(1);
    }
    // The comment ends up in a log line, so control characters other than tab refuse the line.
    // Without the cast, bytes from 0x80 on would be negative where char is signed, and UTF-8 text
    // would be refused.
    for (char c : line) {
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
            return false;
        }
    }
    (void)TEXT_Copy(pst->szComment, line);
    return true;
}

// One piece of the file at ullPos: the record's bytes are kept and hashed as
// zeros, the payload's go into the CRC.
int ScanPiece(void *pCtx, const unsigned char *pData, std::size_t len)
{
    static constexpr std::uint8_t kZeros[PACKAGE_SIG_LEN] = {};
    auto *ctx = static_cast<PACKAGE_SCAN_S *>(pCtx);
    const std::uint64_t start = ctx->ullPos;
    const std::uint64_t end = start + len;
    ctx->ullPos = end;
    // Only bytes from 4096 on count. A piece of 200 bytes starting at 4000 skips 96 and folds in
    // 104; a piece starting at or after 4096 skips none.
    if (end > PACKAGE_HEADER_AREA) {
        const std::size_t skip = start < PACKAGE_HEADER_AREA ? PLAT_MinSize(PACKAGE_HEADER_AREA - start, len) : 0;
        ctx->ulCrc = UPDATE_Crc32Mpeg2(ctx->ulCrc, pData + skip, len - skip);
    }
    constexpr std::uint64_t kRecEnd = PACKAGE_SIG_OFFSET + PACKAGE_SIG_LEN;
    if (end <= PACKAGE_SIG_OFFSET || start >= kRecEnd) {
        crypto_sign_ed25519ph_update(&ctx->stPh, pData, len);
        return 0;
    }
    // The piece overlaps the record and is split into the bytes before it, those inside it and
    // those after it; each part may be empty. A record cut by a piece boundary is put together
    // over several calls, each copying to its own place in aucRecord.
    const std::uint64_t recStart = start > PACKAGE_SIG_OFFSET ? start : PACKAGE_SIG_OFFSET;
    const std::uint64_t recEnd = end < kRecEnd ? end : kRecEnd;
    const std::size_t before = PLAT_MinSize(recStart - start, len);
    const std::size_t inRec = PLAT_MinSize(recEnd - recStart, len - before);
    crypto_sign_ed25519ph_update(&ctx->stPh, pData, before);
    std::memcpy(ctx->aucRecord + (recStart - PACKAGE_SIG_OFFSET), pData + before, inRec);
    // Counted from the record's start, not from this piece. A file that ends inside the record
    // leaves this short, and UPDATE_ParseSigRecord then finds no record.
    ctx->ulRecordLen = PLAT_MinSize(recEnd - PACKAGE_SIG_OFFSET, PACKAGE_SIG_LEN);
    // A signature cannot cover its own bytes, so zeros of the same length stand in for them and
    // every later byte keeps its place in the hash.
    crypto_sign_ed25519ph_update(&ctx->stPh, kZeros, inRec);
    crypto_sign_ed25519ph_update(&ctx->stPh, pData + before + inRec, len - before - inRec);
    return 0;
}

// The result points into the key set and lives only as long as that does. The first entry with the
// id wins.
const PACKAGE_KEY_S *FindKey(const PACKAGE_KEYS_S *pstKeys, const std::uint8_t *pId)
{
    for (std::size_t i = 0; i < pstKeys->ulCount; ++i) {
        if (std::memcmp(pstKeys->astKeys[i].aucId, pId, PACKAGE_SIG_KEYID_LEN) == 0) {
            return &pstKeys->astKeys[i];
        }
    }
    return nullptr;
}

} // namespace

int UPDATE_ScanForSignature(int fd, PACKAGE_SCAN_S *pst)
{
    *pst = PACKAGE_SCAN_S{};
    // Only the hash and the signature code of libsodium are used here, which
    // need no sodium_init() (that would link every algorithm's code in).
    (void)crypto_sign_ed25519ph_init(&pst->stPh);
    // The same start value as in UPDATE_ScanCrc, so both ways of counting give the same CRC.
    pst->ulCrc = 0xFFFFFFFFu;
    return PLAT_ScanFile(fd, 0, UINT64_MAX, ScanPiece, pst);
}

// Exactly two digits per byte, in either case, with no prefix or separators: "0aFF" with len 2
// gives 0x0A, 0xFF. After a bad digit the bytes before it have already been written, so the output
// counts only on true.
bool UPDATE_FromHex(std::string_view text, std::uint8_t *pOut, std::size_t len)
{
    if (text.size() != 2 * len) {
        return false;
    }
    for (std::size_t i = 0; i < len; ++i) {
        int hi = HexDigit(text[2 * i]);
        int lo = HexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        pOut[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Without the magic there is no record; once the magic is there, any other fault makes it
// malformed, never absent. The output is filled only for PACKAGE_RECORD_SIGNED.
PACKAGE_RECORD_E UPDATE_ParseSigRecord(const std::uint8_t *pRecord, std::size_t len, PACKAGE_SIGNATURE_S *pst)
{
    if (len != PACKAGE_SIG_LEN || std::memcmp(pRecord, PACKAGE_SIG_MAGIC, kMagicLen) != 0) {
        return PACKAGE_RECORD_NONE;
    }
    if (pRecord[PACKAGE_SIG_ALG_AT] != PACKAGE_SIG_ALG_ED25519PH) {
        return PACKAGE_RECORD_MALFORMED;
    }
    // The hash sees zeros in place of these bytes, so a changed one would not upset the signature;
    // this loop is what refuses it.
    for (std::size_t i = PACKAGE_SIG_KEYID_AT + PACKAGE_SIG_KEYID_LEN; i < PACKAGE_SIG_SIGNATURE_AT; ++i) {
        if (pRecord[i] != 0) {
            return PACKAGE_RECORD_MALFORMED;
        }
    }
    std::memcpy(pst->aucKeyId, pRecord + PACKAGE_SIG_KEYID_AT, sizeof pst->aucKeyId);
    std::memcpy(pst->aucSig, pRecord + PACKAGE_SIG_SIGNATURE_AT, sizeof pst->aucSig);
    return PACKAGE_RECORD_SIGNED;
}

void UPDATE_MakeSigRecord(const PACKAGE_SIGNATURE_S *pst, std::uint8_t *pRecord)
{
    // Clears the gap before the signature too, which UPDATE_ParseSigRecord requires to be zero.
    std::memset(pRecord, 0, PACKAGE_SIG_LEN);
    std::memcpy(pRecord, PACKAGE_SIG_MAGIC, kMagicLen);
    pRecord[PACKAGE_SIG_ALG_AT] = PACKAGE_SIG_ALG_ED25519PH;
    std::memcpy(pRecord + PACKAGE_SIG_KEYID_AT, pst->aucKeyId, sizeof pst->aucKeyId);
    std::memcpy(pRecord + PACKAGE_SIG_SIGNATURE_AT, pst->aucSig, sizeof pst->aucSig);
}

// The id is the leading PACKAGE_SIG_KEYID_LEN bytes of the SHA-512 of the public key.
void UPDATE_KeyIdOf(const std::uint8_t *pPublic, std::uint8_t *pId)
{
    std::uint8_t aucHash[crypto_hash_sha512_BYTES];
    (void)crypto_hash_sha512(aucHash, pPublic, PACKAGE_SIG_PUBLIC_LEN);
    std::memcpy(pId, aucHash, PACKAGE_SIG_KEYID_LEN);
}

void UPDATE_KeyIdText(const std::uint8_t *pId, char (&szText)[PACKAGE_KEYID_TEXT_LEN])
{
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < PACKAGE_SIG_KEYID_LEN; ++i) {
        szText[2 * i] = kDigits[pId[i] >> 4];
        szText[2 * i + 1] = kDigits[pId[i] & 0xF];
    }
    szText[2 * PACKAGE_SIG_KEYID_LEN] = '\0';
}

// All or nothing: one bad line empties the set. Line numbers start at 1 and include blank and
// comment lines; *pulBadLine is written only on failure. Text without any key gives 0 and an empty
// set.
int UPDATE_ParseTrustedKeys(std::string_view text, PACKAGE_KEYS_S *pst, std::size_t *pulBadLine)
{
    pst->ulCount = 0;
    std::size_t ulLine = 0;
    while (!text.empty()) {
        ++ulLine;
        std::size_t nl = text.find('\n');
        // Without a newline nl is npos and substr takes all that is left, so the last line needs
        // no line end.
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        std::string_view rest = line;
        std::string_view first = NextWord(&rest);
        if (first.empty() && rest.empty()) {
            continue; // blank
        }
        if (!first.empty() && first.front() == '#') {
            continue;
        }
        // The count must be tested before ParseKeyLine, which writes straight into the next slot.
        // One key too many is therefore reported as a bad line.
        if (line.size() > kMaxLine || pst->ulCount == PACKAGE_MAX_TRUSTED_KEYS ||
            !ParseKeyLine(line, &pst->astKeys[pst->ulCount])) {
            *pulBadLine = ulLine;
            pst->ulCount = 0;
            return -1;
        }
        ++pst->ulCount;
    }
    return 0;
}

// 0 with at least one key, 1 when there are no keys, -1 when the file cannot be used. Callers must
// keep 1 and -1 apart: the first lets packages through unchecked, the second refuses them.
int UPDATE_LoadTrustedKeys(PACKAGE_KEYS_S *pst)
{
    pst->ulCount = 0;
    const PLAT_PATH_S path = PLAT_TrustedKeysPath();
    PLAT_FD fd(PLAT_Open(path.sz, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        // Saved because lstat may overwrite errno before the message uses it.
        int err = errno;
        struct stat st = {};
        // Only a name that holds nothing at all is "no keys": a dangling
        // link, a directory in the way or a read error refuses.
        if (err == ENOENT && lstat(path.sz, &st) != 0 && errno == ENOENT) {
            return 1;
        }
        LOGP("trusted keys %s cannot be read: %s", path.sz, std::strerror(err));
        return -1;
    }
    struct stat st = {};
    if (PLAT_Fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxKeysFile)) {
        LOGP("trusted keys %s cannot be read: not a keys file", path.sz);
        return -1;
    }
    // One byte more than the limit, so a file that grew after the fstat shows up as 16385 bytes
    // read instead of being silently cut.
    PLAT_MALLOC<char> text(static_cast<char *>(std::malloc(kMaxKeysFile + 1)));
    ssize_t got = text ? PLAT_ReadAll(fd.get(), text.get(), kMaxKeysFile + 1) : -1;
    if (got < 0 || static_cast<std::size_t>(got) > kMaxKeysFile) {
        LOGP("trusted keys %s cannot be read: %s", path.sz, got < 0 ? std::strerror(errno) : "not a keys file");
        return -1;
    }
    std::size_t ulBadLine = 0;
    if (UPDATE_ParseTrustedKeys(std::string_view(text.get(), static_cast<std::size_t>(got)), pst, &ulBadLine) != 0) {
        LOGP("trusted keys %s: line %zu is not a trusted key", path.sz, ulBadLine);
        return -1;
    }
    if (pst->ulCount == 0) {
        LOGT("trusted keys %s hold no key: packages are not checked", path.sz);
        return 1;
    }
    return 0;
}

// On success pstKey points into pstKeys, which must outlive the result. The CRC is set in every
// state but PACKAGE_SIG_UNREADABLE.
void UPDATE_VerifyPackage(int fd, const PACKAGE_KEYS_S *pstKeys, PACKAGE_VERIFY_S *pstOut)
{
    *pstOut = PACKAGE_VERIFY_S{};
    PACKAGE_SCAN_S scan;
    if (UPDATE_ScanForSignature(fd, &scan) != 0) {
        pstOut->eState = PACKAGE_SIG_UNREADABLE;
        return;
    }
    pstOut->ulCrc = scan.ulCrc;
    PACKAGE_SIGNATURE_S sig = {};
    switch (UPDATE_ParseSigRecord(scan.aucRecord, scan.ulRecordLen, &sig)) {
    case PACKAGE_RECORD_NONE:
        pstOut->eState = PACKAGE_SIG_UNSIGNED;
        return;
    case PACKAGE_RECORD_MALFORMED:
        pstOut->eState = PACKAGE_SIG_BAD;
        return;
    case PACKAGE_RECORD_SIGNED:
        break;
    }
    // Filled in before the key lookup so that an unknown key can be named. PACKAGE_SIG_BAD with an
    // empty szKeyId thus means a malformed record.
    UPDATE_KeyIdText(sig.aucKeyId, pstOut->szKeyId);
    const PACKAGE_KEY_S *pstKey = FindKey(pstKeys, sig.aucKeyId);
    if (pstKey == nullptr) {
        pstOut->eState = PACKAGE_SIG_UNKNOWN_KEY;
        return;
    }
    if (crypto_sign_ed25519ph_final_verify(&scan.stPh, sig.aucSig, pstKey->aucPublic) != 0) {
        pstOut->eState = PACKAGE_SIG_BAD;
        return;
    }
    pstOut->eState = PACKAGE_SIG_VALID;
    pstOut->pstKey = pstKey;
}

int UPDATE_CheckSignature(int fd, const char *pszBinFile, bool *pbCrcKnown, std::uint32_t *puCrc)
{
    *pbCrcKnown = false;
    std::unique_ptr<PACKAGE_KEYS_S> keys(new (std::nothrow) PACKAGE_KEYS_S());
    if (!keys) {
        LOGP("no memory for the trusted keys");
        return UPDATE_SIG_REFUSED;
    }
    int rc = UPDATE_LoadTrustedKeys(keys.get());
    if (rc == 1) {
        // No policy: the pass only counts the CRC that later steps check.
        *pbCrcKnown = UPDATE_ScanCrc(fd, puCrc) == 0;
        // A failed count does not refuse the package here; it only leaves the CRC marked as
        // unknown.
        return 0;
    }
    if (rc != 0) {
        LOGP("package refused: the trusted keys cannot be read");
        return UPDATE_SIG_REFUSED;
    }
    PACKAGE_VERIFY_S v = {};
    UPDATE_VerifyPackage(fd, keys.get(), &v);
    // The scan ran over the whole payload, so its CRC holds even when the signature is then
    // refused.
    if (v.eState != PACKAGE_SIG_UNREADABLE) {
        *pbCrcKnown = true;
        *puCrc = v.ulCrc;
    }
    switch (v.eState) {
    case PACKAGE_SIG_VALID:
        LOGP("package signature good: key %s (%s)", v.szKeyId, v.pstKey->szComment);
        return 0;
    case PACKAGE_SIG_UNSIGNED:
        LOGP("package refused: unsigned, and this recorder takes signed packages only");
        return UPDATE_SIG_REFUSED;
    case PACKAGE_SIG_UNKNOWN_KEY:
        LOGP("package refused: signed by unknown key %s", v.szKeyId);
        return UPDATE_SIG_REFUSED;
    case PACKAGE_SIG_BAD:
        if (v.szKeyId[0] == '\0') {
            LOGP("package refused: bad signature record");
        } else {
            LOGP("package refused: bad signature (key %s)", v.szKeyId);
        }
        // A bad record or signature gives the CRC mismatch status, unlike the other refusals.
        return UPDATE_CRC_MISMATCH;
    case PACKAGE_SIG_UNREADABLE:
        break;
    }
    LOGP("package refused: %s cannot be read for its signature check", pszBinFile);
    return UPDATE_SIG_REFUSED;
}
