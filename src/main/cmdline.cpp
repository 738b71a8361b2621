// Turns the update applet's words into a request and checks the remote address before anything is
// fetched. UPDATE_ParseArgs sets defaults, tests the word count, then walks the words left to
// right. Each word is looked up in a table whose handler writes the request through the shared
// PARSE_S, so a later word can override an earlier one. Words without a row go to the
// extra-argument text and change the result, but parsing goes on. The usage text and the file-type
// words both depend on g_pstDevProfile, which may be null; UPDATE_CheckRemote works on a request
// that is already filled.
#define LOG_MODULE "update"
#include "main/cmdline.h"

#include "core/log.h"
#include "fetch/loadfile.h"
#include "flash/profile.h"
#include "main/tool_version.h"
#include "platform/text.h"
#include "update/handover.h"

#include <cstring>
#include <string_view>

namespace
{

// The request being parsed and what the words so far decided.
struct PARSE_S {
    UPDATE_REQUEST_S *req;
    std::uint32_t ulSupported; // update-type bits the profile supports
    bool bNoHandOver;          // an information word or -loop: no hand-over bit
};

// What a word does; value is the next word for a row that takes one.
using APPLY_FN = void (*)(PARSE_S &s, const char *value, std::uint32_t ulBits);

// Drops the file types collected so far, but not those that follow: "program -v" ends with no type
// bits, while "-v program" keeps the program bit if the profile supports it. The hand-over bit is
// withheld in both orders.
void Info(PARSE_S &s, std::uint16_t usInfo)
{
    s.req->usUpdateType = 0;
    s.req->usInfoType = usInfo;
    s.bNoHandOver = true;
}

// Shared by -tftp and -ftp. Both write the same szRemote, so with several transports on one line
// the last one decides the type and the address.
void Transport(PARSE_S &s, std::uint16_t usTrans, const char *value)
{
    s.req->usTransType = usTrans;
    (void)TEXT_Copy(s.req->szRemote, value);
}

void Version(PARSE_S &s, const char *, std::uint32_t)
{
    Info(s, UPDATE_INFO_VERSION);
}
void Inner(PARSE_S &s, const char *, std::uint32_t)
{
    Info(s, UPDATE_INFO_INNER);
}
void Help(PARSE_S &s, const char *, std::uint32_t)
{
    Info(s, UPDATE_INFO_HELP);
}
void Debug(PARSE_S &s, const char *, std::uint32_t)
{
    s.req->usDebugFlag = 1;
}
void Tftp(PARSE_S &s, const char *value, std::uint32_t)
{
    Transport(s, UPDATE_TRANS_TFTP, value);
}
void Ftp(PARSE_S &s, const char *value, std::uint32_t)
{
    Transport(s, UPDATE_TRANS_FTP, value);
}
// Order matters here. The reboot flag is set again, so "-wait -local f" reboots and "-local f
// -wait" does not. The file name goes into the same szPath that -path fills, and the later of the
// two words wins.
void Local(PARSE_S &s, const char *value, std::uint32_t)
{
    s.req->usTransType = UPDATE_TRANS_LOCAL;
    s.req->usRebootFlag = 1;
    s.req->usPathFlag = 1;
    (void)TEXT_Copy(s.req->szPath, value);
}
void Cloud(PARSE_S &s, const char *value, std::uint32_t)
{
    s.req->usTransType = UPDATE_TRANS_CLOUD;
    (void)TEXT_Copy(s.req->szCloudUrl, value);
}
void Check(PARSE_S &s, const char *, std::uint32_t)
{
    s.req->usCheckFlag = 1;
}
// SetDefaults already turns the reboot on, so this word only has an effect after an earlier -wait.
void Reboot(PARSE_S &s, const char *, std::uint32_t)
{
    s.req->usRebootFlag = 1;
}
void Wait(PARSE_S &s, const char *, std::uint32_t)
{
    s.req->usRebootFlag = 0;
}
void Force(PARSE_S &s, const char *, std::uint32_t)
{
    s.req->usForceFlag = 1;
}
void Path(PARSE_S &s, const char *value, std::uint32_t)
{
    s.req->usPathFlag = 1;
    (void)TEXT_Copy(s.req->szPath, value);
}
// Bits the profile lacks are dropped without a message, so "all" shrinks to what the device
// supports, and with no profile (mask 0) a file word adds nothing. The word still counts as
// recognised and does not reach the extra arguments. Types accumulate: "program config" sets both.
void AddType(PARSE_S &s, const char *, std::uint32_t ulBits)
{
    s.req->usUpdateType = static_cast<std::uint16_t>(s.req->usUpdateType | (ulBits & s.ulSupported));
}
// Unlike the information words, this keeps the update types and only withholds the hand-over bit.
void Loop(PARSE_S &s, const char *, std::uint32_t)
{
    s.bNoHandOver = true;
}
void User(PARSE_S &s, const char *value, std::uint32_t)
{
    (void)TEXT_Copy(s.req->szUser, value);
}
void Password(PARSE_S &s, const char *value, std::uint32_t)
{
    (void)TEXT_Copy(s.req->szPassword, value);
}
void Fix(PARSE_S &s, const char *, std::uint32_t)
{
    s.req->usFixFlag = 1;
}
// The rows "0" and "1" match wherever they stand, not just after -fix, so "program 1" sets
// usFixValue while usFixFlag stays 0. As the value of another option, such as "-path 1", the word
// never gets here.
void FixValue(PARSE_S &s, const char *, std::uint32_t ulBits)
{
    s.req->usFixValue = static_cast<std::uint16_t>(ulBits);
}

// One row of the word table. A handler that reads value must have bTakesValue set, because the
// parser passes a null pointer for the other rows.
struct ARG_RULE_S {
    std::string_view word;
    bool bTakesValue; // the next word is its value
    APPLY_FN pfnApply;
    std::uint32_t ulBits; // update-type bits (AddType), the value (FixValue)
};

// Examined in this order; the first row that matches decides.
// clang-format off
constexpr ARG_RULE_S kArgRules[] = {
    {"-version", false, Version, 0}, {"-ver", false, Version, 0}, {"-v", false, Version, 0},
    {"-i", false, Inner, 0}, {"-innerversion", false, Inner, 0},
    {"-d", false, Debug, 0}, {"-debug", false, Debug, 0},
    {"-help", false, Help, 0}, {"-h", false, Help, 0},
    {"-tftp", true, Tftp, 0}, {"-ftp", true, Ftp, 0}, {"-local", true, Local, 0}, {"-mycloud", true, Cloud, 0},
    {"-check", false, Check, 0}, {"-c", false, Check, 0},
    {"-reboot", false, Reboot, 0}, {"-r", false, Reboot, 0},
    {"-wait", false, Wait, 0}, {"-w", false, Wait, 0},
    {"-force", false, Force, 0}, {"-f", false, Force, 0},
    {"-path", true, Path, 0}, {"-P", true, Path, 0},
    {"program", false, AddType, UPDATE_TYPE_PROGRAM}, {"program.img", false, AddType, UPDATE_TYPE_PROGRAM},
    {"u-boot", false, AddType, UPDATE_TYPE_UBOOT}, {"u-boot.bin", false, AddType, UPDATE_TYPE_UBOOT},
    {"uboot", false, AddType, UPDATE_TYPE_UBOOT},
    {"uImage", false, AddType, UPDATE_TYPE_UIMAGE},
    {"config", false, AddType, UPDATE_TYPE_CONFIG}, {"config.img", false, AddType, UPDATE_TYPE_CONFIG},
    {"activex", false, AddType, UPDATE_TYPE_ACTIVEX}, {"activex.img", false, AddType, UPDATE_TYPE_ACTIVEX},
    {"tvconfig", false, AddType, UPDATE_TYPE_TVCONFIG}, {"tvconfig.img", false, AddType, UPDATE_TYPE_TVCONFIG},
    {"slaveuboot", false, AddType, UPDATE_TYPE_SLAVE_UBOOT},
    {"slavekernel", false, AddType, UPDATE_TYPE_SLAVE_KERNEL},
    {"slaveprogram", false, AddType, UPDATE_TYPE_SLAVE_PROGRAM},
    {"all", false, AddType, UPDATE_TYPE_ALL},
    {"-loop", false, Loop, 0},
    {"-u", true, User, 0}, {"-username", true, User, 0},
    {"-p", true, Password, 0}, {"-password", true, Password, 0},
    {"-fix", false, Fix, 0},
    {"0", false, FixValue, 0}, {"1", false, FixValue, 1},
};
// clang-format on

const ARG_RULE_S *FindRule(std::string_view word)
{
    // Whole words are compared and case counts: "-p" is the password and "-P" the path. No prefix
    // matching is done, so "-forc" is unknown.
    for (const ARG_RULE_S &r : kArgRules) {
        if (word == r.word) {
            return &r;
        }
    }
    return nullptr;
}

// Limits on argc for a given first word. Both bounds are inclusive and count the program name:
// "update -fix 1" has argc 3 and passes the 3 to 3 rule, while "update -fix 1 -d" has 4 and is
// refused.
struct COUNT_RULE_S {
    std::string_view first;
    int iMin;
    int iMax; // 0: no upper bound
};

// "-web" has a count rule but no row in kArgRules, so even with enough words it is collected as an
// extra word and the parse ends as UPDATE_PARSE_UNKNOWN.
constexpr COUNT_RULE_S kCountRules[] = {
    {"-tftp", 4, 10}, {"-ftp", 4, 14}, {"-web", 3, 0}, {"-local", 3, 0}, {"-mycloud", 4, 10}, {"-fix", 3, 3},
};

// Runs before the count rule, so a request refused by it still holds these values. The information
// type starts as help and file words never clear it; a line without information words differs from
// an explicit -help by the hand-over bit.
void SetDefaults(UPDATE_REQUEST_S *req)
{
    req->usUpdateType = 0;
    req->usInfoType = UPDATE_INFO_HELP;
    req->usTransType = UPDATE_TRANS_TFTP;
    req->usPathFlag = 0;
    req->usCheckFlag = 0;
    req->usRebootFlag = 1;
    req->usDebugFlag = 0;
    req->usForceFlag = 0;
    req->usFixFlag = 0;
    req->usFixValue = 0;
    (void)TEXT_Copy(req->szUser, "admin");
    (void)TEXT_Copy(req->szPassword, UPDATE_DEFAULT_PASSWORD);
    req->szRemote[0] = '\0';
    req->szPath[0] = '\0';
}

struct USAGE_LINE_S {
    const char *text;
    std::uint32_t ulNeeds; // printed only when the profile supports these bits
};

constexpr USAGE_LINE_S kUsage[] = {
    {"update software of device.\n", 0},
    {"Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n", 0},
    {"Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n", 0},
    {"PROTOCOL:", 0},
    {"        -tftp           load remote file with tftp protocol", 0},
    {"        -ftp            load remote file with  ftp protocol", 0},
    {"        -local          load file from local path", 0},
    {"        -mycloud        load file from cloud", 0},
    {"FILE:", 0},
    {"        all             update uImage, program and webctrl of device", 0},
    {"        uImage          update uImage  of device", 0},
    {"        program         update program of device", 0},
    {"        config          update config of device", 0},
    {"        u-boot          update u-boot  of device", 0},
    {"        activex         update activex and logo of device", 0},
    {"        slaveuboot      update slave uboot of device", UPDATE_TYPE_SLAVE_UBOOT},
    {"        slavekernel     update slave kernel of device", UPDATE_TYPE_SLAVE_KERNEL},
    {"        slaveprogram    update slave program of device", UPDATE_TYPE_SLAVE_PROGRAM},
    {"OPTION:", 0},
    {"        -username ftp username to be used", 0},
    {"        -password ftp password to be used", 0},
    {"        -reboot   reboot  device after update", 0},
    {"        -wait     not reboot device after update", 0},
    {"        -force    force update and ignore version", 0},
    {"        -path     path of files in tftp or ftp server", 0},
    {"        -help     print help", 0},
};

// Appends one unrecognised word and a blank to szExtraArgs, all or nothing.
// The word is kept as one shell word (quoted unless it holds only letters,
// digits and "/._-+=:,@%"), so that it reaches a launched tool as the one
// word it was: "-w -force" must not become two options there.
int AppendExtraWord(char *szExtraArgs, std::string_view word)
{
    // The word may fit when its trailing blank does not. The old length is kept so that either
    // failure can cut the text back to the words already complete.
    const std::size_t used = TEXT_FieldLen(szExtraArgs, UPDATE_PARA_LEN);
    if (TEXT_AppendShellWord(szExtraArgs, UPDATE_PARA_LEN, word) != 0 || UPDATE_AppendPara(szExtraArgs, " ") != 0) {
        szExtraArgs[used] = '\0';
        return -1;
    }
    return 0;
}

} // namespace

