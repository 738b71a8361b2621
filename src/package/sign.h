// Signed packages: the signature record, the recorder's trusted keys and the
// check of a package against them.
//
// The record is the last 128 bytes of the compatibility-list field (file
// offsets 1920 to 2047): an 8-byte magic, an algorithm byte, the signing key's
// 8-byte id, reserved zero bytes and the 64-byte signature at 1984. Readers
// of the list stop at its first NUL, which a signed package has before 1920.
// The signature is Ed25519 in its pre-hashed form (Ed25519ph) over the whole
// file with the 128 record bytes taken as zeros: head, list, table and
// payload. One pass over the file computes the payload CRC beside it.
//
// The trusted-keys file (PLAT_TrustedKeysPath) holds one public key a line:
//   ed25519 KEYID PUBLICKEY COMMENT
// KEYID 16 and PUBLICKEY 64 hexadecimal digits; the id is the first 8 bytes
// of the key's SHA-512. Blank lines and lines starting with '#' are skipped.
#pragma once

#include "core/status.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "package/package.h"

constexpr std::size_t PACKAGE_SIG_OFFSET = 1920;
constexpr std::size_t PACKAGE_SIG_LEN = 128;
constexpr std::size_t PACKAGE_SIG_KEYID_LEN = 8;
constexpr std::size_t PACKAGE_SIG_BYTES = 64;
constexpr std::size_t PACKAGE_SIG_PUBLIC_LEN = 32;
constexpr std::size_t PACKAGE_SIG_SECRET_LEN = 64;
// Offsets inside the record.
constexpr std::size_t PACKAGE_SIG_ALG_AT = 8;
constexpr std::size_t PACKAGE_SIG_KEYID_AT = 9;
constexpr std::size_t PACKAGE_SIG_SIGNATURE_AT = PACKAGE_SIG_LEN - PACKAGE_SIG_BYTES; // file offset 1984
constexpr char PACKAGE_SIG_MAGIC[] = "PKGSIG01";                                      // 8 bytes, no NUL stored
constexpr std::uint8_t PACKAGE_SIG_ALG_ED25519PH = 1;
// Longest compatibility-list text of a signed package: its NUL ends before the record.
constexpr std::size_t PACKAGE_SIG_COMPAT_MAX = PACKAGE_SIG_OFFSET - 256 - 1;
constexpr std::size_t PACKAGE_MAX_TRUSTED_KEYS = 16;
constexpr std::size_t PACKAGE_KEY_COMMENT_LEN = 128;
// Hexadecimal text of a key id, terminated.
constexpr std::size_t PACKAGE_KEYID_TEXT_LEN = 2 * PACKAGE_SIG_KEYID_LEN + 1;

// What the record at 1920 says.
enum PACKAGE_RECORD_E {
    PACKAGE_RECORD_NONE = 0, // no magic: an unsigned package
    PACKAGE_RECORD_SIGNED,   // a well-formed record
    PACKAGE_RECORD_MALFORMED // the magic, but an unknown algorithm or reserved bytes that are not zero
};

struct PACKAGE_SIGNATURE_S {
    std::uint8_t aucKeyId[PACKAGE_SIG_KEYID_LEN];
    std::uint8_t aucSig[PACKAGE_SIG_BYTES];
};

// Reads a record of len bytes (anything but PACKAGE_SIG_LEN is no record).
// Fills *pst for PACKAGE_RECORD_SIGNED.
[[nodiscard]] PACKAGE_RECORD_E UPDATE_ParseSigRecord(const std::uint8_t *pRecord, std::size_t len,
                                                     PACKAGE_SIGNATURE_S *pst);
// The 128 record bytes of a signature.
void UPDATE_MakeSigRecord(const PACKAGE_SIGNATURE_S *pst, std::uint8_t *pRecord);

