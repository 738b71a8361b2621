#define LOG_MODULE "update_comm"
#include "package/version.h"
#include "main/log.h"
#include "main/request.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <cstdio>
#include <cstring>

namespace
{

// The first line of a board file ("cat FILE" served by code), without its
// last character.
int ReadBoardFact(const char *boardFile, char *out)
{
    char line[UPDATE_BOARD_LEN] = {};
    PLAT_FILE fp = PLAT_OpenText(PLAT_Path(boardFile).sz);
    if (!fp || std::fgets(line, sizeof line, fp.get()) == nullptr) {
        (void)TEXT_CopyN(out, UPDATE_BOARD_LEN, "Unknown");
        return -1;
    }
    std::size_t len = std::strlen(line);
    if (len > 0) {
        line[len - 1] = '\0';
    }
    (void)TEXT_CopyN(out, UPDATE_BOARD_LEN, line);
    return 0;
}

int CmdlineNames(const char *fsName)
{
    char line[256] = {};
    PLAT_FILE fp = PLAT_OpenText(PLAT_Path("/proc/cmdline").sz);
    if (!fp || std::fgets(line, sizeof line, fp.get()) == nullptr) {
        return -1;
    }
    return std::strstr(line, fsName) != nullptr ? 0 : -1;
}

// The first white-space-delimited word after the prefix, cut to size - 1;
// a prefix without a word leaves the value as it was.
void TakeWord(const char *rest, char *out, std::size_t size)
{
    while (*rest == ' ' || *rest == '\t') {
        ++rest;
    }
    std::size_t n = std::strcspn(rest, " \t\r\n\v\f");
    if (n > 0) {
        (void)TEXT_CopyN(out, size, std::string_view(rest, n));
    }
}

} // namespace

int UPDATE_GetCurVersion(char *pszPub, char *pszInner, char *pszDate, char *pszTime)
{
    PLAT_FILE fp(std::fopen(PLAT_Path("/.version").sz, "r"));
    if (!fp) {
        LOGP("open version file error");
        (void)TEXT_CopyN(pszPub, UPDATE_VERSION_LEN, "Unknown");
        (void)TEXT_CopyN(pszInner, UPDATE_VERSION_LEN, "Unknown");
        return -1;
    }
    char line[128];
    while (std::fgets(line, sizeof line, fp.get()) != nullptr) {
        if (std::strncmp(line, "PUB:", 4) == 0) {
            TakeWord(line + 4, pszPub, UPDATE_VERSION_LEN);
        } else if (std::strncmp(line, "INN:", 4) == 0) {
            TakeWord(line + 4, pszInner, UPDATE_VERSION_LEN);
        } else if (std::strncmp(line, "BUILD:", 6) == 0) {
            const char *rest = line + 6;
            while (*rest == ' ' || *rest == '\t') {
                ++rest;
            }
            std::size_t n = std::strcspn(rest, " \t\r\n\v\f");
            (void)TEXT_CopyN(pszDate, UPDATE_BUILD_DATE_LEN, std::string_view(rest, n < 10 ? n : 10));
            TakeWord(rest + n, pszTime, 9);
        }
    }
    return 0;
}

int UPDATE_GetBoardType(char *pszOut)
{
    return ReadBoardFact("/proc/board_type", pszOut);
}

int UPDATE_GetUbootVersion(char *pszOut)
{
    return ReadBoardFact("/proc/uboot_rev", pszOut);
}

int UPDATE_IsYaffs2()
{
    return CmdlineNames("yaffs2");
}

int UPDATE_IsJffs2()
{
    return CmdlineNames("jffs2");
}

int UPDATE_IsSquashfs()
{
    return CmdlineNames("squashfs");
}

void UPDATE_ShowVersion(unsigned usMode)
{
    char szPub[UPDATE_VERSION_LEN] = "Unknown";
    char szInner[UPDATE_VERSION_LEN] = "Unknown";
    char szDate[UPDATE_BUILD_DATE_LEN] = "";
    char szTime[UPDATE_BUILD_TIME_LEN] = "";
    char szBoard[UPDATE_BOARD_LEN] = "Unknown";
    char szUboot[UPDATE_BOARD_LEN] = "Unknown";
    (void)UPDATE_GetCurVersion(szPub, szInner, szDate, szTime);
    (void)UPDATE_GetBoardType(szBoard);
    (void)UPDATE_GetUbootVersion(szUboot);
    if (usMode == UPDATE_INFO_INNER) {
        PRINT("Inerversion: %s\n", szInner);
        return;
    }
    PRINT("Current version: %s\n", szPub);
    PRINT("Inerversion: %s\n", szInner);
    PRINT("Board type: %s\n", szBoard);
    PRINT("Uboot version: %s\n", szUboot);
    PRINT("Build date: %s %s\n", szDate, szTime);
}
