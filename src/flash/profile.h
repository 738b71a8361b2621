// Board profiles and flash layouts: nine of each as constant tables, selected
// once at start (profile 7 with layout 7) and only read afterwards.
#pragma once

#include <array>
#include <cstdint>

struct IMAGE_BINDING_S {
    std::uint32_t ulImageIndex; // slot in the package's sub-image table
    const char *pszDevName;     // device node, or null: the board has none
};

struct PARTITION_ENTRY_S {
    char szName[16];
    std::uint32_t ulOffset;
    std::uint32_t ulSize; // 0 marks an empty slot
    std::uint32_t ulBlockSize;
    std::uint32_t ulFlag;
};

constexpr unsigned FLASH_LAYOUT_SLOTS = 18;
using FLASH_LAYOUT_S = std::array<PARTITION_ENTRY_S, FLASH_LAYOUT_SLOTS>;

// Layout slot numbers by role.
// clang-format off
enum FLASH_SLOT_E : unsigned {
    FLASH_SLOT_CHIP = 0, FLASH_SLOT_UBOOT = 1, FLASH_SLOT_ENV = 2, FLASH_SLOT_CONFIG = 3,
    FLASH_SLOT_KERNEL = 4, FLASH_SLOT_PROGRAM = 5, FLASH_SLOT_ACTIVEX = 6, FLASH_SLOT_BACKENV = 7,
    FLASH_SLOT_CUSTOM = 8, FLASH_SLOT_UBOOT_SLAVE = 9, FLASH_SLOT_KERNEL_SLAVE = 10,
    FLASH_SLOT_PROGRAM_SLAVE = 11, FLASH_SLOT_LOGO_ZH = 12, FLASH_SLOT_LOGO_EN = 13,
    FLASH_SLOT_LOGO_NON = 14, FLASH_SLOT_ENV2 = 15, FLASH_SLOT_TVCONFIG = 16, FLASH_SLOT_ERASECNT = 17,
};
// clang-format on

constexpr std::uint32_t FLASH_TYPE_NOR = 1;
constexpr std::uint32_t FLASH_TYPE_NAND = 2;

struct DEVICE_PROFILE_S {
    std::uint32_t ulProfileFlag;
    std::uint32_t ulFlashType;  // 1 NOR, 2 NAND
    std::uint32_t ulUpdateMask; // supported UPDATE_TYPE_E bits
    IMAGE_BINDING_S stChip;
    IMAGE_BINDING_S stUboot;
    IMAGE_BINDING_S stLogoZh;
    IMAGE_BINDING_S stConfig;
    IMAGE_BINDING_S stKernel;
    IMAGE_BINDING_S stProgram;
    IMAGE_BINDING_S stActivex;
    IMAGE_BINDING_S stCustom;
    IMAGE_BINDING_S stLogoEn;
    IMAGE_BINDING_S stLogoNon;
    IMAGE_BINDING_S stSlaveUboot;
    IMAGE_BINDING_S stSlaveKernel;
    IMAGE_BINDING_S stSlaveProgram;
    IMAGE_BINDING_S stTvconfig;
    const FLASH_LAYOUT_S *pstLayout; // null until selection
};

constexpr std::uint32_t UPDATE_PROFILE_ID = 7;
constexpr std::uint32_t UPDATE_LAYOUT_ID = 7;
constexpr unsigned UPDATE_TABLE_ENTRIES = 9;

// The update-tool slot lies three after stActivex's slot, the customisation
// archive five after it.
constexpr std::uint32_t UPDATE_TOOL_SLOT_OFFSET = 3;
constexpr std::uint32_t UPDATE_CUSTOM_SLOT_OFFSET = 5;

// The selected profile; never null after a successful UPDATE_SelectDevProfile.
extern DEVICE_PROFILE_S *g_pstDevProfile;

// First entry of the 9-entry table with that id, or null.
DEVICE_PROFILE_S *UPDATE_GetDevProfile(std::uint32_t id);
const FLASH_LAYOUT_S *UPDATE_GetFlashLayout(std::uint32_t id);
// Looks up profile 7 and layout 7, links them and stores the profile in *out.
// Returns 0, or -1 (nothing changed) when either lookup fails.
[[nodiscard]] int UPDATE_SelectDevProfile(DEVICE_PROFILE_S **out);
// The same with explicit ids (tests and other boards).
[[nodiscard]] int UPDATE_SelectDevProfileIds(DEVICE_PROFILE_S **out, std::uint32_t profileId, std::uint32_t layoutId);
