// The partition sequence: the request's mask split into steps; each step
// either hands over to the package's own update tool or writes its parts here
// in the fixed order, publishing a percentage after each place.
#define LOG_MODULE "update"
#include "update/update.h"

#include "bootenv/nvram.h"
#include "core/boardinfo.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/runner.h"
#include "custom/custom.h"
#include "custom/language.h"
#include "fetch/http.h"
#include "fetch/loadfile.h"
#include "fetch/progress.h"
#include "flash/housekeeping.h"
#include "flash/profile.h"
#include "flash/writer.h"
#include "package/extract.h"
#include "package/version.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "update/handover.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{

// The types that touch the JFFS2 file systems.
constexpr std::uint32_t kOwnWritingTypes = UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM | UPDATE_TYPE_UBOOT |
                                           UPDATE_TYPE_CONFIG | UPDATE_TYPE_BOOTLOGO | UPDATE_TYPE_ACTIVEX;

struct PART_ROW_S {
    std::uint32_t ulBit;
    const char *pszStart; // start message
    IMAGE_BINDING_S DEVICE_PROFILE_S::*pBinding;
    const char *pszFailed;
    bool bGoesOn;         // a failed write does not stop the sequence, but the run ends failed
    std::uint32_t ulRate; // 0: nothing published after this place
    bool bEraseOnly;      // remounted read-only first, then reset: erased whatever its slot holds, never written
};

constexpr PART_ROW_S kParts[] = {
    // clang-format off
    {UPDATE_TYPE_UIMAGE,   "update uImage......",                 &DEVICE_PROFILE_S::stKernel,   "update uImage failed.",   false, 60, false},
    {UPDATE_TYPE_PROGRAM,  "update program......",                &DEVICE_PROFILE_S::stProgram,  "update program failed.",  false, 65, false},
    {UPDATE_TYPE_TVCONFIG, "update tvconfig......",               &DEVICE_PROFILE_S::stTvconfig, "update tvconfig failed.", false, 70, false},
    {UPDATE_TYPE_ACTIVEX,  "update web oem activex & logo......", &DEVICE_PROFILE_S::stActivex,  "update activex failed.",  true,  80, false},
    {UPDATE_TYPE_UBOOT,    "loading u-boot.bin....",              &DEVICE_PROFILE_S::stUboot,    "update uboot failed.",    false, 85, false},
    {UPDATE_TYPE_CONFIG,   "loading config....",                  &DEVICE_PROFILE_S::stConfig,   "update config failed.",   true,  0,  true},
    // clang-format on
};

const PACKAGE_FILE_S *Slot(const UPDATE_STEP_S *pstStep, std::uint32_t ulSlot)
{
    return UPDATE_GetSlot(pstStep->pstFileStruct, pstStep->ulFileCount, ulSlot);
}

const PACKAGE_FILE_S *ToolSlot(const UPDATE_STEP_S *pstStep)
{
    return Slot(pstStep, g_pstDevProfile->stActivex.ulImageIndex + UPDATE_TOOL_SLOT_OFFSET);
}

// One step of the sequence: its mask and label.
struct STEP_PLAN_S {
    std::uint32_t ulType;
    const char *pszName;
};
// The combined step and one per part of its own.
constexpr std::size_t kMaxSteps = 1 + g_astUpdateTypes.size();

// The steps of a mask, in their order: the combined step when the mask holds
// every part of 0xa3 that the profile supports, then one step per further
// part of its own. Returns their number.
std::size_t PlanSteps(std::uint32_t ulMask, STEP_PLAN_S (&astSteps)[kMaxSteps])
{
    std::size_t n = 0;
    if (((g_pstDevProfile->ulUpdateMask ^ ulMask) & UPDATE_TYPE_ALL) == 0) {
        astSteps[n++] = {UPDATE_TYPE_ALL, UPDATE_ALL_LABEL};
        ulMask &= ~static_cast<std::uint32_t>(UPDATE_TYPE_ALL);
    }
    for (const UPDATE_TYPE_INFO_S &t : g_astUpdateTypes) {
        if (t.bOwnStep && (ulMask & t.ulBit) != 0) {
            astSteps[n++] = {t.ulBit, t.pszStepLabel};
        }
    }
    return n;
}

// The request's mask without the hand-over bit.
std::uint32_t RequestParts(const UPDATE_REQUEST_S *req)
{
    return req->usUpdateType & ~static_cast<std::uint32_t>(UPDATE_TYPE_UPDATE);
}

