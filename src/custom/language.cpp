#define LOG_MODULE "update_comm"
#include "core/log.h"

#include "custom/language.h"

#include "custom/custom.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <mxml.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string_view>

namespace
{

constexpr std::uint32_t kNoLanguage = 255;
constexpr std::size_t kLanguageNameSize = 20;

// Names by language number; the configuration loader knows them by these
// texts. "DU" stands twice: the table is looked up by position only.
constexpr std::array<std::string_view, 32> kLanguageNames = {
    "ZH", "EN", "ZH_TW", "JA", "KO", "FR", "ES", "RU", "DE", "FA", "PL", "ID",  "TH",  "PT", "AR", "IW",
    "IT", "EL", "CS",    "TR", "DA", "NO", "RO", "DU", "SK", "DU", "HU", "BUL", "CRO", "LV", "UK", "SER",
};

consteval bool NamesFit()
{
    for (std::string_view name : kLanguageNames) {
        if (name.empty() || name.size() >= kLanguageNameSize) {
            return false;
        }
    }
    return true;
}
static_assert(NamesFit());

struct MxmlDeleter {
    void operator()(mxml_node_t *node) const { mxmlDelete(node); }
};
using MXML_TREE = std::unique_ptr<mxml_node_t, MxmlDeleter>;

// An unsigned 32-bit decimal number, blanks around it allowed; anything else
// (sign, other characters, overflow) is unreadable.
bool ParseDecimal(std::string_view text, std::uint32_t *pulValue)
{
    constexpr std::string_view blanks = " \t\r\n";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return false;
    }
    text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return false;
    }
    *pulValue = value;
    return true;
}

mxml_node_t *FindElement(mxml_node_t *tree, const char *name)
{
    return mxmlFindElement(tree, tree, name, nullptr, nullptr, MXML_DESCEND);
}

} // namespace

int UPDATE_GetXmlLanguage(std::uint32_t *pulMask, std::uint32_t *pulLanguage)
{
    PLAT_PATH_S path = PLAT_Path("/var/devcap/devcap.xml");
    if (access(path, F_OK) != 0) {
        LOGP("%s inexistence", path.sz);
        return -1;
    }
    MXML_TREE tree;
    {
        PLAT_FILE fp(std::fopen(path, "re"));
        if (!fp) {
            LOGP("Failed to open file(%s)", path.sz);
            return -1;
        }
        // Loaded under a node of our own: Mini-XML frees what it read of a
        // broken file only when it has a parent to hang it on. Without a type
        // callback element text comes as text nodes, one per word.
        tree.reset(mxmlNewElement(MXML_NO_PARENT, "devcap-file"));
        if (!tree || mxmlLoadFile(tree.get(), fp.get(), MXML_NO_CALLBACK) == nullptr) {
            LOGP("XmlNode is NULL.");
            return -1;
        }
    }

    std::uint32_t mask = 0;
    if (mxml_node_t *custom = FindElement(tree.get(), "ACustomCfg"); custom != nullptr) {
        const char *attr = mxmlElementGetAttr(custom, "SupportLanguage");
        if (attr != nullptr && !ParseDecimal(attr, &mask)) {
            mask = 0;
            LOGP("Failed to change support language(%s).", attr);
        }
    } else {
        LOGP("A custom node is NULL.");
    }

    std::uint32_t language = kNoLanguage;
    if (mxml_node_t *current = FindElement(tree.get(), "CurLanguage"); current != nullptr) {
        const char *text = mxmlGetText(current, nullptr);
        if (text != nullptr) {
            std::uint32_t value = 0;
            if (ParseDecimal(text, &value)) {
                language = value & 0xFFU;
            } else {
                LOGP("Failed to change current language(%s).", text);
            }
        }
    } else {
        LOGP("Current language node is NULL.");
    }

    if (mask == 0 && language == kNoLanguage) {
        LOGP("Default and support language are inexistence.");
        return -1;
    }
    if (mask == 0 || language == kNoLanguage || (language < 32 && ((mask >> language) & 1U) != 0)) {
        *pulMask = mask;
        *pulLanguage = language;
        return 0;
    }
    LOGP("Default language(%u) is not in support language(%u).", language, mask);
    return -1;
}

void UPDATE_LoadLanguage()
{
    std::uint32_t mask = 0;
    std::uint32_t language = kNoLanguage;
    if (UPDATE_GetXmlLanguage(&mask, &language) != 0) {
        return;
    }
    LOGP("Get xml language default:%u, support:%d.", language, static_cast<int>(mask));

    PLAT_PATH_S path = PLAT_Path("/tmp/cfginfo.txt");
    // Made anew: a file or link that someone placed at the name is never
    // written through.
    PLAT_FILE fp = PLAT_CreateFreshStream(path, PLAT_DATA_MODE, "w");
    if (!fp) {
        LOGP("Failed to open %s.", path.sz);
        return;
    }
    // The device's configuration format: CR LF line ends, fixed first and last lines.
    char text[128] = "@@\r\nE_CONFIG_VER:1.00\r\n";
    if (language < kLanguageNames.size()) {
        const std::string_view name = kLanguageNames[language];
        (void)TEXT_Append(text, "DEFAULT_LANGUAGE:%.*s\r\n", static_cast<int>(name.size()), name.data());
    }
    if (mask != 0) {
        (void)TEXT_Append(text, "SUPPORT_LANGUAGE:%x\r\n", mask);
    }
    (void)TEXT_Append(text, "$$\r\n");
    const std::size_t len = std::char_traits<char>::length(text);
    const bool written = std::fwrite(text, 1, len, fp.get()) == len;
    const bool closed = std::fclose(fp.release()) == 0;

    // A cut file would load a configuration without the language.
    if (!written || !closed) {
        LOGP("Failed to write %s.", path.sz);
    } else if (int ret = UPDATE_LoadCfgInfo(path); ret != 0) {
        LOGP("Failed to load %s, %ld.", path.sz, static_cast<long>(ret));
    }

    (void)PLAT_RemoveFile(path.sz); // "rm -f", served by code
}
