// Decides whether a package fits this board and is newer than the installed firmware, and whether
// the boot environment must be rewritten. UPDATE_CheckUpdateValid reads the installed versions,
// takes the CRC text and then the version fields from the head, tests the board list and finally
// compares versions. It leaves the versions in globals that UPDATE_NeedUpdateEnv reads, so the
// check has to run first; until then they are empty and no rewrite is asked for.
#define LOG_MODULE "update_comm"
#include "package/valid.h"
#include "core/boardinfo.h"
#include "core/log.h"
#include "package/package.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

char g_szCurPubVersion[UPDATE_VERSION_LEN];
char g_szCurInnerVersion[UPDATE_VERSION_LEN];
// Set before the board and version tests, so it still holds the version of a package that those
// tests refused.
char g_szImgPubVersion[UPDATE_VERSION_LEN];

namespace
{

constexpr std::size_t kMaxCompatItems = 64;
// Names are compared on this many characters: two that differ only from the 20th on count as the
// same board, while a shorter item has to match to its end.
constexpr std::size_t kCompatCompareLen = 19;
constexpr std::size_t kHeadField1Len = 32;

constexpr std::string_view kEnvFamilies[] = {"KPLQW714T268M55", "RZHTD539X804J27"};
constexpr std::string_view kEnvExcludedBoards[] = {"DSK-F840-C27#32-L", "DSK-F840-C27#64-L"};
// A running boot loader whose revision (positions 3-4) is below this one has
// the environment rewritten too.
constexpr char kEnvUbootRevision[] = "58";

} // namespace

// Drops three fields from a view and leaves the head itself unchanged: "A$B$C$305$x" is narrowed
// to "305$x" and gives 305. A value of 4294967297 would give 1.
bool UPDATE_ParseHeadCrc(const char *pszHead, char (&szText)[PACKAGE_HEAD_CRC_TEXT_LEN], std::uint32_t *puCrc)
{
    std::string_view head(pszHead, TEXT_FieldLen(pszHead, PACKAGE_HEAD_LEN));
    for (int field = 0; field < 3; ++field) {
        std::size_t sep = head.find('$');
        if (sep == std::string_view::npos) {
            return false;
        }
        head.remove_prefix(sep + 1);
    }
    (void)TEXT_Copy(szText, head.substr(0, head.find('$')));
    // Decimal text to the low 32 bits, as strtoul reads it on the recorder:
    // leading white space and a sign allowed, stops at the first non-digit
    // (strtoull: a 32-bit strtoul would saturate).
    *puCrc = static_cast<std::uint32_t>(std::strtoull(szText, nullptr, 10));
    return true;
}

int UPDATE_ReadHeadCrc(const char *pszBinFile, std::uint32_t *puCrc)
{
    PLAT_FD fd(UPDATE_OpenPackage(pszBinFile));
    if (!fd.valid()) {
        return -1;
    }
    // The extra zero byte terminates a full head, and bytes the read does not fill stay NUL.
    char szHead[PACKAGE_HEAD_LEN + 1] = {};
    if (PLAT_Read(fd.get(), szHead, PACKAGE_HEAD_LEN) < 0) {
        return -1;
    }
    char szText[PACKAGE_HEAD_CRC_TEXT_LEN] = {};
    *puCrc = 0;
    (void)UPDATE_ParseHeadCrc(szHead, szText, puCrc);
    return 0;
}

int UPDATE_CheckBoardCompatible(char *pszCompat, const char *pszBoardType)
{
    // The list ends at its first NUL or at the end of its field.
    char *p = pszCompat;
    char *end = pszCompat + TEXT_FieldLen(pszCompat, PACKAGE_COMPAT_LEN);
    for (std::size_t i = 0; i < kMaxCompatItems; ++i) {
        // The search is bounded by end because a list that fills its whole field has no NUL to
        // stop at.
        auto *sep = static_cast<char *>(std::memchr(p, '$', static_cast<std::size_t>(end - p)));
        char *itemEnd = sep != nullptr ? sep : end;
        if (sep != nullptr) {
            *sep = '\0';
        }
        char szItem[kCompatCompareLen + 1];
        std::size_t itemLen = static_cast<std::size_t>(itemEnd - p);
        (void)TEXT_Copy(szItem, std::string_view(p, itemLen < kCompatCompareLen ? itemLen : kCompatCompareLen));
        LOGT("Get compatible board type: %s, pszBoardType: %s", szItem, pszBoardType);
        if (std::strncmp(pszBoardType, szItem, kCompatCompareLen) == 0) {
            LOGT("Board Compatible");
            return 0;
        }
        if (sep == nullptr) {
            break;
        }
        p = sep + 1;
    }
    LOGP("Board type is not compatible.");
    return -1;
}