std::size_t CountSteps(std::uint32_t ulMask)
{
    STEP_PLAN_S astSteps[kMaxSteps];
    return PlanSteps(ulMask, astSteps);
}

// Whether a step checks the package CRC before anything else: always but in
// a forced run, and there too for a cloud package that no single download
// brought whole.
bool StepChecksCrc(const UPDATE_STEP_S *pstStep)
{
    return pstStep->pstRequest->usForceFlag != 1 || UPDATE_HttpMustCheckCrc();
}

int CheckPackageCrc(const UPDATE_STEP_S *pstStep)
{
    if (UPDATE_CheckCrc(pstStep->ulCrc, pstStep->pszBinFile) != 0) {
        LOGP("update check crc failed.");
        UPDATE_RemoveTmpAndRate();
        return UPDATE_CRC_MISMATCH;
    }
    return 0;
}

// The configuration file system must be read-only before its partition is
// rewritten under it.
void RemountConfig()
{
    const char *pszType = nullptr;
    if (UPDATE_IsYaffs2() == 0) {
        pszType = "yaffs2";
    } else if (UPDATE_IsJffs2() == 0 || UPDATE_IsSquashfs() == 0) {
        pszType = "jffs2";
    }
    if (pszType == nullptr) {
        LOGP("remount nothing");
        return;
    }
    UPDATE_CMD_BUF szCmd;
    if (UPDATE_FormatCmd(szCmd, "mount -o remount,ro -t %s %s %s", pszType, PLAT_Path("/dev/mtdblock3").sz,
                         PLAT_Path("/var/runtime").sz)) {
        (void)UPDATE_ShellCmd(szCmd);
    }
}

// Makes /tmp/busybox runnable: the partition writer runs the flash applets
// through it. Only a copy this run made serves: a file that anyone else put
// at that name (or a link there, such as one to /tmp/update) is replaced by
// a copy of this very tool.
int EnsureBusybox()
{
    const PLAT_PATH_S busybox = PLAT_Path(UPDATE_TOOL_PATH);
    if (PLAT_IsOwnFile(busybox.sz)) {
        return 0;
    }
    char szSelf[64] = {};
    if (PLAT_ReadSelfExe(szSelf, sizeof szSelf) < 0) {
        LOGP("read update link failed, error: %s\n", std::strerror(errno));
        return -1;
    }
    // Whole or not at all: a partial copy (a full /tmp) left executable would
    // serve this and later runs as their flash tool.
    int rc = PLAT_CopyFileWhole(szSelf, busybox.sz, PLAT_TOOL_MODE);
    if (rc != 0) {
        LOGP("exec cmd cp  -f %s %s failed\n", szSelf, busybox.sz);
    }
    return rc;
}

// Everything this step writes is checked before the first erase of the
// step: a bad entry must not cost the partitions written before it.
int CheckStepImages(const UPDATE_STEP_S *pstStep)
{
    const DEVICE_PROFILE_S *prof = g_pstDevProfile;
    const std::uint32_t ulActivex = prof->stActivex.ulImageIndex;
    const PACKAGE_FILE_S *pstCustom = Slot(pstStep, ulActivex + UPDATE_CUSTOM_SLOT_OFFSET);
    const PACKAGE_FILE_S *pstLogo = Slot(pstStep, prof->stLogoNon.ulImageIndex);
    if (pstCustom->FileLength != 0 && (pstStep->ulType & UPDATE_TYPE_UBOOT) == 0) {
        // The boot logo (when there is one) and the archive are cut out and
        // handed to the board's tools; the archive's extraction ends early at
        // the end of the package.
        if ((pstLogo->FileLength != 0 && UPDATE_CheckEntryRange(pstLogo, pstStep->pszBinFile) != 0) ||
            UPDATE_CheckEntryStart(pstCustom, pstStep->pszBinFile) != 0) {
            LOGP("package customisation cannot be applied, nothing erased\n");
            return -1;
        }
    }
    for (const PART_ROW_S &row : kParts) {
        const IMAGE_BINDING_S &binding = prof->*row.pBinding;
        if ((pstStep->ulType & row.ulBit) == 0 || binding.pszDevName == nullptr) {
            continue;
        }
        const PACKAGE_FILE_S *pstEntry = Slot(pstStep, binding.ulImageIndex);
        // The configuration is only reset, never written: its erase must run.
        int rc = row.bEraseOnly
                     ? UPDATE_CheckWriteFlash(binding.pszDevName, pstStep->pszBinFile, prof->ulFlashType,
                                              pstEntry->FileOffset, pstEntry->FileLength, pstEntry->FlashOffset)
                     : UPDATE_CheckImage(pstStep, binding.pszDevName, pstEntry);
        if (rc != 0) {
            return -1;
        }
    }
    // The slave boot loader joins the step after the main parts when the
    // versions ask for it.
    const std::uint32_t ulSlaveUp = UPDATE_SlaveUbootUpNeeded() ? std::uint32_t{UPDATE_TYPE_SLAVE_UBOOT} : 0U;
    return UPDATE_CheckSlave(pstStep, pstStep->ulType | ulSlaveUp);
}