void UPDATE_PrintUsage()
{
    PRINT("Update %s\n", UPDATE_TOOL_VERSION);
    // Without a profile the mask is 0, which hides the slave lines; lines that need no bits always
    // pass the test below.
    std::uint32_t mask = g_pstDevProfile != nullptr ? g_pstDevProfile->ulUpdateMask : 0;
    for (const USAGE_LINE_S &line : kUsage) {
        if ((line.ulNeeds & mask) != line.ulNeeds) {
            continue;
        }
        PRINT("%s\n", line.text);
    }
}

namespace
{

// True when the first word's count rule refuses the word count.
bool CountRuleRefuses(int argc, char **argv)
{
    // Only argv[1] selects a rule, so "-force -tftp ..." is not bound by the -tftp limits, and a
    // call without words is never refused.
    if (argc < 2) {
        return false;
    }
    const std::string_view first = argv[1];
    for (const COUNT_RULE_S &rule : kCountRules) {
        if (first == rule.first && (argc < rule.iMin || (rule.iMax != 0 && argc > rule.iMax))) {
            return true;
        }
    }
    return false;
}

} // namespace

int UPDATE_ParseArgs(int argc, char **argv, UPDATE_REQUEST_S *req, char *szExtraArgs)
{
    SetDefaults(req);
    if (CountRuleRefuses(argc, argv)) {
        // No word has been parsed at this point: the caller gets the defaults, no update-type bits
        // at all, and an empty extra text.
        szExtraArgs[0] = '\0';
        return UPDATE_PARSE_UNKNOWN;
    }
    PARSE_S s = {req, g_pstDevProfile != nullptr ? g_pstDevProfile->ulUpdateMask : 0, false};
    int result = UPDATE_PARSE_OK;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        const ARG_RULE_S *rule = FindRule(word);
        if (rule == nullptr) {
            if (AppendExtraWord(szExtraArgs, word) != 0) {
                UPDATE_PrintUsage();
                return UPDATE_PARSE_REFUSED;
            }
            result = UPDATE_PARSE_UNKNOWN;
            continue;
        }
        const char *value = nullptr;
        if (rule->bTakesValue) {
            if (i + 1 >= argc) { // an option without its value
                UPDATE_PrintUsage();
                return UPDATE_PARSE_REFUSED;
            }
            // The next word is taken as it stands, even if it is itself an option: "-path -force"
            // makes "-force" the path and does not set the force flag. The increment keeps the
            // loop from reading it again.
            value = argv[++i];
        }
        rule->pfnApply(s, value, rule->ulBits);
    }
    // Decided after the loop because -loop or an information word may stand anywhere. The bit is
    // also set when the result is UPDATE_PARSE_UNKNOWN, but not on the early returns above.
    if (!s.bNoHandOver) {
        req->usUpdateType = static_cast<std::uint16_t>(req->usUpdateType | UPDATE_TYPE_UPDATE);
    }
    return result;
}

