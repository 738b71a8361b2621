// Fuzz target: the device capability file reader. The input is a
// devcap.xml; whatever it holds, the reader must not fault, and an accepted
// result must be one the language step can write: a language of the mask (or
// mask 0, or no language), never both empty.
#include "custom/language.h"
#include "custom_board.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string &root = FUZZ_Board();
    FUZZ_WriteFile(root + "/var/devcap/devcap.xml", std::string_view(reinterpret_cast<const char *>(data), size));
    std::uint32_t mask = 0;
    std::uint32_t language = 0;
    if (UPDATE_GetXmlLanguage(&mask, &language) != 0) {
        return 0;
    }
    const bool none = language == 255;
    const bool inMask = language < 32 && ((mask >> language) & 1U) != 0;
    if (language > 255 || (mask == 0 && none) || !(mask == 0 || none || inMask)) {
        std::abort();
    }
    return 0;
}