struct PACKAGE_KEY_S {
    std::uint8_t aucId[PACKAGE_SIG_KEYID_LEN];
    std::uint8_t aucPublic[PACKAGE_SIG_PUBLIC_LEN];
    char szComment[PACKAGE_KEY_COMMENT_LEN]; // cut to fit
};

struct PACKAGE_KEYS_S {
    PACKAGE_KEY_S astKeys[PACKAGE_MAX_TRUSTED_KEYS];
    std::size_t ulCount;
};

// Parses the text of a trusted-keys file into *pst. 0, or -1 with the
// 1-based number of the first line that is not a key (or the first key past
// PACKAGE_MAX_TRUSTED_KEYS) in *pulBadLine.
[[nodiscard]] int UPDATE_ParseTrustedKeys(std::string_view text, PACKAGE_KEYS_S *pst, std::size_t *pulBadLine);
// Exactly 2 * len hexadecimal digits (either case) into len bytes: true, or
// false for any other text.
[[nodiscard]] bool UPDATE_FromHex(std::string_view text, std::uint8_t *pOut, std::size_t len);
// The key id of a public key.
void UPDATE_KeyIdOf(const std::uint8_t *pPublic, std::uint8_t *pId);
// The key id as 16 hexadecimal digits.
void UPDATE_KeyIdText(const std::uint8_t *pId, char (&szText)[PACKAGE_KEYID_TEXT_LEN]);

// The recorder's trusted keys: 1 when no key is installed (no file, or a
// file without keys: packages are not checked), 0 with the keys in *pst, or
// -1 after the message when the file exists but cannot be read or is not a
// keys file (every package is then refused).
[[nodiscard]] int UPDATE_LoadTrustedKeys(PACKAGE_KEYS_S *pst);

// The outcome of checking a package against trusted keys.
enum PACKAGE_SIG_E {
    PACKAGE_SIG_VALID = 0,   // signed by a trusted key, and the signature holds
    PACKAGE_SIG_UNSIGNED,    // no signature record
    PACKAGE_SIG_UNKNOWN_KEY, // signed by a key that is not trusted
    PACKAGE_SIG_BAD,         // a malformed record, or a signature that does not hold
    PACKAGE_SIG_UNREADABLE   // the package could not be read
};

struct PACKAGE_VERIFY_S {
    PACKAGE_SIG_E eState;
    std::uint32_t ulCrc;                  // payload CRC of the same pass
    char szKeyId[PACKAGE_KEYID_TEXT_LEN]; // the record's key id (empty when unsigned)
    const PACKAGE_KEY_S *pstKey;          // the trusted key that signed it (VALID only)
};
// Checks the open package against pstKeys in one pass.
void UPDATE_VerifyPackage(int fd, const PACKAGE_KEYS_S *pstKeys, PACKAGE_VERIFY_S *pstOut);

// The recorder's check of the open package fd (pszBinFile names it in
// messages), in one pass over the file: its signature when trusted keys are
// installed, and its payload CRC. 0 when no key is installed or the package
// is signed by a trusted key; else UPDATE_SIG_REFUSED or UPDATE_CRC_MISMATCH
// after a message that names the reason. *pbCrcKnown tells whether the pass
// read the whole package, and then *puCrc holds its payload CRC (a package
// that cannot be read without keys installed is no refusal here: its CRC
// check fails later).
[[nodiscard]] int UPDATE_CheckSignature(int fd, const char *pszBinFile, bool *pbCrcKnown, std::uint32_t *puCrc);

// Host tools: a new key pair (0, or -1), and the record that signs an open
// package with a secret key (0, or -1: the file cannot be read (errno set),
// ends before the record's end (EINVAL), or the secret key is not one
// (EINVAL)).
[[nodiscard]] int UPDATE_MakeKeyPair(std::uint8_t *pPublic, std::uint8_t *pSecret);
[[nodiscard]] int UPDATE_SignPackage(int fd, const std::uint8_t *pSecret, std::uint8_t *pRecord);
