// The slave chip's kernel, program and boot loader: the last stage of every
// step that writes its parts itself.
#define LOG_MODULE "update"
#include "update/update.h"

#include "core/log.h"
#include "fetch/progress.h"
#include "flash/profile.h"

namespace
{

// Drives the slave images from one table, walked in the same order by a check that runs before a
// step's first erase and by the writer that runs after the main parts. Both pick rows through the
// same test, so they cover the same images as long as they get the same type mask.
struct SLAVE_ROW_S {
    std::uint32_t ulTypes; // the main type it follows, or its own slave type
    unsigned uLayoutSlot;  // a size of 0 there: the board has no such area
    IMAGE_BINDING_S DEVICE_PROFILE_S::*pBinding;
    const char *pszStart;
    const char *pszFailed;
    std::uint32_t ulRate; // 0: nothing published after it
};

constexpr SLAVE_ROW_S kSlaveParts[] = {
    {UPDATE_TYPE_UIMAGE | UPDATE_TYPE_SLAVE_KERNEL, FLASH_SLOT_KERNEL_SLAVE, &DEVICE_PROFILE_S::stSlaveKernel,
     "update slave uImage......", "update slave uImage failed.", 90},
    {UPDATE_TYPE_PROGRAM | UPDATE_TYPE_SLAVE_PROGRAM, FLASH_SLOT_PROGRAM_SLAVE, &DEVICE_PROFILE_S::stSlaveProgram,
     "update slave program......", "update slave program failed.", 95},
    {UPDATE_TYPE_UBOOT | UPDATE_TYPE_SLAVE_UBOOT, FLASH_SLOT_UBOOT_SLAVE, &DEVICE_PROFILE_S::stSlaveUboot,
     "loading slave u-boot.bin....", "update uboot failed.", 0},
};

// One shared bit is enough: a step with only UPDATE_TYPE_PROGRAM selects the slave program row and
// no other, provided the layout gives that area a size.
bool Selected(const SLAVE_ROW_S &row, std::uint32_t ulType)
{
    const DEVICE_PROFILE_S *prof = g_pstDevProfile;
    bool bHasArea = prof->pstLayout != nullptr && (*prof->pstLayout)[row.uLayoutSlot].ulSize != 0;
    return (ulType & row.ulTypes) != 0 && bHasArea;
}

} // namespace

// The mask is passed apart from the step because the caller may add UPDATE_TYPE_SLAVE_UBOOT, a bit
// the step itself gets only after its main parts are written.
int UPDATE_CheckSlave(const UPDATE_STEP_S *pstStep, std::uint32_t ulType)
{
    for (const SLAVE_ROW_S &row : kSlaveParts) {
        const IMAGE_BINDING_S &binding = g_pstDevProfile->*row.pBinding;
        if (Selected(row, ulType) && UPDATE_CheckImage(pstStep, binding.pszDevName,
                                                       UPDATE_GetSlot(pstStep->pstFileStruct, pstStep->ulFileCount,
                                                                      binding.ulImageIndex)) != 0) {
            return -1;
        }
    }
    return 0;
}

int UPDATE_UpdateSlave(const UPDATE_STEP_S *pstStep)
{
    const DEVICE_PROFILE_S *prof = g_pstDevProfile;
    for (const SLAVE_ROW_S &row : kSlaveParts) {
        const IMAGE_BINDING_S &binding = prof->*row.pBinding;
        if (Selected(row, pstStep->ulType)) {
            LOGP("%s", row.pszStart);
            const PACKAGE_FILE_S *e =
                UPDATE_GetSlot(pstStep->pstFileStruct, pstStep->ulFileCount, binding.ulImageIndex);
            UPDATE_LogSlotEntry(e, false);
            int rc = UPDATE_WriteSlot(pstStep, binding.pszDevName, e, false);
            if (rc != 0) {
                LOGT("%s", row.pszFailed);
                return rc;
            }
        }
        // Published for unselected rows too, so a step without slave parts still moves to 90 and
        // 95; a failed write returns before this.
        if (row.ulRate != 0) {
            UPDATE_SetRate(row.ulRate);
        }
    }
    return 0;
}
