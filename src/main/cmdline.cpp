#define LOG_MODULE "update"
#include "main/cmdline.h"

#include "fetch/loadfile.h"
#include "flash/profile.h"
#include "main/log.h"
#include "main/tool_version.h"
#include "platform/text.h"
#include "update/handover.h"

#include <cstring>
#include <string_view>

namespace
{

enum class Act {
    Version,
    Inner,
    Debug,
    Help,
    Tftp,
    Ftp,
    Local,
    Cloud,
    Check,
    Reboot,
    Wait,
    Force,
    Path,
    AddType,
    Loop,
    User,
    Password,
    Fix,
    FixValue0,
    FixValue1,
};

struct ARG_RULE_S {
    std::string_view word;
    Act act;
    std::uint32_t ulBits; // AddType only
};

// Examined in this order; the first row that matches decides.
// clang-format off
constexpr ARG_RULE_S kArgRules[] = {
    {"-version", Act::Version, 0}, {"-ver", Act::Version, 0}, {"-v", Act::Version, 0},
    {"-i", Act::Inner, 0}, {"-innerversion", Act::Inner, 0},
    {"-d", Act::Debug, 0}, {"-debug", Act::Debug, 0},
    {"-help", Act::Help, 0}, {"-h", Act::Help, 0},
    {"-tftp", Act::Tftp, 0}, {"-ftp", Act::Ftp, 0}, {"-local", Act::Local, 0}, {"-mycloud", Act::Cloud, 0},
    {"-check", Act::Check, 0}, {"-c", Act::Check, 0},
    {"-reboot", Act::Reboot, 0}, {"-r", Act::Reboot, 0},
    {"-wait", Act::Wait, 0}, {"-w", Act::Wait, 0},
    {"-force", Act::Force, 0}, {"-f", Act::Force, 0},
    {"-path", Act::Path, 0}, {"-P", Act::Path, 0},
    {"program", Act::AddType, UPDATE_TYPE_PROGRAM}, {"program.img", Act::AddType, UPDATE_TYPE_PROGRAM},
    {"u-boot", Act::AddType, UPDATE_TYPE_UBOOT}, {"u-boot.bin", Act::AddType, UPDATE_TYPE_UBOOT},
    {"uboot", Act::AddType, UPDATE_TYPE_UBOOT},
    {"uImage", Act::AddType, UPDATE_TYPE_UIMAGE},
    {"config", Act::AddType, UPDATE_TYPE_CONFIG}, {"config.img", Act::AddType, UPDATE_TYPE_CONFIG},
    {"activex", Act::AddType, UPDATE_TYPE_ACTIVEX}, {"activex.img", Act::AddType, UPDATE_TYPE_ACTIVEX},
    {"tvconfig", Act::AddType, UPDATE_TYPE_TVCONFIG}, {"tvconfig.img", Act::AddType, UPDATE_TYPE_TVCONFIG},
    {"slaveuboot", Act::AddType, UPDATE_TYPE_SLAVE_UBOOT},
    {"slavekernel", Act::AddType, UPDATE_TYPE_SLAVE_KERNEL},
    {"slaveprogram", Act::AddType, UPDATE_TYPE_SLAVE_PROGRAM},
    {"all", Act::AddType, UPDATE_TYPE_ALL},
    {"-loop", Act::Loop, 0},
    {"-u", Act::User, 0}, {"-username", Act::User, 0},
    {"-p", Act::Password, 0}, {"-password", Act::Password, 0},
    {"-fix", Act::Fix, 0},
    {"0", Act::FixValue0, 0}, {"1", Act::FixValue1, 0},
};
// clang-format on

bool TakesValue(Act a)
{
    switch (a) {
    case Act::Tftp:
    case Act::Ftp:
    case Act::Local:
    case Act::Cloud:
    case Act::Path:
    case Act::User:
    case Act::Password:
        return true;
    default:
        return false;
    }
}

struct COUNT_RULE_S {
    std::string_view first;
    int iMin;
    int iMax; // 0: no upper bound
};

constexpr COUNT_RULE_S kCountRules[] = {
    {"-tftp", 4, 10}, {"-ftp", 4, 14}, {"-web", 3, 0}, {"-local", 3, 0}, {"-mycloud", 4, 10}, {"-fix", 3, 3},
};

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
    std::uint32_t mask = g_pstDevProfile != nullptr ? g_pstDevProfile->ulUpdateMask : 0;
    for (const USAGE_LINE_S &line : kUsage) {
        if ((line.ulNeeds & mask) != line.ulNeeds) {
            continue;
        }
        PRINT("%s\n", line.text);
    }
}

