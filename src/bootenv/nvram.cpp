#define LOG_MODULE "update_nvram"
#include "bootenv/nvram.h"

#include "core/log.h"
#include "package/valid.h"
#include "package/version.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr char kSlaveBootCmd[] = "slave_bootcmd";
constexpr int kMaxCmds = 5;  // a slave boot command has 4 or 5 commands
constexpr int kMaxArgs = 32; // the boot loader's word limit of one command
constexpr int kAddrCount = 3;

// One slave memory map: the key byte heads a zeroed 20-byte field.
struct SLAVE_MEM_INFO_S {
    unsigned char aucKey[20];
    std::uint32_t aulAddr[kAddrCount];
};

// The line of the recorders with a slave chip, and the first release whose
// slave boot loader uses memory map 1.
constexpr char kSlaveLine[] = "31";
constexpr char kMap1Release[] = "19";

// Map 1 belongs to releases from 19 on, map 0 to the earlier ones. The two
// maps share no address, so one matching address identifies the map.
constexpr SLAVE_MEM_INFO_S kSlaveMemInfo[] = {
    {{1}, {0x91000000U, 0x92000000U, 0x93000000U}},
    {{0}, {0x61000000U, 0x62000000U, 0x63000000U}},
};

// Splits the value into commands in place with the boot loader's rules: a
// quote not after a backslash toggles quoting; a ';' splits unless quoted,
// escaped or first in its command; a final ';' adds no empty command. Returns
// the count, or kMaxCmds + 1 as soon as there are more commands than that;
// an empty value or one of NVRAM_VALUE_LEN characters or more gives 0.
int SplitCommands(char *pszValue, char *apszCmds[kMaxCmds])
{
    std::size_t len = strnlen(pszValue, NVRAM_VALUE_LEN);
    if (len == 0 || len >= NVRAM_VALUE_LEN) {
        return 0;
    }
    int count = 0;
    apszCmds[count++] = pszValue;
    char *pszStart = pszValue;
    char prev = '\0';
    bool bQuoted = false;
    for (char *p = pszValue; *p != '\0'; ++p) {
        if (*p == '\'' && prev != '\\') {
            bQuoted = !bQuoted;
        } else if (*p == ';' && !bQuoted && prev != '\\' && p != pszStart) {
            *p = '\0';
            if (p[1] == '\0') {
                break;
            }
            if (count == kMaxCmds) {
                return kMaxCmds + 1;
            }
            pszStart = p + 1;
            apszCmds[count++] = pszStart;
            // The separator is gone: the next command starts afresh.
            prev = '\0';
            continue;
        }
        prev = *p;
    }
    return count;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Splits one command into words at blanks and tabs, in place, as the boot
// loader does; at most kMaxArgs words.
int SplitWords(char *pszLine, char *apszArgv[kMaxArgs])
{
    int count = 0;
    while (count < kMaxArgs) {
        while (IsBlank(*pszLine)) {
            ++pszLine;
        }
        if (*pszLine == '\0') {
            return count;
        }
        apszArgv[count++] = pszLine;
        while (*pszLine != '\0' && !IsBlank(*pszLine)) {
            ++pszLine;
        }
        if (*pszLine == '\0') {
            return count;
        }
        *pszLine++ = '\0';
    }
    while (IsBlank(*pszLine)) {
        ++pszLine;
    }
    if (*pszLine != '\0') {
        LOGP("** Too many args (max. %d), parsed %d **\n", kMaxArgs, count);
    }
    return count;
}

const SLAVE_MEM_INFO_S *FindMemInfo(unsigned char ucMap)
{
    for (const SLAVE_MEM_INFO_S &row : kSlaveMemInfo) {
        if (row.aucKey[0] == ucMap) {
            return &row;
        }
    }
    return nullptr;
}

} // namespace

