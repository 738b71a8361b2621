// The board-support files under /proc on arbitrary bytes: board_type,
// uboot_rev, cmdline, mtd and nvram, as the tool reads them (through cat and
// grep, as on the recorder). The input holds the five files in that order,
// separated by NUL bytes; missing ones are empty.
#include "core/boardinfo.h"
#include "custom/custom.h"
#include "custom_board.h"
#include "flash/housekeeping.h"
#include "fuzz_support.h"
#include "package/version.h"

#include <array>
#include <cstring>
#include <string>
#include <string_view>

namespace
{

constexpr std::array<const char *, 5> kFiles = {"/proc/board_type", "/proc/uboot_rev", "/proc/cmdline", "/proc/mtd",
                                                "/proc/nvram"};
constexpr std::array<std::string_view, 4> kCarried = {"DEVICE_SERIAL_NUMBER", "MAC_ADDRESS", "BOARD_SERIAL_NUMBER",
                                                      "ACTIVE_CODE"};
constexpr std::string_view kDelivered = "DEVICE_SERIAL_NUMBER:delivered\n"
                                        "MAC_ADDRESS:delivered\n"
                                        "HW_VERSION:delivered\n"
                                        "BOARD_SERIAL_NUMBER:delivered\n"
                                        "ACTIVE_CODE:delivered\n";

// What fgets reads of the file's first line into a buffer of n bytes.
std::string_view FirstRead(std::string_view file, std::size_t n)
{
    std::size_t nl = file.find('\n');
    std::size_t len = nl == std::string_view::npos ? file.size() : nl + 1;
    return file.substr(0, len < n - 1 ? len : n - 1);
}

// A board fact is the first line without its last character, or "Unknown"
// and -1 for an empty file.
void CheckFact(int (*read)(char *), std::string_view file)
{
    char out[UPDATE_BOARD_LEN + 8];
    std::memset(out, 0x5A, sizeof out);
    int rc = read(out);
    FUZZ_CHECK(out[UPDATE_BOARD_LEN] == 0x5A && std::memchr(out, '\0', UPDATE_BOARD_LEN) != nullptr);
    if (file.empty()) {
        FUZZ_CHECK(rc == -1 && std::strcmp(out, "Unknown") == 0);
        return;
    }
    FUZZ_CHECK(rc == 0);
    std::string_view line = FirstRead(file, UPDATE_BOARD_LEN);
    FUZZ_CHECK(std::string_view(out) == line.substr(0, line.size() - 1));
}

void CheckRootFs(std::string_view cmdline)
{
    std::string line(FirstRead(cmdline, 256));
    FUZZ_CHECK(UPDATE_IsYaffs2() == (line.find("yaffs2") != std::string::npos ? 0 : -1));
    FUZZ_CHECK(UPDATE_IsJffs2() == (line.find("jffs2") != std::string::npos ? 0 : -1));
    FUZZ_CHECK(UPDATE_IsSquashfs() == (line.find("squashfs") != std::string::npos ? 0 : -1));
}

// Every line that starts with "mtd" counts; a piece of an overlong line may
// count too, so the count lies between the two.
void CheckMtd(std::string_view mtd)
{
    int lines = 0;
    int occurrences = 0;
    for (std::size_t at = mtd.find("mtd"); at != std::string_view::npos; at = mtd.find("mtd", at + 1)) {
        ++occurrences;
        if (at == 0 || mtd[at - 1] == '\n') {
            std::size_t nl = mtd.find('\n', at);
            std::size_t len = (nl == std::string_view::npos ? mtd.size() : nl + 1) - at;
            lines += len < 511 ? 1 : 0;
        }
    }
    int count = UPDATE_CountMtd();
    FUZZ_CHECK(count >= lines && count <= occurrences);
}

// The adapted manufacture information: a carried key's line is the delivered
// one or a line of /proc/nvram that holds the key; other lines stay.
void CheckNvram(const std::string &root, std::string_view nvram)
{
    const std::string in = root + "/tmp/manuinfo.txt";
    const std::string out = root + "/tmp/manuinfoTmp.txt";
    FUZZ_WriteFile(in, kDelivered);
    FUZZ_CHECK(UPDATE_AdaptManuInfo(in.c_str(), out.c_str()) == 0);
    std::string adapted = FUZZ_ReadFile(out);
    std::string_view delivered = kDelivered;
    for (std::string_view word : kCarried) {
        std::size_t at = delivered.find(word);
        std::string_view own = delivered.substr(at, delivered.find('\n', at) + 1 - at);
        if (adapted.find(own) != std::string::npos) {
            continue;
        }
        bool fromDevice = false;
        for (std::size_t k = nvram.find(word); k != std::string_view::npos && !fromDevice;
             k = nvram.find(word, k + 1)) {
            std::size_t start = nvram.rfind('\n', k);
            start = start == std::string_view::npos ? 0 : start + 1;
            std::size_t nl = nvram.find('\n', k);
            std::string_view line = nvram.substr(start, (nl == std::string_view::npos ? nvram.size() : nl) - start);
            fromDevice = adapted.find(line.substr(0, 500)) != std::string::npos;
        }
        FUZZ_CHECK(fromDevice);
    }
    FUZZ_CHECK(adapted.find("HW_VERSION:delivered\n") != std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The board's grep has no notion of text encodings; the host's must not
    // answer "binary file matches" for bytes that are not UTF-8.
    setenv("LC_ALL", "C", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FUZZ_QuietStdout();
    const std::string &root = FUZZ_Board();
    std::array<std::string, kFiles.size()> parts;
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    for (std::string &part : parts) {
        std::size_t nul = rest.find('\0');
        part = rest.substr(0, nul);
        rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    }
    for (std::size_t i = 0; i < kFiles.size(); ++i) {
        FUZZ_WriteFile(root + kFiles[i], parts[i]);
    }
    CheckFact(UPDATE_GetBoardType, parts[0]);
    CheckFact(UPDATE_GetUbootVersion, parts[1]);
    CheckRootFs(parts[2]);
    CheckMtd(parts[3]);
    CheckNvram(root, parts[4]);
    return 0;
}
