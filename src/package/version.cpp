// Reads the installed version file line by line into the caller's buffers, choosing the target by
// line prefix. Lines may come in any order, a repeated one replaces the earlier value, and other
// lines are ignored.
#define LOG_MODULE "update_comm"
#include "package/version.h"
#include "core/log.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <cstdio>
#include <cstring>

namespace
{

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
            // The date is cut to 10 characters, but n keeps the full word length, so the time
            // search starts after the whole word: a 12-character word is stored as 10 and skipped
            // as 12. The 9 passed for the time keeps 8 characters, enough for hh:mm:ss.
            std::size_t n = std::strcspn(rest, " \t\r\n\v\f");
            (void)TEXT_CopyN(pszDate, UPDATE_BUILD_DATE_LEN, std::string_view(rest, n < 10 ? n : 10));
            TakeWord(rest + n, pszTime, 9);
        }
    }
    return 0;
}
