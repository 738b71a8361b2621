// Fuzz target: the manufacture-information adapter. The input is a delivered
// manuinfo.txt; the adapted file must be the input, line by line, with only
// the lines whose key begins with a carried word replaced by the board's
// NVRAM line of that very key (keys the board lacks stay as delivered).
#include "custom/custom.h"
#include "custom_board.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace
{

constexpr std::array<std::string_view, 4> CARRIED = {"DEVICE_SERIAL_NUMBER", "MAC_ADDRESS", "BOARD_SERIAL_NUMBER",
                                                     "ACTIVE_CODE"};

// The text before the first ':', or the line without its line end.
std::string_view Key(std::string_view line)
{
    std::size_t end = line.find(':');
    return line.substr(0, end != std::string_view::npos ? end : line.find_first_of("\r\n"));
}

std::string NvramLine(std::string_view key)
{
    std::string_view rest = FUZZ_NVRAM;
    while (!rest.empty()) {
        std::string_view line = rest.substr(0, rest.find('\n') + 1);
        rest.remove_prefix(line.size());
        if (Key(line) == key) {
            return std::string(line);
        }
    }
    return {};
}

std::string Expected(std::string_view in)
{
    std::string out;
    while (!in.empty()) {
        std::size_t nl = in.find('\n');
        std::string_view line = in.substr(0, nl == std::string_view::npos ? in.size() : nl + 1);
        in.remove_prefix(line.size());
        std::string_view key = Key(line);
        std::string replaced;
        for (std::string_view word : CARRIED) {
            if (key.substr(0, word.size()) == word) {
                replaced = NvramLine(key);
                break;
            }
        }
        out += replaced.empty() ? std::string(line) : replaced;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string &root = FUZZ_Board();
    const std::string in = root + "/tmp/manuinfo.txt";
    const std::string out = root + "/tmp/manuinfoTmp.txt";
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    FUZZ_WriteFile(in, input);
    if (UPDATE_AdaptManuInfo(in.c_str(), out.c_str()) != 0) {
        std::abort();
    }
    if (FUZZ_ReadFile(out) != Expected(input)) {
        std::abort();
    }
    return 0;
}
