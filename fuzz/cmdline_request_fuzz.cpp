// The update applet's command line on arbitrary words: the option table, the
// argument-count rule of the first word, -fix and the address check, and the
// parameter text that a hand-over rebuilds from the request. The input is the
// words after the command name, each ended by a NUL byte (a last word without
// one is taken whole); at most 40 words.
#include "flash/profile.h"
#include "fuzz_support.h"
#include "main/cmdline.h"
#include "update/handover.h"

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace
{

constexpr std::size_t kMaxWords = 40;

// Every text field ends inside its buffer.
template <std::size_t N> bool Terminated(const char (&field)[N])
{
    return std::memchr(field, '\0', N) != nullptr;
}

// Four dot-separated groups of 1 to 3 digits.
bool DottedQuad(std::string_view text)
{
    int groups = 0;
    while (true) {
        std::size_t dot = text.find('.');
        std::string_view group = text.substr(0, dot);
        if (group.empty() || group.size() > 3 || group.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
        ++groups;
        if (dot == std::string_view::npos) {
            return groups == 4;
        }
        text.remove_prefix(dot + 1);
    }
}

struct PARSED_S {
    UPDATE_REQUEST_S stReq;
    char szExtra[UPDATE_PARA_LEN];
    int iResult;
};

PARSED_S Parse(std::vector<std::string> &words)
{
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    PARSED_S p{};
    std::memset(&p.stReq, 0, sizeof p.stReq);
    p.iResult = UPDATE_ParseArgs(static_cast<int>(words.size()), argv.data(), &p.stReq, p.szExtra);
    return p;
}

// The count rule of the first word: true when the count is outside its range.
bool FailsCountRule(const std::vector<std::string> &words)
{
    struct RULE_S {
        std::string_view first;
        std::size_t min;
        std::size_t max;
    };
    static constexpr RULE_S kRules[] = {
        {"-tftp", 4, 10}, {"-ftp", 4, 14}, {"-web", 3, 0}, {"-local", 3, 0}, {"-mycloud", 4, 10}, {"-fix", 3, 3},
    };
    if (words.size() < 2) {
        return false;
    }
    for (const RULE_S &r : kRules) {
        if (words[1] == r.first) {
            return words.size() < r.min || (r.max != 0 && words.size() > r.max);
        }
    }
    return false;
}

bool Contains(const std::vector<std::string> &words, std::string_view w)
{
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i] == w) {
            return true;
        }
    }
    return false;
}

void CheckRequest(const std::vector<std::string> &words, const PARSED_S &p)
{
    const UPDATE_REQUEST_S &r = p.stReq;
    FUZZ_CHECK(p.iResult == UPDATE_PARSE_OK || p.iResult == UPDATE_PARSE_UNKNOWN || p.iResult == UPDATE_PARSE_REFUSED);
    FUZZ_CHECK(Terminated(p.szExtra));
    FUZZ_CHECK(Terminated(r.szRemote) && Terminated(r.szUser) && Terminated(r.szPassword) && Terminated(r.szPath) &&
               Terminated(r.szCloudUrl));
    if (FailsCountRule(words)) {
        FUZZ_CHECK(p.iResult == UPDATE_PARSE_UNKNOWN && p.szExtra[0] == '\0');
        FUZZ_CHECK(r.usUpdateType == 0 && r.usTransType == UPDATE_TRANS_TFTP && r.usRebootFlag == 1 &&
                   r.usFixFlag == 0 && std::strcmp(r.szUser, "admin") == 0);
        return;
    }
    if (p.iResult == UPDATE_PARSE_REFUSED) {
        return;
    }
    FUZZ_CHECK((r.usUpdateType & ~(g_pstDevProfile->ulUpdateMask | UPDATE_TYPE_UPDATE)) == 0);
    FUZZ_CHECK(r.usTransType == UPDATE_TRANS_TFTP || r.usTransType == UPDATE_TRANS_FTP ||
               r.usTransType == UPDATE_TRANS_LOCAL || r.usTransType == UPDATE_TRANS_CLOUD);
    FUZZ_CHECK(r.usInfoType == UPDATE_INFO_INNER || r.usInfoType == UPDATE_INFO_VERSION ||
               r.usInfoType == UPDATE_INFO_HELP);
    for (std::uint16_t flag :
         {r.usForceFlag, r.usRebootFlag, r.usDebugFlag, r.usPathFlag, r.usCheckFlag, r.usFixFlag, r.usFixValue}) {
        FUZZ_CHECK(flag == 0 || flag == 1);
    }
    // The words that may appear only as themselves, never as a value.
    FUZZ_CHECK(r.usFixFlag == 0 || Contains(words, "-fix"));
    FUZZ_CHECK(r.usFixValue == 0 || Contains(words, "1"));
    bool quiet = Contains(words, "-loop") || Contains(words, "-v") || Contains(words, "-ver") ||
                 Contains(words, "-version") || Contains(words, "-i") || Contains(words, "-innerversion") ||
                 Contains(words, "-h") || Contains(words, "-help");
    if (!quiet) {
        FUZZ_CHECK((r.usUpdateType & UPDATE_TYPE_UPDATE) != 0);
    }
    // Unknown words, and only they, select the hand-over path.
    std::size_t extraLen = std::strlen(p.szExtra);
    FUZZ_CHECK((p.iResult == UPDATE_PARSE_UNKNOWN) == (extraLen > 0));
    FUZZ_CHECK(extraLen == 0 || p.szExtra[extraLen - 1] == ' ');

    int ip = UPDATE_CheckIpAddr(r.szRemote);
    FUZZ_CHECK(ip == (DottedQuad(r.szRemote) ? 0 : -1));
    int remote = UPDATE_CheckRemote(&r);
    if (r.usTransType == UPDATE_TRANS_LOCAL || r.usTransType == UPDATE_TRANS_CLOUD) {
        FUZZ_CHECK(remote == 0);
    } else {
        // A path or an FTP user name that the fetch tool would take for an
        // option is refused as well.
        const bool optionLike =
            (r.usPathFlag == 1 && r.szPath[0] == '-') || (r.usTransType == UPDATE_TRANS_FTP && r.szUser[0] == '-');
        FUZZ_CHECK(remote == (r.szRemote[0] == '\0' ? -1 : ip != 0 ? ip : optionLike ? -1 : 0));
    }
}