namespace
{

// A slave boot command is "sf probe" and two or three "sf read" commands,
// then the bootm that takes their addresses.
constexpr int kMinCmds = 4;
// The bootm's words: "bootm" and two or three addresses.
constexpr int kMinBootWords = 3;
constexpr int kMaxBootWords = kAddrCount + 1;
// The rebuild logs under the name of its entry point.
constexpr char kProcName[] = "update_nvram_ProcSlaveBootCmd";

// The decoded slave boot command: its commands (pointers into the split
// value), working copies of them, and the bootm's addresses.
struct SLAVE_BOOTCMD_S {
    char *apszCmds[kMaxCmds];
    char aszTmp[kMaxCmds][NVRAM_VALUE_LEN]; // zeroed, so a short command has an empty rest
    int iCmds;
    unsigned long aulAddr[kAddrCount];
};

void LogWorkingCopies(const SLAVE_BOOTCMD_S &stCmd, const char *pszStage)
{
    for (int i = 0; i < stCmd.iCmds; ++i) {
        LOGP("[%s]%s. pcTmpArgv[%d]=%s, argc %d\n", kProcName, pszStage, i, stCmd.aszTmp[i], stCmd.iCmds);
    }
}

// Splits pszValue in place into pstCmd: 0, or -1 after the message.
int DecodeBootCmd(char *pszValue, SLAVE_BOOTCMD_S *pstCmd)
{
    pstCmd->iCmds = SplitCommands(pszValue, pstCmd->apszCmds);
    const int argc = pstCmd->iCmds;
    if (argc != kMinCmds && argc != kMaxCmds) {
        LOGP("Failed to decode bootcmd");
        return -1;
    }
    for (int i = 0; i < argc; ++i) {
        LOGP("[%s]0. argv[%d]=%s, argc %d\n", kProcName, i, pstCmd->apszCmds[i], argc);
        (void)TEXT_Copy(pstCmd->aszTmp[i], pstCmd->apszCmds[i]);
    }
    const int iLast = argc - 1;
    char *apszWords[kMaxArgs] = {};
    const int words = SplitWords(pstCmd->aszTmp[iLast], apszWords);
    if (words != kMinBootWords && words != kMaxBootWords) {
        LOGP("Ooo, SlaveCmd Env (%s) parse err!!! ret %d\n", pstCmd->apszCmds[iLast], -1);
        return -1;
    }
    for (int w = 1; w < words; ++w) {
        pstCmd->aulAddr[w - 1] = std::strtoul(apszWords[w], nullptr, 16);
    }
    LOGP("OK, SlaveCmd Env (%s) argc %d OK\n", pstCmd->apszCmds[iLast], words);
    LogWorkingCopies(*pstCmd, "0.1");
    return 0;
}

// The rebuild keeps each sf read's flash offset and length (the rest of the
// old command, which starts with its own blank) and writes a new bootm.
// Non-zero when szNew (NVRAM_VALUE_LEN bytes) was cut.
int RebuildBootCmd(const SLAVE_BOOTCMD_S &stCmd, char *szNew)
{
    const unsigned long *aulCur = stCmd.aulAddr;
    int cut = TEXT_AppendN(szNew, NVRAM_VALUE_LEN, "%s;", stCmd.apszCmds[0]);
    for (int k = 1; k <= stCmd.iCmds - 2; ++k) {
        char szHead[32];
        (void)TEXT_Format(szHead, "sf read %#lx", aulCur[k - 1]);
        const char *pszOld = stCmd.aszTmp[k];
        std::size_t oldLen = std::strlen(pszOld);
        std::size_t headLen = std::strlen(szHead);
        const char *pszRest = headLen < oldLen ? pszOld + headLen : "";
        cut |= TEXT_AppendN(szNew, NVRAM_VALUE_LEN, "%s %s;", szHead, pszRest);
    }
    if (stCmd.iCmds == kMaxCmds) {
        cut |= TEXT_AppendN(szNew, NVRAM_VALUE_LEN, "bootm %#lx %#lx %#lx", aulCur[0], aulCur[1], aulCur[2]);
    } else {
        cut |= TEXT_AppendN(szNew, NVRAM_VALUE_LEN, "bootm %#lx %#lx", aulCur[0], aulCur[1]);
    }
    return cut;
}

} // namespace

int update_nvram_ProcSlaveBootCmd(char *pszValue, char *pszNewValue, int *pbChanged, unsigned char ucMap)
{
    *pbChanged = 0;
    SLAVE_BOOTCMD_S stCmd{};
    if (DecodeBootCmd(pszValue, &stCmd) != 0) {
        return -1;
    }
    const SLAVE_MEM_INFO_S *pstRow = FindMemInfo(ucMap);
    if (pstRow == nullptr) {
        LOGP("Failed to get img slave mem info");
        return -1;
    }
    unsigned long *aulCur = stCmd.aulAddr;
    if (aulCur[0] == pstRow->aulAddr[0] || aulCur[1] == pstRow->aulAddr[1] || aulCur[2] == pstRow->aulAddr[2]) {
        LOGP("[%s]SlaveCmd Env Is Correct (%#lx, %#lx, %#lx), nothing to fix up.\n", __func__, aulCur[0], aulCur[1],
             aulCur[2]);
        return 0;
    }
    for (int a = 0; a < kAddrCount; ++a) {
        aulCur[a] = pstRow->aulAddr[a];
    }
    *pbChanged = 1;
    LOGP("[%s]SlaveCmd Env Is InCorrect, Need to fix up to newValue(%#lx, %#lx, %#lx).\n", __func__, aulCur[0],
         aulCur[1], aulCur[2]);
    LogWorkingCopies(stCmd, "0.2");
    char szNew[NVRAM_VALUE_LEN] = {};
    if (RebuildBootCmd(stCmd, szNew) != 0) {
        // A cut boot command would leave the slave chip unbootable.
        *pbChanged = 0;
        LOGP("New %s does not fit %u bytes, not changed\n", kSlaveBootCmd, NVRAM_VALUE_LEN);
        return -1;
    }
    std::memcpy(pszNewValue, szNew, sizeof szNew);
    return 0;
}