// The type a step of ulType runs with: "all" as far as the board has it, and
// the hand-over bit of the request.
std::uint32_t StepType(const UPDATE_STEP_S *pstStep, std::uint32_t ulType)
{
    if (ulType == UPDATE_TYPE_ALL) {
        ulType = g_pstDevProfile->ulUpdateMask & UPDATE_TYPE_ALL;
    }
    if ((pstStep->pstRequest->usUpdateType & UPDATE_TYPE_UPDATE) != 0) {
        ulType |= UPDATE_TYPE_UPDATE;
    }
    return ulType;
}

// True when the step hands its work over to the package's own tool.
bool HandsOver(const UPDATE_STEP_S *pstStep)
{
    return (pstStep->ulType & UPDATE_TYPE_UPDATE) != 0 && ToolSlot(pstStep)->FileLength != 0;
}

int HandOver(UPDATE_STEP_S *pstStep, UPDATE_LINK_S *pstLink, const PACKAGE_FILE_S *pstTool)
{
    pstStep->ulType &= ~static_cast<std::uint32_t>(UPDATE_TYPE_UPDATE);
    UPDATE_HANDOVER_S stHandOver{};
    stHandOver.eFrom = UPDATE_HANDOVER_STEP;
    stHandOver.pstRequest = pstStep->pstRequest;
    stHandOver.pszBinFile = pstStep->pszBinFile;
    stHandOver.pstTool = pstTool;
    stHandOver.ulCrc = pstStep->ulCrc;
    // A step that checked the package already does not check it again.
    stHandOver.bCheckCrc = !StepChecksCrc(pstStep);
    stHandOver.ulStepType = pstStep->ulType;
    stHandOver.bSeveralSteps = CountSteps(RequestParts(pstStep->pstRequest)) > 1;
    stHandOver.pszStepName = pstStep->pszName;
    stHandOver.pstLink = pstLink;
    return UPDATE_HandOver(&stHandOver);
}

} // namespace

int UPDATE_CheckImage(const UPDATE_STEP_S *pstStep, const char *pszDev, const PACKAGE_FILE_S *pstEntry)
{
    // No device, or an empty slot: the writing loop reports or skips it, as
    // it does without this check.
    if (pszDev == nullptr || pstEntry->FileLength == 0) {
        return 0;
    }
    if (UPDATE_CheckEntryRange(pstEntry, pstStep->pszBinFile) != 0 ||
        UPDATE_CheckWriteFlash(pszDev, pstStep->pszBinFile, g_pstDevProfile->ulFlashType, pstEntry->FileOffset,
                               pstEntry->FileLength, pstEntry->FlashOffset) != 0) {
        LOGP("package image for %s cannot be written, nothing erased\n", pszDev);
        return -1;
    }
    return 0;
}

int UPDATE_CheckRun(const UPDATE_STEP_S *pstRun)
{
    const UPDATE_REQUEST_S *req = pstRun->pstRequest;
    // The environment is rewritten here for the boot loader, whichever
    // process writes it.
    if ((req->usUpdateType & UPDATE_TYPE_UBOOT) != 0) {
        const IMAGE_BINDING_S &stUboot = g_pstDevProfile->stUboot;
        if (UPDATE_CheckImage(pstRun, stUboot.pszDevName, Slot(pstRun, stUboot.ulImageIndex)) != 0) {
            return -1;
        }
    }
    // Its repair after the validity check fails a run with -1.
    if (UPDATE_SlaveUbootDownNeeded() && update_nvram_CheckSlaveCmdEnv(0) != 0) {
        return -1;
    }
    if (req->usCheckFlag == 1) {
        return 0; // writes no image
    }
    // Every step that writes its parts here, as it will check them itself.
    bool bWritesHere = false;
    UPDATE_STEP_S stStep = *pstRun;
    STEP_PLAN_S astSteps[kMaxSteps];
    const std::size_t nSteps = PlanSteps(RequestParts(req), astSteps);
    for (std::size_t i = 0; i < nSteps; ++i) {
        stStep.ulType = StepType(pstRun, astSteps[i].ulType);
        stStep.pszName = astSteps[i].pszName;
        if (HandsOver(&stStep)) {
            continue; // the package's tool checks what it writes
        }
        bWritesHere = true;
        int rc = CheckStepImages(&stStep);
        if (rc != 0) {
            return rc;
        }
    }
    // Such a step rewrites the slave boot command after its main parts.
    if (bWritesHere && UPDATE_SlaveUbootUpNeeded()) {
        return update_nvram_CheckSlaveCmdEnv(1);
    }
    return 0;
}