// The parameter text of a hand-over: all or nothing, and a launched copy
// that parses it back (after "-local DIR", with "-loop") gets the same flags,
// the same single part and the same unknown words.
void CheckHandOverText(const std::vector<std::string> &words, const PARSED_S &p, std::size_t prefix)
{
    char para[UPDATE_PARA_LEN] = {};
    std::memset(para, 'x', prefix);
    char before[UPDATE_PARA_LEN];
    std::memcpy(before, para, sizeof para);
    int rc = UPDATE_EncodePara(&p.stReq, p.szExtra, para);
    FUZZ_CHECK(rc == 0 || rc == -1);
    FUZZ_CHECK(Terminated(para));
    if (rc != 0) {
        FUZZ_CHECK(std::memcmp(para, before, sizeof para) == 0);
        return;
    }
    FUZZ_CHECK(std::memcmp(para, before, prefix) == 0);
    if (prefix != 0) {
        return;
    }
    for (const std::string &w : words) {
        if (w.empty() || w.find_first_of(" \t\n") != std::string::npos) {
            return; // an empty word is none in the text, one with a blank several
        }
        // A word the shell would read otherwise reaches the text quoted, and
        // only the shell takes the quotes off again.
        for (char c : w) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr("/._-+=:,@%", c) == nullptr) {
                return;
            }
        }
    }
    std::vector<std::string> again = {"update", "-local", "/d"};
    std::string_view text = para;
    while (!text.empty()) {
        std::size_t blank = text.find(' ');
        std::string_view w = text.substr(0, blank);
        if (!w.empty()) {
            again.emplace_back(w);
        }
        text.remove_prefix(blank == std::string_view::npos ? text.size() : blank + 1);
    }
    again.emplace_back("-loop");
    if (again.size() > kMaxWords + 4) {
        return;
    }
    PARSED_S q = Parse(again);
    FUZZ_CHECK(q.iResult != UPDATE_PARSE_REFUSED);
    FUZZ_CHECK(q.stReq.usForceFlag == p.stReq.usForceFlag);
    FUZZ_CHECK(q.stReq.usRebootFlag == p.stReq.usRebootFlag);
    FUZZ_CHECK(std::strcmp(q.szExtra, p.szExtra) == 0);
    unsigned mask = p.stReq.usUpdateType & ~static_cast<unsigned>(UPDATE_TYPE_UPDATE);
    for (unsigned single : {0x1u, 0x2u, 0x4u, 0x8u, 0x20u, 0x100u, 0x200u, 0x400u, 0xa3u}) {
        if (mask == single) {
            FUZZ_CHECK(q.stReq.usUpdateType == mask);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_CHECK(UPDATE_SelectDevProfile(&g_pstDevProfile) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FUZZ_QuietStdout();
    std::vector<std::string> words = {"update"};
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    while (!rest.empty() && words.size() <= kMaxWords) {
        std::size_t nul = rest.find('\0');
        words.emplace_back(rest.substr(0, nul));
        rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    }
    PARSED_S p = Parse(words);
    CheckRequest(words, p);
    if (p.iResult != UPDATE_PARSE_REFUSED && !FailsCountRule(words)) {
        CheckHandOverText(words, p, 0);
        CheckHandOverText(words, p, UPDATE_PARA_LEN - 1 - size % 64);
    }
    return 0;
}
