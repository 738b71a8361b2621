#include "platform/text.h"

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