namespace
{

// Gets slave_bootcmd into pstEnv and rebuilds it for the map into
// pszNew (NVRAM_VALUE_LEN bytes). 0, with *pbChanged 1 when rebuilt, or the
// get's or the rebuild's result after its message.
int ReadSlaveBootCmd(NVRAM_ENV_S *pstEnv, char *pszNew, int *pbChanged, unsigned char ucMap)
{
    *pbChanged = 0;
    (void)TEXT_Copy(pstEnv->szName, kSlaveBootCmd);
    int ret = update_nvram_GetEnv(pstEnv);
    if (ret != 0) {
        LOGP("faild to get etnv, name %s\n", pstEnv->szName);
        return ret;
    }
    // The device's field need not be terminated; one byte more makes it a text.
    char szValue[NVRAM_VALUE_LEN + 1] = {};
    std::memcpy(szValue, pstEnv->szValue, NVRAM_VALUE_LEN);
    LOGP("%s\n", szValue);

    ret = update_nvram_ProcSlaveBootCmd(szValue, pszNew, pbChanged, ucMap);
    if (ret != 0) {
        LOGP("[%s:%d]Proc SlaveBootCmd Env %s=>%s err, bChanged %d, ret %d\n", "update_nvram_FixupSlaveCmdEnv4Hi3536",
             __LINE__, kSlaveBootCmd, szValue, *pbChanged, ret);
    }
    return ret;
}

} // namespace

int update_nvram_FixupSlaveCmdEnv4Hi3536(unsigned char ucMap)
{
    NVRAM_ENV_S stEnv{};
    char szNew[NVRAM_VALUE_LEN] = {};
    int bChanged = 0;
    int ret = ReadSlaveBootCmd(&stEnv, szNew, &bChanged, ucMap);
    if (ret != 0 || bChanged == 0) {
        return ret;
    }
    std::memcpy(stEnv.szValue, szNew, NVRAM_VALUE_LEN);
    ret = update_nvram_SetEnv(&stEnv);
    if (ret != 0) {
        LOGP("[%s:%d]To Fixed up Env %s=>%s err, ret %d\n", __func__, __LINE__, kSlaveBootCmd, szNew, ret);
        return ret;
    }
    LOGP("[%s]Fixed up Env&Value::: %s => %s OK \n", __func__, kSlaveBootCmd, szNew);
    return 0;
}

int update_nvram_CheckSlaveCmdEnv(unsigned char ucMap)
{
    NVRAM_ENV_S stEnv{};
    char szNew[NVRAM_VALUE_LEN] = {};
    int bChanged = 0;
    int ret = ReadSlaveBootCmd(&stEnv, szNew, &bChanged, ucMap);
    if (ret != 0) {
        LOGP("%s cannot be fixed up for slave memory map %u, nothing erased\n", kSlaveBootCmd, unsigned{ucMap});
    }
    return ret;
}

int UPDATE_UpdateMainEnv(unsigned char ucMap)
{
    int ret = update_nvram_FixupSlaveCmdEnv4Hi3536(ucMap);
    if (ret != 0) {
        LOGP("\nFailed to update main env");
    } else {
        LOGP("\nsuccess to update env");
    }
    return ret;
}

bool UPDATE_SlaveUbootUpNeeded()
{
    return VER_CompareField2(g_szCurPubVersion, VER_LINE_POS, kSlaveLine) == 0 &&
           VER_CompareField2(g_szCurPubVersion, VER_RELEASE_POS, kMap1Release) < 0 &&
           VER_CompareField2(g_szImgPubVersion, VER_RELEASE_POS, kMap1Release) >= 0;
}

int UPDATE_CheckSlaveUbootUp()
{
    if (UPDATE_SlaveUbootUpNeeded()) {
        LOGP("\nneed to update slave uboot");
        return 1;
    }
    return 0;
}

bool UPDATE_SlaveUbootDownNeeded()
{
    return VER_CompareField2(g_szCurPubVersion, VER_LINE_POS, kSlaveLine) == 0 &&
           VER_CompareField2(g_szCurPubVersion, VER_RELEASE_POS, kMap1Release) >= 0 &&
           VER_CompareField2(g_szImgPubVersion, VER_RELEASE_POS, kMap1Release) < 0;
}

int UPDATE_CheckSlaveUbootDown()
{
    if (UPDATE_SlaveUbootDownNeeded()) {
        LOGP("\nneed to update slave uboot");
        return 1;
    }
    return 0;
}
