// The host tools' half of signed packages: making keys and signatures.
// Its own object, so that the recorder's binary links none of it.
#include "package/sign.h"
#include "package/sign_scan.h"

#include <sodium.h>

#include <cerrno>

int UPDATE_MakeKeyPair(std::uint8_t *pPublic, std::uint8_t *pSecret)
{
    if (sodium_init() < 0) {
        return -1;
    }
    return crypto_sign_ed25519_keypair(pPublic, pSecret) == 0 ? 0 : -1;
}

int UPDATE_SignPackage(int fd, const std::uint8_t *pSecret, std::uint8_t *pRecord)
{
    if (sodium_init() < 0) {
        return -1;
    }
    // A secret key is its seed followed by its public key.
    std::uint8_t aucPublic[PACKAGE_SIG_PUBLIC_LEN];
    std::uint8_t aucSecret[PACKAGE_SIG_SECRET_LEN];
    std::uint8_t aucSeed[crypto_sign_ed25519_SEEDBYTES];
    (void)crypto_sign_ed25519_sk_to_seed(aucSeed, pSecret);
    bool bKey = crypto_sign_ed25519_seed_keypair(aucPublic, aucSecret, aucSeed) == 0 &&
                sodium_memcmp(aucSecret, pSecret, sizeof aucSecret) == 0;
    sodium_memzero(aucSeed, sizeof aucSeed);
    sodium_memzero(aucSecret, sizeof aucSecret);
    if (!bKey) {
        errno = EINVAL;
        return -1;
    }
    PACKAGE_SCAN_S scan;
    if (UPDATE_ScanForSignature(fd, &scan) != 0) {
        return -1;
    }
    if (scan.ulRecordLen != PACKAGE_SIG_LEN) {
        errno = EINVAL;
        return -1;
    }
    PACKAGE_SIGNATURE_S sig = {};
    UPDATE_KeyIdOf(aucPublic, sig.aucKeyId);
    if (crypto_sign_ed25519ph_final_create(&scan.stPh, sig.aucSig, nullptr, pSecret) != 0) {
        errno = EINVAL;
        return -1;
    }
    UPDATE_MakeSigRecord(&sig, pRecord);
    return 0;
}
