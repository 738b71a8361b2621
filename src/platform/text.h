// Bounded text helpers: the only way this program formats into or copies
// into a fixed buffer. Both cut at the buffer and always terminate it.
#pragma once

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

// Formats into buf[0..size). Returns 0 when the whole text fitted, 1 when it
// was cut to size - 1 characters, -1 on a formatting error (buf then empty).
[[nodiscard]] int TEXT_VFormat(char *buf, std::size_t size, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
[[nodiscard]] int TEXT_FormatN(char *buf, std::size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Appends formatted text after the text already in buf; same results.
[[nodiscard]] int TEXT_AppendN(char *buf, std::size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Copies at most size - 1 characters of src and terminates. Returns 0, or 1
// when src was cut.
int TEXT_CopyN(char *dst, std::size_t size, std::string_view src);

// Array forms: the size comes from the buffer itself.
#define TEXT_Format(buf, ...) TEXT_FormatN((buf), sizeof(buf), __VA_ARGS__)
#define TEXT_Append(buf, ...) TEXT_AppendN((buf), sizeof(buf), __VA_ARGS__)
#define TEXT_Copy(buf, src) TEXT_CopyN((buf), sizeof(buf), (src))

// Length of a NUL-terminated text inside a fixed field (never reads past it).
inline std::size_t TEXT_FieldLen(const char *field, std::size_t size)
{
    const void *end = std::memchr(field, '\0', size);
    return end != nullptr ? static_cast<std::size_t>(static_cast<const char *>(end) - field) : size;
}

// Quotes one word for the POSIX shell so that it reaches the command as one
// literal argument: 'it'\''s' style. Returns 0, or -1 when it does not fit
// (buf is then empty).
[[nodiscard]] int TEXT_ShellQuoteN(char *buf, std::size_t size, std::string_view word);
#define TEXT_ShellQuote(buf, word) TEXT_ShellQuoteN((buf), sizeof(buf), (word))

// Appends one word to buf (size bytes) so that the shell passes it on as one
// literal argument: as it is when it holds only letters, digits and
// "/._-+=:,@%", else quoted (an empty word as ''). 0, or -1 when it does not
// fit (buf then keeps what it held).
[[nodiscard]] int TEXT_AppendShellWord(char *buf, std::size_t size, std::string_view word);

// Appends the text to buf (size bytes) with every blank-separated word that
// holds anything but letters, digits and "/._-+=:,@%" quoted as one shell
// word; the blanks between words are kept. 0, or -1 when it does not fit
// (buf then keeps what it held).
[[nodiscard]] int TEXT_AppendShellWords(char *buf, std::size_t size, const char *pszText);

// True when the text is blank-separated shell words as TEXT_AppendShellWord
// writes them, which the shell passes on literally: letters, digits and
// "/._-+=:,@%", runs in single quotes, and \' between them. Anything else
// (an unquoted ';', '$', tab or line break, an open quote) gives false.
[[nodiscard]] bool TEXT_IsShellWords(const char *pszText);