int UPDATE_CheckIpAddr(const char *pszText)
{
    int dots = 0;
    int digits = 0;
    for (const char *p = pszText; *p != '\0'; ++p) {
        if (*p >= '0' && *p <= '9') {
            ++digits;
        } else if (*p == '.') {
            if (digits < 1 || digits > 3) {
                LOGP("ip address  error(j)");
                return -1;
            }
            ++dots;
            digits = 0;
        } else {
            return -1;
        }
    }
    if (dots != 3 || digits < 1 || digits > 3) {
        LOGP("ip address  error(i)");
        return -1;
    }
    return 0;
}

int UPDATE_CheckRemote(const UPDATE_REQUEST_S *req)
{
    // These transports do not use szRemote, so an empty address is no error for them and their
    // paths skip the word check below.
    if (req->usTransType == UPDATE_TRANS_LOCAL || req->usTransType == UPDATE_TRANS_CLOUD) {
        return 0;
    }
    if (req->szRemote[0] == '\0') {
        UPDATE_PrintUsage();
        return -1;
    }
    int rc = UPDATE_CheckIpAddr(req->szRemote);
    if (rc != 0) {
        LOGP("invalid remote address: %s\n", req->szRemote);
        return rc;
    }
    // Refused here, before anything runs: a path (the remote file begins
    // with it) or user name that the fetch tool would take for an option.
    const FETCH_CMD_S stWords = {.usTransType = req->usTransType,
                                 .pszServer = req->szRemote,
                                 .pszUser = req->szUser,
                                 .pszPassword = nullptr,
                                 .pszRemoteFile = req->usPathFlag == 1 ? req->szPath : nullptr,
                                 .pszLocalFile = nullptr,
                                 .eQuote = FETCH_QUOTE_ALWAYS};
    return FETCH_CheckWords(&stWords);
}
