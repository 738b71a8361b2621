// Fuzz target: the zip archive check in front of the unpacking. The input is
// the archive. Whatever it accepts, an unpacker that streams the file (one
// local header after another, from the start, as BusyBox unzip does) finds
// only names that stay inside the directory it unpacks into.
#include "custom/zipnames.h"
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace
{

std::uint32_t Le(const std::uint8_t *p, int n)
{
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    return v;
}

bool StaysInside(std::string_view name)
{
    if (name.empty() || name.front() == '/' || name.front() == '\\') {
        return false;
    }
    std::string part;
    for (char c : std::string(name) + "/") {
        if (c == '/' || c == '\\') {
            if (part == "..") {
                return false;
            }
            part.clear();
        } else {
            part += c;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The archive file, in a directory of this process's own (gone at exit).
    static const std::string path = [] {
        static char dir[] = "/tmp/fzXXXXXX";
        FUZZ_CHECK(mkdtemp(dir) != nullptr);
        std::atexit([] {
            (void)unlink((std::string(dir) + "/archive.zip").c_str());
            (void)rmdir(dir);
        });
        return std::string(dir) + "/archive.zip";
    }();
    FUZZ_WriteFile(path, std::string_view(reinterpret_cast<const char *>(data), size));
    char why[256];
    const int rc = CUSTOM_CheckZipNames(path.c_str(), why, sizeof why);
    FUZZ_CHECK(rc == 0 || rc == -1);
    if (rc == 0) {
        std::size_t pos = 0;
        while (pos + 30 <= size && Le(data + pos, 4) == 0x04034b50) {
            const std::size_t nameLen = Le(data + pos + 26, 2);
            FUZZ_CHECK(pos + 30 + nameLen <= size);
            FUZZ_CHECK(StaysInside(std::string_view(reinterpret_cast<const char *>(data + pos + 30), nameLen)));
            if ((Le(data + pos + 6, 2) & 0x0008) != 0) {
                break; // the sizes follow the data: a streaming walk needs the directory
            }
            pos += 30 + nameLen + Le(data + pos + 28, 2) + Le(data + pos + 18, 4);
        }
    }
    return 0;
}
