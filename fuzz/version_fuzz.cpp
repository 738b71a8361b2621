// Version grammar and order on arbitrary text: the input is the image
// version, a NUL, and the installed version (all of it the image version
// when there is no NUL).
#include "fuzz_support.h"
#include "package/version.h"

#include <cstring>
#include <string>

namespace
{

bool EndsInT(const std::string &s)
{
    return !s.empty() && s.back() == 'T';
}

void CheckParse(const std::string &v)
{
    // Guard bytes after each buffer: the parse must stay inside them.
    char type[VER_TYPE_LEN + 4];
    char value[VER_VALUE_LEN + 4];
    std::memset(type, 0x5A, sizeof type);
    std::memset(value, 0x5A, sizeof value);
    int c = 9;
    int ok = VER_Parse(v.c_str(), type, value, &c);
    FUZZ_CHECK(ok == 0 || ok == 1);
    FUZZ_CHECK(c == 0 || c == 1);
    FUZZ_CHECK(type[VER_TYPE_LEN - 1] == '\0' && value[VER_VALUE_LEN - 1] == '\0');
    FUZZ_CHECK(type[VER_TYPE_LEN] == 0x5A && value[VER_VALUE_LEN] == 0x5A);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FUZZ_QuietStdout();
    const char *text = reinterpret_cast<const char *>(data);
    const void *nul = std::memchr(data, '\0', size);
    std::size_t split = nul != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t *>(nul) - data) : size;
    std::string image(text, split);
    std::string board = split < size ? std::string(text + split + 1, size - split - 1) : std::string();
    board = board.substr(0, board.find('\0'));

    CheckParse(image);
    CheckParse(board);
    int r = VER_Compare(image.c_str(), board.c_str());
    FUZZ_CHECK(r >= -1 && r <= 1);
    if (EndsInT(image) || EndsInT(board)) {
        FUZZ_CHECK(r == 1);
    }
    // A version is never newer than itself, unless it ends in T.
    FUZZ_CHECK(VER_Compare(image.c_str(), image.c_str()) == (EndsInT(image) ? 1 : 0));
    FUZZ_CHECK(VER_Compare(nullptr, board.c_str()) == -1);
    return 0;
}
