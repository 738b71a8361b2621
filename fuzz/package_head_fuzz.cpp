// Head and compatibility-list parse with the validity decision. Input: one
// byte of force flag (its low two bits), then up to 256 bytes of head, then
// up to 1792 bytes of compatibility list; both fields zero-padded as the
// worker reads them. The installed board is fixed: B1234P04 on NVR-7816-B.
#include "full_board.h"
#include "fuzz_support.h"
#include "package/package.h"
#include "package/valid.h"
#include "platform/platform.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{

#ifdef UPDATE_SANDBOX_BUILD
bool BoardReady()
{
    return !FUZZ_FullBoard().empty();
}
#else
bool BoardReady()
{
    return false;
}
#endif

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FUZZ_QuietStdout();
    if (size < 1) {
        return 0;
    }
    unsigned force = data[0] & 3u;
    ++data;
    --size;
    char head[PACKAGE_HEAD_LEN + 1] = {};
    std::size_t headLen = size < PACKAGE_HEAD_LEN ? size : PACKAGE_HEAD_LEN;
    std::memcpy(head, data, headLen);
    // Exactly the field's size, so that a read past a full list is seen.
    std::vector<char> compat(PACKAGE_COMPAT_LEN, '\0');
    std::size_t compatLen = size - headLen < PACKAGE_COMPAT_LEN ? size - headLen : PACKAGE_COMPAT_LEN;
    std::memcpy(compat.data(), data + headLen, compatLen);

    std::vector<char> compatCopy = compat;
    int board = UPDATE_CheckBoardCompatible(compatCopy.data(), "NVR-7816-B");
    FUZZ_CHECK(board == 0 || board == -1);
    if (!BoardReady()) {
        return 0;
    }

    std::string text(head, strnlen(head, PACKAGE_HEAD_LEN));
    std::size_t seps = 0;
    std::size_t field3 = std::string::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '$' && ++seps == 3) {
            field3 = i + 1;
        }
    }
    const std::uint32_t sentinel = 0xDEADBEEFu;
    std::uint32_t crc = sentinel;
    int ret = UPDATE_CheckUpdateValid(force, head, compat.data(), &crc);
    FUZZ_CHECK(ret == 0 || ret == -2 || ret == -3);
    FUZZ_CHECK(ret == -3 ? board == -1 : board == 0);
    if (force == 1) {
        FUZZ_CHECK(ret != -2);
    }
    if (ret == 0 && force != 1) {
        FUZZ_CHECK(VER_Compare(g_szImgPubVersion, g_szCurPubVersion) == 1);
    }
    // Field 0 stays in place, cut at the first '$'.
    FUZZ_CHECK(std::strchr(head, '$') == nullptr);
    FUZZ_CHECK(text.compare(0, std::strlen(head), head) == 0);
    if (field3 == std::string::npos) {
        FUZZ_CHECK(crc == sentinel);
    } else {
        std::string digits = text.substr(field3, text.find('$', field3) - field3).substr(0, 16);
        FUZZ_CHECK(crc == static_cast<std::uint32_t>(std::strtoull(digits.c_str(), nullptr, 10)));
    }
    if (ret == 0) {
        int env = UPDATE_NeedUpdateEnv();
        FUZZ_CHECK(env == 0 || env == 1);
    }
    return 0;
}
