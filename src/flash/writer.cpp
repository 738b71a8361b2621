#define LOG_MODULE "update_comm"
#include "core/log.h"
#include "core/paths.h"

#include "flash/writer.h"

#include "core/boardinfo.h"
#include "core/runner.h"
#include "flash/profile.h"
#include "platform/platform.h"
#include "platform/text.h"

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace
{

constexpr int kAttempts = 10;

enum class Writer { Update, Debug };

bool SameDev(const char *pszDev, const IMAGE_BINDING_S &stBinding)
{
    return pszDev != nullptr && stBinding.pszDevName != nullptr && std::strcmp(pszDev, stBinding.pszDevName) == 0;
}

// The direct command path splits at blanks and tabs without quoting, so a
// blank inside a name would turn its parts into options of the flash tool.
bool SplitsIntoWords(const char *psz)
{
    return std::strpbrk(psz, " \t") != nullptr;
}

// Ten attempts one second apart; 0 on the first success, else -1.
int RunWithRetry(const char *pszCmd, bool bNor)
{
    for (int i = 0; i < kAttempts; ++i) {
        int iRet = UPDATE_ExecCmd(pszCmd);
        if (iRet == 0) {
            return 0;
        }
        if (bNor) {
            LOGP("NOR flash write failed[%d] error [%d]", i, iRet);
        } else {
            LOGP("NAND flash write failed[%d].", i);
        }
        if (i == kAttempts - 1) {
            break;
        }
        PLAT_Sleep(1);
    }
    if (bNor) {
        LOGP("NOR flash write final failed.");
    } else {
        LOGP("NAND flash write final failed.");
    }
    return -1;
}

// What one call of a writer runs: the commands composed in full before any
// of them starts, so that a command the direct path would refuse is known
// before the partition is erased.
struct WRITE_PLAN_S {
    bool bNor;              // one command, retried: the NOR write or NOR config erase
    bool bRuntimeFiles;     // NAND config on an other root: only the files under /var/runtime go
    bool bVolume;           // UBI volume on an other root: no raw blocks to count; "sync_mmap" set after the write
    bool bWritesImage;      // the command writes the image (not an erase only)
    const char *pszMarker;  // printed before the NAND write, or null
    PLAT_PATH_S stDev;      // the device as this build names it
    PLAT_PATH_S stTarget;   // the device whose size bounds the range (NOR: the chip for the update writer)
    UPDATE_CMD_BUF szErase; // NAND erase; empty on NOR
    UPDATE_CMD_BUF szWrite; // the (retried) write, or the NOR erase; empty for a NAND erase only
};

// The facts of one call that choose its command form.
enum PLAN_FACT_E : unsigned {
    FACT_NOR = 1U << 0,        // NOR flash (else NAND)
    FACT_UPDATE = 1U << 1,     // the update writer (else the debug writer)
    FACT_CONFIG = 1U << 2,     // the configuration partition
    FACT_OTHER_ROOT = 1U << 3, // the root is neither YAFFS2, JFFS2 nor SquashFS
    FACT_UBOOT = 1U << 4,      // the boot loader partition
    FACT_TVCONFIG = 1U << 5,   // the tvconfig partition
    FACT_PROGRAM = 1U << 6,    // program or web archive, written with nandwrite -o
};

enum class Form {
    NorEraseTool, // "TOOL flash_eraseall DEV"
    NorErase,     // "flash_eraseall DEV"
    NorCopy,      // "TOOL flashcp -g OFF -l LEN -o FLASHOFF FILE TARGET"
    RuntimeFiles, // no command: the files under /var/runtime go
    NandErase,    // "TOOL flash_eraseall DEV" only
    NandMboot,    // erase, then "nandwrite_mboot -g OFF -l LEN -m FILE"
    NandVolume,   // erase, then "ubiupdatevol /dev/ubi0_0 --skip OFF -s LEN FILE"
    NandProgram,  // erase, then "nandwrite -o DEV -g OFF -l LEN -m FILE"
    NandWrite,    // erase, then "nandwrite -p DEV -g OFF -l LEN -m FILE"
};

// The first row whose facts the call has all of chooses the form.
struct FORM_ROW_S {
    unsigned uFacts;
    Form eForm;
};

constexpr FORM_ROW_S kForms[] = {
    {FACT_NOR | FACT_CONFIG | FACT_UPDATE, Form::NorEraseTool},
    {FACT_NOR | FACT_CONFIG, Form::NorErase},
    {FACT_NOR, Form::NorCopy},
    {FACT_UPDATE | FACT_CONFIG | FACT_OTHER_ROOT, Form::RuntimeFiles},
    {FACT_CONFIG, Form::NandErase},
    {FACT_UPDATE | FACT_OTHER_ROOT | FACT_UBOOT, Form::NandMboot},
    {FACT_UPDATE | FACT_OTHER_ROOT | FACT_TVCONFIG, Form::NandVolume},
    {FACT_PROGRAM, Form::NandProgram},
    {0, Form::NandWrite},
};

unsigned PlanFacts(Writer eWriter, const char *pszDev, std::uint32_t ulFlashType)
{
    const DEVICE_PROFILE_S &stProfile = *g_pstDevProfile;
    const bool bYaffs2 = UPDATE_IsYaffs2() == 0;
    const bool bOtherRoot = !bYaffs2 && UPDATE_IsJffs2() != 0 && UPDATE_IsSquashfs() != 0;
    const bool bUpdate = eWriter == Writer::Update;
    const bool bProgramDev = SameDev(pszDev, stProfile.stProgram) || SameDev(pszDev, stProfile.stActivex);
    // The update writer writes program and web archive with -o on YAFFS2 only.
    const bool bProgram = bProgramDev && (!bUpdate || bYaffs2);
    return (ulFlashType == FLASH_TYPE_NOR ? FACT_NOR : 0U) | (bUpdate ? FACT_UPDATE : 0U) |
           (SameDev(pszDev, stProfile.stConfig) ? FACT_CONFIG : 0U) | (bOtherRoot ? FACT_OTHER_ROOT : 0U) |
           (SameDev(pszDev, stProfile.stUboot) ? FACT_UBOOT : 0U) |
           (SameDev(pszDev, stProfile.stTvconfig) ? FACT_TVCONFIG : 0U) | (bProgram ? FACT_PROGRAM : 0U);
}

Form ChooseForm(unsigned uFacts)
{
    for (const FORM_ROW_S &row : kForms) {
        if ((uFacts & row.uFacts) == row.uFacts) {
            return row.eForm;
        }
    }
    return Form::NandWrite;
}

// The byte range of one call.
struct PLAN_RANGE_S {
    const char *pszFile;
    unsigned long ulFileOff;
    unsigned long ulLen;
    unsigned long ulFlashOff;
};

// Formats the commands of the form into the plan: 0, or non-zero when one
// does not fit its buffer.
int FormatForm(Form eForm, bool bUpdate, const PLAT_PATH_S &stTool, const PLAN_RANGE_S &r, WRITE_PLAN_S &p)
{
    const char *dev = p.stDev.sz;
    p.bNor = eForm == Form::NorEraseTool || eForm == Form::NorErase || eForm == Form::NorCopy;
    p.bRuntimeFiles = eForm == Form::RuntimeFiles;
    p.bWritesImage = eForm == Form::NorCopy || eForm >= Form::NandMboot;
    int rc = p.bNor || p.bRuntimeFiles ? 0 : TEXT_Format(p.szErase, "%s flash_eraseall %s", stTool.sz, dev);
    switch (eForm) {
    case Form::NorEraseTool:
        return TEXT_Format(p.szWrite, "%s flash_eraseall %s", stTool.sz, dev);
    case Form::NorErase:
        return TEXT_Format(p.szWrite, "flash_eraseall %s", dev);
    case Form::NorCopy:
        // The update writer addresses the whole chip: the flash offset counts
        // from its start.
        if (bUpdate) {
            p.stTarget = PLAT_Path("/dev/mtd0");
        }
        return TEXT_Format(p.szWrite, "%s flashcp -g %lu -l %lu -o %lu %s %s", stTool.sz, r.ulFileOff, r.ulLen,
                           r.ulFlashOff, r.pszFile, p.stTarget.sz);
    case Form::RuntimeFiles:
    case Form::NandErase:
        return rc;
    case Form::NandMboot:
        p.pszMarker = "MTD_BOOTLOAD";
        return rc | TEXT_Format(p.szWrite, "%s -g %lu -l %lu -m %s", PLAT_Path("/usr/sbin/nandwrite_mboot").sz,
                                r.ulFileOff, r.ulLen, r.pszFile);
    case Form::NandVolume:
        p.pszMarker = "MTD_BOOTLOAD";
        p.bVolume = true;
        return rc | TEXT_Format(p.szWrite, "%s %s --skip %lu -s %lu %s", PLAT_Path("/usr/sbin/ubiupdatevol").sz,
                                PLAT_Path("/dev/ubi0_0").sz, r.ulFileOff, r.ulLen, r.pszFile);
    case Form::NandProgram:
        p.pszMarker = bUpdate ? "MTD_PROGRAM" : nullptr;
        return rc | TEXT_Format(p.szWrite, "%s -o %s -g %lu -l %lu -m %s", PLAT_Path("/usr/sbin/nandwrite").sz, dev,
                                r.ulFileOff, r.ulLen, r.pszFile);
    case Form::NandWrite:
        break;
    }
    return rc | TEXT_Format(p.szWrite, "%s -p %s -g %lu -l %lu -m %s", PLAT_Path("/usr/sbin/nandwrite").sz, dev,
                            r.ulFileOff, r.ulLen, r.pszFile);
}

// Composes the commands of one call. 0, or -1 when one does not fit its buffer.
int ComposePlan(Writer eWriter, const char *pszDev, const char *pszFile, std::uint32_t ulFlashType,
                std::uint32_t ulFileOffset, std::uint32_t ulLength, std::uint32_t ulFlashOffset, WRITE_PLAN_S *pstPlan)
{
    const bool bUpdate = eWriter == Writer::Update;
    WRITE_PLAN_S &p = *pstPlan;
    p.stDev = PLAT_Path(pszDev);
    p.stTarget = p.stDev;
    const PLAT_PATH_S stTool = PLAT_Path(bUpdate ? UPDATE_TOOL_PATH : "/bin/busybox");
    const PLAN_RANGE_S stRange = {pszFile, static_cast<unsigned long>(ulFileOffset),
                                  static_cast<unsigned long>(ulLength), static_cast<unsigned long>(ulFlashOffset)};
    return FormatForm(ChooseForm(PlanFacts(eWriter, pszDev, ulFlashType)), bUpdate, stTool, stRange, p) != 0 ? -1 : 0;
}

// An MTD device opened for the checks before the erase, with its geometry.
struct MTD_DEV_S {
    PLAT_FD fd;
    MTD_INFO_S stInfo;
};

// Opens an MTD device and asks for its geometry; false when it cannot.
bool OpenDevice(const char *pszHostDev, MTD_DEV_S *pstDev)
{
    pstDev->fd.reset(PLAT_Open(pszHostDev, O_RDONLY));
    pstDev->stInfo = MTD_INFO_S{};
    return pstDev->fd.valid() && PLAT_Ioctl(pstDev->fd.get(), PLAT_MEMGETINFO, &pstDev->stInfo) == 0;
}

// The image must find good erase blocks where the tool puts it. nandwrite
// and nandwrite_mboot start at the beginning of the partition (the flash
// offset has no effect on NAND) and skip bad blocks, so the partition needs
// as many good blocks as the image covers; flashcp writes the range in place,
// so every block it covers must be good. A UBI volume has no raw blocks of
// its own to count.
int CheckGoodBlocks(const WRITE_PLAN_S &stPlan, const MTD_DEV_S &stTarget, std::uint32_t ulLength,
                    std::uint32_t ulFlashOffset)
{
    const std::uint32_t ulEraseSize = stTarget.stInfo.erasesize;
    if (stPlan.bVolume || ulLength == 0) {
        return 0;
    }
    if (ulEraseSize == 0) {
        LOGP("%s reports no erase-block size, nothing erased", stPlan.stTarget.sz);
        return -1;
    }
    const std::uint64_t ullStart = stPlan.bNor ? ulFlashOffset : 0;
    const std::uint64_t ullEnd = stPlan.bNor ? ullStart + ulLength : stTarget.stInfo.size;
    const auto ulNeed = static_cast<std::uint32_t>(
        (ullStart % ulEraseSize + static_cast<std::uint64_t>(ulLength) + ulEraseSize - 1) / ulEraseSize);
    std::uint32_t ulGood = 0;
    if (PLAT_CountGoodBlocks(stTarget.fd.get(), ulEraseSize, ullStart, ullEnd, ulNeed, &ulGood) != 0) {
        LOGP("cannot read the bad blocks of %s (%s), nothing erased", stPlan.stTarget.sz, std::strerror(errno));
        return -1;
    }
    if (ulGood < ulNeed) {
        if (stPlan.bNor) {
            LOGP("image of %lu bytes at flash offset %lu covers bad blocks of %s (%lu of %lu), nothing erased",
                 static_cast<unsigned long>(ulLength), static_cast<unsigned long>(ulFlashOffset), stPlan.stTarget.sz,
                 static_cast<unsigned long>(ulNeed - ulGood), static_cast<unsigned long>(ulNeed));
        } else {
            LOGP("image of %lu bytes needs %lu good blocks, %s has %lu, nothing erased",
                 static_cast<unsigned long>(ulLength), static_cast<unsigned long>(ulNeed), stPlan.stTarget.sz,
                 static_cast<unsigned long>(ulGood));
        }
        return -1;
    }
    return 0;
}

// The image range must lie inside the device it goes to: on NAND from the
// start of the partition, on NOR at the flash offset (of the whole chip for
// the update writer), and no longer than the named partition; and it must
// find the good blocks it needs there.
int CheckRange(const WRITE_PLAN_S &stPlan, std::uint32_t ulLength, std::uint32_t ulFlashOffset)
{
    MTD_DEV_S stDev;
    if (!OpenDevice(stPlan.stDev.sz, &stDev)) {
        LOGP("cannot read the size of %s (%s), nothing written", stPlan.stDev.sz, std::strerror(errno));
        return -1;
    }
    const auto llDevSize = static_cast<long long>(stDev.stInfo.size);
    if (ulLength > llDevSize) {
        LOGP("image of %lu bytes does not fit %s (%lld bytes), nothing written", static_cast<unsigned long>(ulLength),
             stPlan.stDev.sz, llDevSize);
        return -1;
    }
    if (!stPlan.bNor) {
        return CheckGoodBlocks(stPlan, stDev, ulLength, ulFlashOffset);
    }
    // Flash offsets are signed 32-bit values in the package.
    MTD_DEV_S stOther;
    const bool bSame = std::strcmp(stPlan.stTarget.sz, stPlan.stDev.sz) == 0;
    const MTD_DEV_S &stTarget = bSame ? stDev : stOther;
    const long long llTargetSize =
        bSame || OpenDevice(stPlan.stTarget.sz, &stOther) ? static_cast<long long>(stTarget.stInfo.size) : -1;
    const long long llEnd = static_cast<long long>(ulFlashOffset) + ulLength;
    if (llTargetSize < 0 || ulFlashOffset > static_cast<std::uint32_t>(INT32_MAX) || llEnd > llTargetSize) {
        LOGP("image of %lu bytes at flash offset %lu does not fit %s (%lld bytes), nothing written",
             static_cast<unsigned long>(ulLength), static_cast<unsigned long>(ulFlashOffset), stPlan.stTarget.sz,
             llTargetSize);
        return -1;
    }
    return CheckGoodBlocks(stPlan, stTarget, ulLength, ulFlashOffset);
}

// Everything a call needs before it may erase: whole commands the direct
// path accepts, and a range that fits.
int CheckPlan(int iComposed, const WRITE_PLAN_S &stPlan, std::uint32_t ulLength, std::uint32_t ulFlashOffset)
{
    if (stPlan.bRuntimeFiles) {
        return 0;
    }
    for (const char *pszCmd : {stPlan.szErase, stPlan.szWrite}) {
        if (iComposed != 0 || (pszCmd[0] != '\0' && UPDATE_CheckCmdLine(pszCmd) != 0)) {
            LOGP("flash command for %s cannot be run, nothing written", stPlan.stDev.sz);
            return -1;
        }
    }
    return stPlan.bWritesImage ? CheckRange(stPlan, ulLength, ulFlashOffset) : 0;
}

// Runs a checked plan: 0, or the failing command's status (-1 when the
// retried write gave up).
int RunPlan(const WRITE_PLAN_S &stPlan)
{
    if (stPlan.bNor) {
        LOGP("%s", stPlan.szWrite);
        if (RunWithRetry(stPlan.szWrite, true) != 0) {
            return -1;
        }
        LOGP("Write flash over.");
        return 0;
    }

    if (stPlan.bRuntimeFiles) {
        // The configuration lives in files under the mounted directory.
        UPDATE_CMD_BUF szRm;
        if (!UPDATE_FormatCmd(szRm, "rm -rf %s/*", PLAT_Path("/var/runtime").sz)) {
            return -1;
        }
        (void)UPDATE_ShellCmd(szRm);
        LOGP("rm -rf /var/runtime/*.");
        return 0;
    }

    LOGP("%s", stPlan.szErase);
    int iRet = UPDATE_ExecCmd(stPlan.szErase);
    if (iRet != 0) {
        LOGT("Erase flash failed, err=%d", iRet);
        LOGP("Erase flash failed.");
        return iRet;
    }
    if (stPlan.szWrite[0] == '\0') {
        LOGP("Write flash over.");
        return 0;
    }
    if (stPlan.pszMarker != nullptr) {
        PRINT("%s", stPlan.pszMarker);
    }
    LOGP("%s", stPlan.szWrite);
    if (RunWithRetry(stPlan.szWrite, false) != 0) {
        return -1;
    }
    if (stPlan.bVolume) {
        NVRAM_ENV_S stEnv{};
        (void)TEXT_Copy(stEnv.szName, "sync_mmap");
        (void)SetEnvToFlash(&stEnv);
    }
    LOGP("Write flash over.");
    return 0;
}

// Chooses the commands of one call and checks them: 0 when the plan may
// run, else -1 after the message. A writer announces the device first; the
// check before a step's first erase does not.
int PreparePlan(Writer eWriter, const char *pszDev, const char *pszFile, std::uint32_t ulFlashType,
                std::uint32_t ulFileOffset, std::uint32_t ulLength, std::uint32_t ulFlashOffset, bool bAnnounce,
                WRITE_PLAN_S *pstPlan)
{
    if (pszDev == nullptr || pszFile == nullptr) {
        LOGP("Invalid write flash argument");
        return -1;
    }
    int iComposed = ComposePlan(eWriter, pszDev, pszFile, ulFlashType, ulFileOffset, ulLength, ulFlashOffset, pstPlan);
    if (bAnnounce) {
        LOGP("Begin write flash, mtd:%s", pstPlan->stDev.sz);
    }
    if (SplitsIntoWords(pstPlan->stDev.sz) || SplitsIntoWords(pszFile)) {
        LOGP("Invalid file name %s", pszFile);
        return -1;
    }
    return CheckPlan(iComposed, *pstPlan, ulLength, ulFlashOffset);
}

int WriteFlash(Writer eWriter, const char *pszDev, const char *pszFile, std::uint32_t ulFlashType,
               std::uint32_t ulFileOffset, std::uint32_t ulLength, std::uint32_t ulFlashOffset)
{
    WRITE_PLAN_S stPlan{};
    if (PreparePlan(eWriter, pszDev, pszFile, ulFlashType, ulFileOffset, ulLength, ulFlashOffset, true, &stPlan) != 0) {
        return -1;
    }
    // The flash applets run as /tmp/busybox only when this run made that
    // file: one placed there by anyone else never erases or writes.
    const PLAT_PATH_S stTool = PLAT_Path(UPDATE_TOOL_PATH);
    const std::string_view svErase(stPlan.szErase);
    const std::string_view svWrite(stPlan.szWrite);
    if ((svErase.starts_with(stTool.sz) || svWrite.starts_with(stTool.sz)) && !PLAT_IsOwnFile(stTool.sz)) {
        LOGP("flash tool %s is not this run's own copy, nothing erased\n", stTool.sz);
        return -1;
    }
    return RunPlan(stPlan);
}

} // namespace

int UPDATE_WriteFlash(const char *pszDev, const char *pszFile, std::uint32_t ulFlashType, std::uint32_t ulFileOffset,
                      std::uint32_t ulLength, std::uint32_t ulFlashOffset)
{
    return WriteFlash(Writer::Update, pszDev, pszFile, ulFlashType, ulFileOffset, ulLength, ulFlashOffset);
}

int UPDATE_DebugWriteFlash(const char *pszDev, const char *pszFile, std::uint32_t ulFlashType,
                           std::uint32_t ulFileOffset, std::uint32_t ulLength, std::uint32_t ulFlashOffset)
{
    return WriteFlash(Writer::Debug, pszDev, pszFile, ulFlashType, ulFileOffset, ulLength, ulFlashOffset);
}

int UPDATE_CheckWriteFlash(const char *pszDev, const char *pszFile, std::uint32_t ulFlashType,
                           std::uint32_t ulFileOffset, std::uint32_t ulLength, std::uint32_t ulFlashOffset)
{
    WRITE_PLAN_S stPlan{};
    return PreparePlan(Writer::Update, pszDev, pszFile, ulFlashType, ulFileOffset, ulLength, ulFlashOffset, false,
                       &stPlan);
}
