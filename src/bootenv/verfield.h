// Two-character fields of version strings, compared as the boot environment's
// version rules need them.
#pragma once

#include <cstddef>
#include <cstring>

// strncmp(field, lit, 2) of the two characters at 1-based position pos of
// ver; a position past the end of ver reads as NUL (never reads past it).
inline int BOOTENV_CompareField2(const char *ver, std::size_t pos, const char *lit)
{
    char field[3] = {};
    std::size_t len = std::strlen(ver);
    for (std::size_t i = 0; i < 2 && pos - 1 + i < len; ++i) {
        field[i] = ver[pos - 1 + i];
    }
    return std::strncmp(field, lit, 2);
}
