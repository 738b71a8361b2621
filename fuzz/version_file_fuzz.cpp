// The installed-version file /.version on arbitrary bytes: "PUB:", "INN:" and
// "BUILD:" lines. Each value is a blank-free word that follows its key in the
// file, held inside its buffer; a value whose line is missing keeps what the
// caller put there.
#include "custom_board.h"
#include "fuzz_support.h"
#include "package/version.h"

#include <cstring>
#include <string>
#include <string_view>

namespace
{

constexpr char kGuard = 0x5A;
// What the caller put there: never a value read from the file, which holds no blank.
constexpr char kKept[] = "kept value";

template <std::size_t N> struct GUARDED_S {
    char sz[N + 8];
    GUARDED_S()
    {
        std::memset(sz, kGuard, sizeof sz);
        std::memcpy(sz, kKept, sizeof kKept);
    }
    bool guardsIntact() const
    {
        for (std::size_t i = N; i < sizeof sz; ++i) {
            if (sz[i] != kGuard) {
                return false;
            }
        }
        return std::memchr(sz, '\0', N) != nullptr;
    }
};

// True when v stands in the file after the key and optional blanks or tabs.
bool StandsAfterKey(std::string_view file, std::string_view key, std::string_view v)
{
    for (std::size_t at = file.find(key); at != std::string_view::npos; at = file.find(key, at + 1)) {
        std::size_t from = file.find_first_not_of(" \t", at + key.size());
        if (from != std::string_view::npos && file.compare(from, v.size(), v) == 0) {
            return true;
        }
    }
    return false;
}

// The value is "kept" (its key may be missing), or a word of at most max
// characters without white space that stands in the file after the key and
// optional blanks or tabs.
void CheckValue(std::string_view file, std::string_view key, const char *value, std::size_t max)
{
    std::string_view v = value;
    if (v == kKept) {
        return;
    }
    FUZZ_CHECK(v.size() <= max);
    FUZZ_CHECK(v.find_first_of(" \t\r\n\v\f") == std::string_view::npos);
    FUZZ_CHECK(StandsAfterKey(file, key, v));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FUZZ_QuietStdout();
    const std::string &root = FUZZ_Board();
    std::string_view file(reinterpret_cast<const char *>(data), size);
    FUZZ_WriteFile(root + "/.version", file);

    GUARDED_S<UPDATE_VERSION_LEN> pub;
    GUARDED_S<UPDATE_VERSION_LEN> inner;
    GUARDED_S<UPDATE_BUILD_DATE_LEN> date;
    GUARDED_S<UPDATE_BUILD_TIME_LEN> time;
    FUZZ_CHECK(UPDATE_GetCurVersion(pub.sz, inner.sz, date.sz, time.sz) == 0);
    FUZZ_CHECK(pub.guardsIntact() && inner.guardsIntact() && date.guardsIntact() && time.guardsIntact());
    CheckValue(file, "PUB:", pub.sz, UPDATE_VERSION_LEN - 1);
    CheckValue(file, "INN:", inner.sz, UPDATE_VERSION_LEN - 1);
    // The build date is the first word after "BUILD:" (10 characters at
    // most, possibly empty); the time the word after it (8 at most).
    if (date.sz[0] != '\0') {
        CheckValue(file, "BUILD:", date.sz, 10);
    }
    if (std::strcmp(date.sz, kKept) == 0) {
        FUZZ_CHECK(std::strcmp(time.sz, kKept) == 0);
    } else if (std::strcmp(time.sz, kKept) != 0) {
        FUZZ_CHECK(std::strlen(time.sz) <= 8 && file.find(time.sz) != std::string_view::npos);
        FUZZ_CHECK(std::string_view(time.sz).find_first_of(" \t\r\n\v\f") == std::string_view::npos);
    }
    return 0;
}