void UPDATE_LogSlotEntry(const PACKAGE_FILE_S *pstEntry, bool bPrint)
{
    char szName[sizeof pstEntry->FileName + 1] = {};
    std::memcpy(szName, pstEntry->FileName, sizeof pstEntry->FileName);
    if (bPrint) {
        LOGP("read FileName:%s, FileLength:%d, FileOffset: %d, FlashOffset:%d\n", szName,
             static_cast<int>(pstEntry->FileLength), static_cast<int>(pstEntry->FileOffset),
             static_cast<int>(pstEntry->FlashOffset));
    } else {
        LOGT("read FileName:%s, FileLength:%d, FileOffset: %d, FlashOffset:%d\n", szName,
             static_cast<int>(pstEntry->FileLength), static_cast<int>(pstEntry->FileOffset),
             static_cast<int>(pstEntry->FlashOffset));
    }
}

int UPDATE_WriteSlot(const UPDATE_STEP_S *pstStep, const char *pszDev, const PACKAGE_FILE_S *pstEntry, bool bEraseOnly)
{
    if (pszDev == nullptr) {
        LOGP("no flash device for this image on this board\n");
        return -1;
    }
    // An empty slot would only erase the partition: leave it as it is. The
    // configuration is reset, never written, whatever its slot holds.
    if (pstEntry->FileLength == 0 && !bEraseOnly) {
        LOGP("no image for %s in the package, partition left as it is\n", pszDev);
        return 0;
    }
    return UPDATE_WriteFlash(pszDev, pstStep->pszBinFile, g_pstDevProfile->ulFlashType, pstEntry->FileOffset,
                             pstEntry->FileLength, pstEntry->FlashOffset);
}

int UPDATE_LinkBinFile(UPDATE_LINK_S *pstLink)
{
    if (link(pstLink->szBinFile, pstLink->szLinkFile) != 0) {
        LOGP("failed to create hard link %s for %s, error %s\n", pstLink->szLinkFile, pstLink->szBinFile,
             std::strerror(errno));
        return -1;
    }
    LOGT("create hard link %s success\n", pstLink->szLinkFile);
    return 0;
}

namespace
{

// What the step does before its own writing: the images checked, the
// language loaded, the flash tool, the customisation, the collector stopped.
int PrepareOwnWriting(UPDATE_STEP_S *pstStep)
{
    const DEVICE_PROFILE_S *prof = g_pstDevProfile;
    int rc = CheckStepImages(pstStep);
    if (rc != 0) {
        return rc;
    }
    UPDATE_LoadLanguage();
    rc = EnsureBusybox();
    if (rc != 0) {
        return rc;
    }
    rc = UPDATE_RunCustomStep(pstStep->pszBinFile, Slot(pstStep, prof->stLogoNon.ulImageIndex),
                              Slot(pstStep, prof->stActivex.ulImageIndex + UPDATE_CUSTOM_SLOT_OFFSET), pstStep->ulType);
    if (rc != 0) {
        return rc;
    }
    if ((pstStep->ulType & kOwnWritingTypes) != 0) {
        UPDATE_KillJffs2Gc();
    }
    return 0;
}

// One row of the part sequence when the step selects it, then the row's
// percentage: 0, or the failure that stops the sequence.
int WritePart(UPDATE_STEP_S *pstStep, const PART_ROW_S &row)
{
    if ((pstStep->ulType & row.ulBit) != 0) {
        const IMAGE_BINDING_S &binding = g_pstDevProfile->*row.pBinding;
        if (row.bEraseOnly) {
            LOGP("remount config mtd as read-only");
            // Without a device nothing is reset under a read-only mount.
            if (binding.pszDevName != nullptr) {
                RemountConfig();
            }
        }
        LOGP("%s", row.pszStart);
        const PACKAGE_FILE_S *pstEntry = Slot(pstStep, binding.ulImageIndex);
        UPDATE_LogSlotEntry(pstEntry, true);
        const int rc = UPDATE_WriteSlot(pstStep, binding.pszDevName, pstEntry, row.bEraseOnly);
        if (rc != 0) {
            LOGT("%s", row.pszFailed);
            if (!row.bGoesOn) {
                return rc;
            }
            // The sequence goes on; the run still ends with this failure.
            if (pstStep->iPassedOverRc == 0) {
                pstStep->iPassedOverRc = rc;
            }
        }
    }
    if (row.ulRate != 0) {
        UPDATE_SetRate(row.ulRate);
    }
    return 0;
}

} // namespace

