/*
 * Reads board facts from the first line of files under /proc: two getters copy that text out,
 * three checks search the kernel command line for a file system name.
 */
#include "core/boardinfo.h"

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
    // A missing or empty file still fills the caller's UPDATE_BOARD_LEN bytes, despite the -1.
    if (!fp || std::fgets(line, sizeof line, fp.get()) == nullptr) {
        (void)TEXT_CopyN(out, UPDATE_BOARD_LEN, "Unknown");
        return -1;
    }
    std::size_t len = std::strlen(line);
    if (len > 0) {
        // fgets keeps the newline, so "abc\n" becomes "abc".
        line[len - 1] = '\0';
    }
    (void)TEXT_CopyN(out, UPDATE_BOARD_LEN, line);
    return 0;
}

// Returns 0 on a substring match within the first 255 characters, else -1, so a found name tests
// as false.
int CmdlineNames(const char *fsName)
{
    char line[256] = {};
    PLAT_FILE fp = PLAT_OpenText(PLAT_Path("/proc/cmdline").sz);
    if (!fp || std::fgets(line, sizeof line, fp.get()) == nullptr) {
        return -1;
    }
    return std::strstr(line, fsName) != nullptr ? 0 : -1;
}

} // namespace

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
