// Fuzz target: the slave boot command splitter and rewrite. The first byte
// picks the map number (0, 1, or an unknown 2); the rest is the value.
#include "bootenv/nvram.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr std::uint32_t kMaps[3][3] = {
    {0x61000000U, 0x62000000U, 0x63000000U},
    {0x91000000U, 0x92000000U, 0x93000000U},
    {0, 0, 0},
};

void Check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "bootcmd_fuzz: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    if (size == 0) {
        return 0;
    }
    const unsigned char ucMap = static_cast<unsigned char>(data[0] % 3);
    ++data;
    --size;
    // One byte more than the field, so that a value filling the field is seen.
    char szValue[NVRAM_VALUE_LEN + 1] = {};
    std::memcpy(szValue, data, size < NVRAM_VALUE_LEN ? size : NVRAM_VALUE_LEN);
    char szOrig[NVRAM_VALUE_LEN + 1];
    std::memcpy(szOrig, szValue, sizeof szOrig);

    char szNew[NVRAM_VALUE_LEN];
    std::memset(szNew, 0x5A, sizeof szNew);
    int changed = -1;
    int rc = update_nvram_ProcSlaveBootCmd(szValue, szNew, &changed, ucMap);
    Check(rc == 0 || rc == -1, "result is neither 0 nor -1");
    Check(changed == 0 || changed == 1, "bChanged is neither 0 nor 1");
    Check(rc == 0 || changed == 0, "a failure reported a new value");
    Check(ucMap != 2 || rc == -1 || changed == 0, "an unknown map produced a value");
    if (changed == 0) {
        return 0;
    }

    std::size_t len = strnlen(szNew, sizeof szNew);
    Check(len < sizeof szNew, "new value not terminated inside the field");
    std::size_t cmd0 = std::strlen(szValue); // the split left command 0 terminated
    Check(std::strncmp(szNew, szOrig, cmd0) == 0 && szNew[cmd0] == ';', "command 0 not kept");
    char szBoot[64];
    std::snprintf(szBoot, sizeof szBoot, "bootm %#lx %#lx", static_cast<unsigned long>(kMaps[ucMap][0]),
                  static_cast<unsigned long>(kMaps[ucMap][1]));
    Check(std::strstr(szNew, szBoot) != nullptr, "boot command without the map's addresses");

    // Without quotes and backslashes the rebuilt value splits the same way
    // again, so a second rewrite with the same map must find nothing to do.
    if (std::strpbrk(szOrig, "'\\") == nullptr) {
        char szAgain[NVRAM_VALUE_LEN + 1] = {};
        std::memcpy(szAgain, szNew, len);
        char szNew2[NVRAM_VALUE_LEN];
        int changed2 = -1;
        int rc2 = update_nvram_ProcSlaveBootCmd(szAgain, szNew2, &changed2, ucMap);
        Check(rc2 == 0 && changed2 == 0, "rewrite is not idempotent");
    }
    return 0;
}
