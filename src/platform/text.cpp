/*
 * Builds NUL-terminated text in buffers the caller owns, and quotes or checks words meant for the
 * shell. Formatting and appending both end in TEXT_VFormat, whose results 0, 1 and -1 pass through
 * unchanged. The shell appenders treat a cut as failure and roll back to the length found on
 * entry, since half a quoted word would change the command. IsShellSafe serves both the quoting
 * and TEXT_IsShellWords, so the two agree on which characters may stand bare.
 */
#include "platform/text.h"

namespace
{

// Worst case: 511 single quotes grow to four characters each, 2044, plus the outer quotes and the
// NUL make 2047.
constexpr std::size_t kQuotedWordLen = 2048; // one quoted word of a 512-byte text

bool IsShellSafe(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("/._-+=:,@%").find(c) != std::string_view::npos;
}

} // namespace

int TEXT_VFormat(char *buf, std::size_t size, const char *fmt, va_list ap)
{
    if (buf == nullptr || size == 0) {
        return -1;
    }
    int n = std::vsnprintf(buf, size, fmt, ap);
    if (n < 0) {
        buf[0] = '\0';
        return -1;
    }
    // vsnprintf returns the length the whole text needs without its NUL, so n equal to size is
    // already a cut: 8 characters in 8 bytes keep 7.
    return static_cast<std::size_t>(n) >= size ? 1 : 0;
}

int TEXT_FormatN(char *buf, std::size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int rc = TEXT_VFormat(buf, size, fmt, ap);
    va_end(ap);
    return rc;
}

int TEXT_AppendN(char *buf, std::size_t size, const char *fmt, ...)
{
    if (buf == nullptr || size == 0) {
        return -1;
    }
    std::size_t used = TEXT_FieldLen(buf, size);
    if (used >= size) { // unterminated: terminate and report the cut
        buf[size - 1] = '\0';
        return 1;
    }
    va_list ap;
    va_start(ap, fmt);
    int rc = TEXT_VFormat(buf + used, size - used, fmt, ap);
    va_end(ap);
    return rc;
}

int TEXT_CopyN(char *dst, std::size_t size, std::string_view src)
{
    if (dst == nullptr || size == 0) {
        return 1;
    }
    std::size_t n = src.size() < size ? src.size() : size - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
    return n < src.size() ? 1 : 0;
}

int TEXT_ShellQuoteN(char *buf, std::size_t size, std::string_view word)
{
    if (buf == nullptr || size == 0) {
        return -1;
    }
    std::size_t o = 0;
    auto put = [&](char c) {
        // Keeps one byte free for the NUL written after the closing quote.
        if (o + 1 >= size) {
            return false;
        }
        buf[o++] = c;
        return true;
    };
    bool ok = put('\'');
    for (char c : word) {
        if (!ok) {
            break;
        }
        if (c == '\'') {
            // No escape works inside single quotes, so close the run, add \' and open a new one.
            ok = put('\'') && put('\\') && put('\'') && put('\'');
        } else {
            ok = put(c);
        }
    }
    ok = ok && put('\'');
    if (!ok) {
        buf[0] = '\0';
        return -1;
    }
    buf[o] = '\0';
    return 0;
}

int TEXT_AppendShellWord(char *buf, std::size_t size, std::string_view word)
{
    std::size_t start = TEXT_FieldLen(buf, size);
    if (start >= size) {
        return -1;
    }
    bool safe = !word.empty();
    for (char c : word) {
        safe = safe && IsShellSafe(c);
    }
    int rc = 0;
    if (safe) {
        rc = TEXT_AppendN(buf, size, "%.*s", static_cast<int>(word.size()), word.data());
    } else {
        char szQuoted[kQuotedWordLen];
        rc = TEXT_ShellQuote(szQuoted, word) != 0 ? -1 : TEXT_AppendN(buf, size, "%s", szQuoted);
    }
    if (rc != 0) {
        buf[start] = '\0';
        return -1;
    }
    return 0;
}

int TEXT_AppendShellWords(char *buf, std::size_t size, const char *pszText)
{
    std::size_t start = TEXT_FieldLen(buf, size);
    if (start >= size) {
        return -1;
    }
    std::string_view text(pszText);
    int rc = 0;
    while (rc == 0 && !text.empty()) {
        // Each pass takes either a run of blanks or one word: "a  b;" is appended as "a", two
        // blanks, then 'b;'.
        std::size_t n = text.find_first_not_of(' ');
        if (n != 0) {
            n = n == std::string_view::npos ? text.size() : n;
            rc = TEXT_AppendN(buf, size, "%.*s", static_cast<int>(n), text.data());
            text.remove_prefix(n);
            continue;
        }
        n = text.find(' ');
        n = n == std::string_view::npos ? text.size() : n;
        std::string_view word = text.substr(0, n);
        text.remove_prefix(n);
        rc = TEXT_AppendShellWord(buf, size, word);
    }
    // Drops the words already appended too, not just the one that failed.
    if (rc != 0) {
        buf[start] = '\0';
        return -1;
    }
    return 0;
}

bool TEXT_IsShellWords(const char *pszText)
{
    bool bQuoted = false;
    for (const char *p = pszText; *p != '\0'; ++p) {
        if (bQuoted) {
            bQuoted = *p != '\'';
        } else if (*p == '\'') {
            bQuoted = true;
        } else if (*p == '\\') {
            if (p[1] != '\'') {
                return false;
            }
            // Steps over the escaped quote so that it does not open a run; 'it'\''s' thus ends
            // with bQuoted false.
            ++p;
        } else if (*p != ' ' && !IsShellSafe(*p)) {
            return false;
        }
    }
    return !bQuoted;
}