int UPDATE_WriteParts(UPDATE_STEP_S *pstStep, UPDATE_LINK_S *pstLink)
{
    pstLink->bLinked = 0;
    int rc = 0;
    if (StepChecksCrc(pstStep)) {
        rc = CheckPackageCrc(pstStep);
        if (rc != 0) {
            return rc;
        }
    }
    LOGT("rm oem ");
    // "rm -rf /tmp/oem", served by code.
    const PLAT_PATH_S oem = PLAT_Path("/tmp/oem");
    rc = PLAT_RemoveTree(oem.sz);
    if (rc != 0) {
        LOGT("rm oem : rm -rf %s failed.", oem.sz);
        return rc;
    }

    if (HandsOver(pstStep)) {
        return HandOver(pstStep, pstLink, ToolSlot(pstStep));
    }

    rc = PrepareOwnWriting(pstStep);
    if (rc != 0) {
        return rc;
    }
    for (const PART_ROW_S &row : kParts) {
        rc = WritePart(pstStep, row);
        if (rc != 0) {
            return rc;
        }
    }
    if (UPDATE_CheckSlaveUbootUp() == 1) {
        pstStep->ulType |= UPDATE_TYPE_SLAVE_UBOOT;
        rc = UPDATE_UpdateMainEnv(1);
        if (rc != 0) {
            return rc;
        }
    }
    return UPDATE_UpdateSlave(pstStep);
}

int UPDATE_RunStep(UPDATE_STEP_S *pstStep)
{
    UPDATE_LINK_S stLink{};
    pstStep->ulType = StepType(pstStep, pstStep->ulType);
    int rc = UPDATE_WriteParts(pstStep, &stLink);
    if (stLink.bLinked == 1) {
        if (std::rename(stLink.szLinkFile, stLink.szBinFile) != 0) {
            LOGT("failed to rename %s to %s, error: %s", stLink.szLinkFile, stLink.szBinFile, std::strerror(errno));
        } else if (access(stLink.szLinkFile, F_OK) == 0) {
            // Both names were still the same file (the launched tool kept
            // the package): rename leaves both, so drop the second name.
            (void)unlink(stLink.szLinkFile);
        }
    }
    return rc;
}

int UPDATE_RunSteps(UPDATE_STEP_S *pstStep)
{
    const std::uint32_t ulMask = RequestParts(pstStep->pstRequest);
    pstStep->iPassedOverRc = 0;
    STEP_PLAN_S astSteps[kMaxSteps];
    std::size_t nSteps = PlanSteps(ulMask, astSteps);
    const bool bHandsOver =
        (pstStep->pstRequest->usUpdateType & UPDATE_TYPE_UPDATE) != 0 && ToolSlot(pstStep)->FileLength != 0;
    if (nSteps > 1 && bHandsOver) {
        // Every step would hand over: one hand-over carries them all, under
        // the first step's label.
        astSteps[0].ulType = ulMask;
        nSteps = 1;
    }
    const char *pszPassedOver = nullptr; // the step of the first failure passed over
    for (std::size_t i = 0; i < nSteps; ++i) {
        pstStep->ulType = astSteps[i].ulType;
        pstStep->pszName = astSteps[i].pszName;
        int rc = UPDATE_RunStep(pstStep);
        if (rc != 0) {
            LOGP("update %s failed! ulRet=%d\n", astSteps[i].pszName, rc);
            return rc;
        }
        if (pstStep->iPassedOverRc != 0 && pszPassedOver == nullptr) {
            pszPassedOver = astSteps[i].pszName;
        }
    }
    // Every step ran as it would have; a write that did not happen still
    // makes the run a failed one.
    if (pszPassedOver != nullptr) {
        LOGP("update %s failed! ulRet=%d\n", pszPassedOver, pstStep->iPassedOverRc);
        return pstStep->iPassedOverRc;
    }
    return 0;
}
