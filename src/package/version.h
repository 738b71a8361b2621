// The installed versions (/.version) and the version grammar and order.
#pragma once

#include <cstddef>
#include <cstring>

constexpr std::size_t UPDATE_VERSION_LEN = 129; // 128 characters kept
constexpr std::size_t UPDATE_BUILD_DATE_LEN = 11;
constexpr std::size_t UPDATE_BUILD_TIME_LEN = 13;

// Reads /.version: "PUB:", "INN:" and "BUILD:" lines. Values keep what the
// caller put there when their line is missing. Returns 0, or -1 when the file
// cannot be opened (both versions then "Unknown", date and time unchanged,
// "open version file error" logged and printed). Buffers: UPDATE_VERSION_LEN
// for the versions, UPDATE_BUILD_DATE_LEN and UPDATE_BUILD_TIME_LEN.
[[nodiscard]] int UPDATE_GetCurVersion(char *pszPub, char *pszInner, char *pszDate, char *pszTime);

constexpr std::size_t VER_TYPE_LEN = 6;   // 5 characters
constexpr std::size_t VER_VALUE_LEN = 10; // 9 characters

// Parses a version string into Type, Value and the C indicator. Returns 1
// when valid, 0 when invalid.
[[nodiscard]] int VER_Parse(const char *pszVersion, char *pszType, char *pszValue, int *piC);
// 1 when the image version is newer than the installed one; 0 when equal or
// either cannot be parsed; -1 when older, of another line, or absent.
[[nodiscard]] int VER_Compare(const char *pszImage, const char *pszBoard);

// 1-based positions of the fields of a public version: the kind letter, the
// line (two characters), the release (two), then the marked parts: "P" and
// the patch (two), "L" and two, "C" and five.
inline constexpr std::size_t VER_KIND_POS = 1;
inline constexpr std::size_t VER_LINE_POS = 2;
inline constexpr std::size_t VER_RELEASE_POS = 4;
inline constexpr std::size_t VER_FIRST_MARK_POS = 6;
inline constexpr std::size_t VER_PATCH_POS = 7;

// strncmp(field, lit, 2) of the two characters at 1-based position pos of
// ver; a position past the end of ver reads as NUL (never reads past it).
inline int VER_CompareField2(const char *ver, std::size_t pos, const char *lit)
{
    char field[3] = {};
    std::size_t len = std::strlen(ver);
    for (std::size_t i = 0; i < 2 && pos - 1 + i < len; ++i) {
        field[i] = ver[pos - 1 + i];
    }
    return std::strncmp(field, lit, 2);
}

// The first release and patch (VER_RELEASE_POS and VER_PATCH_POS)
// whose firmware has the 128 KiB boot environment; earlier ones keep 512 KiB.
inline constexpr char VER_SMALL_ENV_RELEASE[] = "22";
inline constexpr char VER_SMALL_ENV_PATCH[] = "15";
// True when the public version is that release and patch or a later one.
[[nodiscard]] bool VER_HasSmallEnv(const char *pszPubVersion);
