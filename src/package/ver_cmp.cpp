#define LOG_MODULE "ver_cmp"
#include "core/log.h"
#include "package/version.h"

#include <cstring>
#include <string_view>

namespace
{

struct KIND_S {
    char cLetter;
    char cDigit;
};

constexpr KIND_S kKinds[] = {
    {'A', '1'}, {'B', '4'}, {'C', '3'}, {'D', '0'}, {'E', '5'}, {'F', '5'}, {'R', '4'}, {'T', '2'},
};

// Positions count from 1; a position past the end reads as NUL.
struct VersionText {
    std::string_view s;
    char at(std::size_t pos) const { return pos >= 1 && pos <= s.size() ? s[pos - 1] : '\0'; }
};

void Take(const VersionText &v, std::size_t from, std::size_t count, char *dst)
{
    for (std::size_t i = 0; i < count; ++i) {
        dst[i] = v.at(from + i);
    }
}

} // namespace

int VER_Parse(const char *pszVersion, char *pszType, char *pszValue, int *piC)
{
    std::memcpy(pszType, "00000", VER_TYPE_LEN);
    std::memcpy(pszValue, "000000000", VER_VALUE_LEN);
    *piC = 0;
    if (pszVersion == nullptr) {
        return 0;
    }
    VersionText v{pszVersion};
    bool kindOk = false;
    for (const KIND_S &k : kKinds) {
        if (v.at(1) == k.cLetter) {
            pszValue[0] = k.cDigit;
            kindOk = true;
        }
    }
    if (!kindOk) {
        return 0;
    }
    Take(v, 2, 2, pszType);
    Take(v, 4, 2, pszValue + 1);
    // A C part: three characters of Type, two of Value.
    auto cPart = [&](std::size_t at) {
        Take(v, at, 3, pszType + 2);
        Take(v, at + 3, 2, pszValue + 7);
    };
    switch (v.at(6)) {
    case '\0':
        return 1;
    case 'C':
        cPart(7);
        *piC = 1;
        return 1;
    case 'L':
        Take(v, 7, 2, pszValue + 5);
        if (v.at(9) == '\0') {
            return 1;
        }
        if (v.at(9) == 'C') {
            cPart(10);
            return 1;
        }
        return 0;
    case 'P':
        Take(v, 7, 2, pszValue + 3);
        switch (v.at(9)) {
        case '\0':
            return 1;
        case 'C':
            cPart(10);
            *piC = 1;
            return 1;
        case 'L':
            Take(v, 10, 2, pszValue + 5);
            if (v.at(12) == '\0') {
                return 1;
            }
            if (v.at(12) == 'C') {
                cPart(13);
                return 1;
            }
            return 0;
        default:
            return 0;
        }
    default:
        return 0;
    }
}

int VER_Compare(const char *pszImage, const char *pszBoard)
{
    if (pszImage == nullptr || pszBoard == nullptr) {
        return -1;
    }
    std::size_t li = std::strlen(pszImage);
    std::size_t lb = std::strlen(pszBoard);
    if ((li > 0 && pszImage[li - 1] == 'T') || (lb > 0 && pszBoard[lb - 1] == 'T')) {
        return 1;
    }
    char szTypeI[VER_TYPE_LEN];
    char szValueI[VER_VALUE_LEN];
    char szTypeB[VER_TYPE_LEN];
    char szValueB[VER_VALUE_LEN];
    int iCI = 0;
    int iCB = 0;
    if (VER_Parse(pszImage, szTypeI, szValueI, &iCI) == 0) {
        LOGP("Invalid img version %s", pszImage);
        return 0;
    }
    if (VER_Parse(pszBoard, szTypeB, szValueB, &iCB) == 0) {
        LOGP("Invalid board version %s", pszBoard);
        return 0;
    }
    LOGP("Image version %s (Type %s, Value %s, C %d), Board version %s (Type %s, Value %s, C %d)", pszImage, szTypeI,
         szValueI, iCI, pszBoard, szTypeB, szValueB, iCB);
    // "41600" is kind digit 4 (B, R), release 16, P 00. An installed version
    // below it (the kinds A, C, D and T, or B and R before release 16), or
    // one with the C indicator where the image has none, is compared by its
    // line (Type 1-2) and by kind, release, P and L (Value 1-7) only: the C
    // part is left out, so such an installation takes a newer package of its
    // line whatever C part either of the two carries.
    std::size_t typeLen = 5;
    std::size_t valueLen = 9;
    if (std::strncmp(szValueB, "41600", 5) < 0 || (iCI != iCB && iCB == 1)) {
        typeLen = 2;
        valueLen = 7;
    }
    if (std::strncmp(szTypeI, szTypeB, typeLen) != 0) {
        return -1;
    }
    int cmp = std::strncmp(szValueI, szValueB, valueLen);
    return cmp > 0 ? 1 : (cmp < 0 ? -1 : 0);
}

bool VER_HasSmallEnv(const char *pszPubVersion)
{
    const int release = VER_CompareField2(pszPubVersion, 4, VER_SMALL_ENV_RELEASE);
    return release > 0 || (release == 0 && VER_CompareField2(pszPubVersion, 7, VER_SMALL_ENV_PATCH) >= 0);
}