namespace
{

// The '$' fields of a package head: inner version, a second field, public
// version, and whether the CRC field follows them.
struct HEAD_FIELDS_S {
    char szImgInner[UPDATE_VERSION_LEN];
    char szField1[kHeadField1Len + 1];
    char szImgPub[UPDATE_VERSION_LEN];
    bool bCrcField;
};

// Splits the head (at most its 256 bytes) at every '$', in place: field 0
// stays where it is; later fields are ignored, but every '$' of the head
// becomes a NUL.
void SplitHead(char *pszHead, HEAD_FIELDS_S *pstOut)
{
    char *p = pszHead;
    // Measured before any '$' becomes a NUL; afterwards the length would stop at the end of field
    // 0.
    char *end = pszHead + TEXT_FieldLen(pszHead, PACKAGE_HEAD_LEN);
    char *const apszFields[] = {pstOut->szImgInner, pstOut->szField1, pstOut->szImgPub};
    const std::size_t aulSizes[] = {sizeof pstOut->szImgInner, sizeof pstOut->szField1, sizeof pstOut->szImgPub};
    for (std::size_t iField = 0; p != nullptr && iField <= 3; ++iField) {
        auto *sep = static_cast<char *>(std::memchr(p, '$', static_cast<std::size_t>(end - p)));
        std::string_view field(p, static_cast<std::size_t>((sep != nullptr ? sep : end) - p));
        if (sep != nullptr) {
            *sep = '\0';
        }
        if (iField < 3) {
            (void)TEXT_CopyN(apszFields[iField], aulSizes[iField], field);
        } else {
            // Field 3 is only noted here, as UPDATE_ParseHeadCrc extracts its text; an empty one,
            // as in "A$B$C$", counts too.
            pstOut->bCrcField = true;
        }
        p = sep != nullptr ? sep + 1 : nullptr;
    }
    // p is now the start of field 4, or null when the head had fewer than four '$'.
    for (char *q = p; q != nullptr && q < end; ++q) {
        if (*q == '$') {
            *q = '\0';
        }
    }
}

} // namespace

int UPDATE_CheckUpdateValid(unsigned usForceFlag, char *pszHead, char *pszCompat, std::uint32_t *puCrc)
{
    char szPub[UPDATE_VERSION_LEN] = "";
    char szInner[UPDATE_VERSION_LEN] = "";
    char szDate[UPDATE_BUILD_DATE_LEN] = "";
    char szTime[UPDATE_BUILD_TIME_LEN] = "";
    if (UPDATE_GetCurVersion(szPub, szInner, szDate, szTime) != 0) {
        LOGT("get Currentversion failed!");
        return UPDATE_VALID_REFUSED;
    }
    (void)TEXT_Copy(g_szCurPubVersion, szPub);
    (void)TEXT_Copy(g_szCurInnerVersion, szInner);

    char szCrc[PACKAGE_HEAD_CRC_TEXT_LEN] = "";
    std::uint32_t ulCrc = 0;
    // Must come before SplitHead, which overwrites the '$' signs this search relies on.
    const bool bCrc = UPDATE_ParseHeadCrc(pszHead, szCrc, &ulCrc);
    HEAD_FIELDS_S stHead{};
    SplitHead(pszHead, &stHead);
    if (stHead.bCrcField) {
        if (bCrc && puCrc != nullptr) {
            *puCrc = ulCrc;
        }
        LOGT("crcSum:%s, *puCrcNum:%u", szCrc, ulCrc);
    }
    const char *szImgInner = stHead.szImgInner;
    (void)TEXT_Copy(g_szImgPubVersion, stHead.szImgPub);

    char szBoard[UPDATE_BOARD_LEN] = "";
    (void)UPDATE_GetBoardType(szBoard);
    if (UPDATE_CheckBoardCompatible(pszCompat, szBoard) != 0) {
        return UPDATE_VALID_INCOMPATIBLE;
    }
    // Forcing skips only the version comparison, and only for the value 1; a missing version file
    // or an unlisted board has already ended the check.
    if (usForceFlag == 1) {
        return 0;
    }
    LOGT("BoardType:%s, \nLocal InnerVersion: %s, \nImage InnerVersion: %s, \nLocal PubVersion: %s, \nImage "
         "PubVersion: %s",
         szBoard, g_szCurInnerVersion, szImgInner, g_szCurPubVersion, g_szImgPubVersion);
    // Only 1 passes, so equal, older, other-line and unparsable versions are refused. "B0122P15"
    // over "B0122P14" compares Value 422150000 with 422140000 and may install.
    if (VER_Compare(g_szImgPubVersion, g_szCurPubVersion) == 1) {
        return 0;
    }
    LOGP("Local version bigger than or equal as update version, not need update!");
    return UPDATE_VALID_REFUSED;
}

int UPDATE_NeedUpdateEnv()
{
    char szUboot[UPDATE_BOARD_LEN] = "";
    char szBoard[UPDATE_BOARD_LEN] = "";
    (void)UPDATE_GetUbootVersion(szUboot);
    (void)UPDATE_GetBoardType(szBoard);

    bool bFamily = false;
    for (std::string_view fam : kEnvFamilies) {
        bFamily = bFamily || std::string_view(g_szCurInnerVersion).starts_with(fam);
    }
    if (!bFamily) {
        return 0;
    }
    for (std::string_view board : kEnvExcludedBoards) {
        if (board == szBoard) {
            return 0;
        }
    }
    // The limit is release 22 patch 15: an image "B0122P14" asks for the rewrite, while "B0123"
    // goes on to the boot loader test.
    if (!VER_HasSmallEnv(g_szImgPubVersion)) {
        LOGP("Image need to update env");
        return 1;
    }
    // The two characters are compared as text: "57" asks for the rewrite, "58" does not. A version
    // shorter than three characters reads as NUL there and ranks below.
    if (VER_CompareField2(szUboot, 3, kEnvUbootRevision) < 0) {
        LOGP("Local need to update env");
        return 1;
    }
    return 0;
}