int UPDATE_ParseArgs(int argc, char **argv, UPDATE_REQUEST_S *req, char *szExtraArgs)
{
    SetDefaults(req);
    if (argc >= 2) {
        std::string_view first = argv[1];
        for (const COUNT_RULE_S &rule : kCountRules) {
            if (first == rule.first && (argc < rule.iMin || (rule.iMax != 0 && argc > rule.iMax))) {
                szExtraArgs[0] = '\0';
                return UPDATE_PARSE_UNKNOWN;
            }
        }
    }
    std::uint32_t supported = g_pstDevProfile != nullptr ? g_pstDevProfile->ulUpdateMask : 0;
    bool noHandOver = false;
    int result = UPDATE_PARSE_OK;
    for (int i = 1; i < argc; ++i) {
        std::string_view word = argv[i];
        const ARG_RULE_S *rule = nullptr;
        for (const ARG_RULE_S &r : kArgRules) {
            if (word == r.word) {
                rule = &r;
                break;
            }
        }
        if (rule == nullptr) {
            if (AppendExtraWord(szExtraArgs, word) != 0) {
                UPDATE_PrintUsage();
                return UPDATE_PARSE_REFUSED;
            }
            result = UPDATE_PARSE_UNKNOWN;
            continue;
        }
        const char *value = nullptr;
        if (TakesValue(rule->act)) {
            if (i + 1 >= argc) { // an option without its value
                UPDATE_PrintUsage();
                return UPDATE_PARSE_REFUSED;
            }
            value = argv[++i];
        }
        switch (rule->act) {
        case Act::Version:
            req->usUpdateType = 0;
            req->usInfoType = UPDATE_INFO_VERSION;
            noHandOver = true;
            break;
        case Act::Inner:
            req->usUpdateType = 0;
            req->usInfoType = UPDATE_INFO_INNER;
            noHandOver = true;
            break;
        case Act::Help:
            req->usUpdateType = 0;
            req->usInfoType = UPDATE_INFO_HELP;
            noHandOver = true;
            break;
        case Act::Debug:
            req->usDebugFlag = 1;
            break;
        case Act::Tftp:
            req->usTransType = UPDATE_TRANS_TFTP;
            (void)TEXT_Copy(req->szRemote, value);
            break;
        case Act::Ftp:
            req->usTransType = UPDATE_TRANS_FTP;
            (void)TEXT_Copy(req->szRemote, value);
            break;
        case Act::Local:
            req->usTransType = UPDATE_TRANS_LOCAL;
            req->usRebootFlag = 1;
            req->usPathFlag = 1;
            (void)TEXT_Copy(req->szPath, value);
            break;
        case Act::Cloud:
            req->usTransType = UPDATE_TRANS_CLOUD;
            (void)TEXT_Copy(req->szCloudUrl, value);
            break;
        case Act::Check:
            req->usCheckFlag = 1;
            break;
        case Act::Reboot:
            req->usRebootFlag = 1;
            break;
        case Act::Wait:
            req->usRebootFlag = 0;
            break;
        case Act::Force:
            req->usForceFlag = 1;
            break;
        case Act::Path:
            req->usPathFlag = 1;
            (void)TEXT_Copy(req->szPath, value);
            break;
        case Act::AddType:
            req->usUpdateType = static_cast<std::uint16_t>(req->usUpdateType | (rule->ulBits & supported));
            break;
        case Act::Loop:
            noHandOver = true;
            break;
        case Act::User:
            (void)TEXT_Copy(req->szUser, value);
            break;
        case Act::Password:
            (void)TEXT_Copy(req->szPassword, value);
            break;
        case Act::Fix:
            req->usFixFlag = 1;
            break;
        case Act::FixValue0:
            req->usFixValue = 0;
            break;
        case Act::FixValue1:
            req->usFixValue = 1;
            break;
        }
    }
    if (!noHandOver) {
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
