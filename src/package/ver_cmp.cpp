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

// Where the parts land: Type is the line (two characters) and the C part's
// three; Value is the kind digit, the release, P, L (two each) and the C
// part's two.
constexpr std::size_t kFieldLen = 2;
constexpr std::size_t kTypeCAt = 2;
constexpr std::size_t kCTypeLen = 3;
constexpr std::size_t kValueReleaseAt = 1;
constexpr std::size_t kValueCAt = 7;
// The first Value whose installations compare their C parts too.
constexpr char kFullCompareFrom[] = "41600";

// A marked part after the release: its letter, where its two characters go
// in Value, which marked parts may follow it, and whether a C part after it
// sets the C indicator.
struct MARK_S {
    char cMark;
    std::size_t valueAt;
    bool bThenP;
    bool bThenL;
    bool bCSetsIndicator;
};

// After the release: P, L or C; after P: L or C; after L: C only. The C
// indicator is set by a C part after the release or after P, not after L.
constexpr MARK_S kRelease = {'\0', 0, true, true, true};
constexpr MARK_S kMarks[] = {
    {'P', 3, false, true, true},
    {'L', 5, false, false, false},
};

const MARK_S *FindMark(char c, const MARK_S &stAfter)
{
    for (const MARK_S &m : kMarks) {
        if (m.cMark == c && ((c == 'P' && stAfter.bThenP) || (c == 'L' && stAfter.bThenL))) {
            return &m;
        }
    }
    return nullptr;
}

bool TakeKind(const VersionText &v, char *pszValue)
{
    for (const KIND_S &k : kKinds) {
        if (v.at(VER_KIND_POS) == k.cLetter) {
            pszValue[0] = k.cDigit;
            return true;
        }
    }
    return false;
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
    const VersionText v{pszVersion};
    if (!TakeKind(v, pszValue)) {
        return 0;
    }
    Take(v, VER_LINE_POS, kFieldLen, pszType);
    Take(v, VER_RELEASE_POS, kFieldLen, pszValue + kValueReleaseAt);
    const MARK_S *pstAfter = &kRelease;
    for (std::size_t pos = VER_FIRST_MARK_POS;; pos += 1 + kFieldLen) {
        const char c = v.at(pos);
        if (c == '\0') {
            return 1;
        }
        if (c == 'C') {
            Take(v, pos + 1, kCTypeLen, pszType + kTypeCAt);
            Take(v, pos + 1 + kCTypeLen, kFieldLen, pszValue + kValueCAt);
            *piC = pstAfter->bCSetsIndicator ? 1 : 0;
            return 1;
        }
        pstAfter = FindMark(c, *pstAfter);
        if (pstAfter == nullptr) {
            return 0;
        }
        Take(v, pos + 1, kFieldLen, pszValue + pstAfter->valueAt);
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
    // kFullCompareFrom ("41600") is kind digit 4 (B, R), release 16, P 00. An installed version
    // below it (the kinds A, C, D and T, or B and R before release 16), or
    // one with the C indicator where the image has none, is compared by its
    // line (Type 1-2) and by kind, release, P and L (Value 1-7) only: the C
    // part is left out, so such an installation takes a newer package of its
    // line whatever C part either of the two carries.
    std::size_t typeLen = VER_TYPE_LEN - 1;
    std::size_t valueLen = VER_VALUE_LEN - 1;
    if (std::strncmp(szValueB, kFullCompareFrom, std::strlen(kFullCompareFrom)) < 0 || (iCI != iCB && iCB == 1)) {
        typeLen = kFieldLen;
        valueLen = kValueCAt;
    }
    if (std::strncmp(szTypeI, szTypeB, typeLen) != 0) {
        return -1;
    }
    int cmp = std::strncmp(szValueI, szValueB, valueLen);
    return cmp > 0 ? 1 : (cmp < 0 ? -1 : 0);
}

bool VER_HasSmallEnv(const char *pszPubVersion)
{
    const int release = VER_CompareField2(pszPubVersion, VER_RELEASE_POS, VER_SMALL_ENV_RELEASE);
    return release > 0 || (release == 0 && VER_CompareField2(pszPubVersion, VER_PATCH_POS, VER_SMALL_ENV_PATCH) >= 0);
}
