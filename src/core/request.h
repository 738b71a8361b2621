// The parsed request of one run and the update-type table.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

enum UPDATE_TYPE_E : std::uint32_t {
    UPDATE_TYPE_UIMAGE = 0x1,
    UPDATE_TYPE_PROGRAM = 0x2,
    UPDATE_TYPE_UBOOT = 0x4,
    UPDATE_TYPE_CONFIG = 0x8,
    UPDATE_TYPE_BOOTLOGO = 0x10,
    UPDATE_TYPE_ACTIVEX = 0x20,
    UPDATE_TYPE_UPDATE = 0x40,
    UPDATE_TYPE_OEM = 0x80,
    UPDATE_TYPE_SLAVE_UBOOT = 0x100,
    UPDATE_TYPE_SLAVE_KERNEL = 0x200,
    UPDATE_TYPE_SLAVE_PROGRAM = 0x400,
    UPDATE_TYPE_TVCONFIG = 0x800,
    UPDATE_TYPE_ALL = 0xa3,
};

enum UPDATE_INFO_E : std::uint16_t {
    UPDATE_INFO_INNER = 0,
    UPDATE_INFO_VERSION = 20,
    UPDATE_INFO_HELP = 30,
};

enum UPDATE_TRANS_E : std::uint16_t {
    UPDATE_TRANS_TFTP = 0,
    UPDATE_TRANS_FTP = 1,
    UPDATE_TRANS_LOCAL = 3,
    UPDATE_TRANS_CLOUD = 5,
};

constexpr unsigned UPDATE_NAME_LEN = 32;  // user, password, remote: 31 kept
constexpr unsigned UPDATE_PATH_LEN = 512; // 511 kept
constexpr unsigned UPDATE_URL_LEN = 256;  // 255 kept
constexpr unsigned UPDATE_PARA_LEN = 512; // szExtraArgs, szUpdatePara

struct UPDATE_REQUEST_S {
    std::uint16_t usUpdateType;
    std::uint16_t usInfoType;
    std::uint16_t usTransType;
    std::uint16_t usForceFlag;
    std::uint16_t usRebootFlag;
    std::uint16_t usDebugFlag;
    std::uint16_t usPathFlag;
    std::uint16_t usCheckFlag;
    std::uint16_t usFixFlag;
    std::uint16_t usFixValue;
    char szRemote[UPDATE_NAME_LEN];
    char szUser[UPDATE_NAME_LEN];
    char szPassword[UPDATE_NAME_LEN];
    char szPath[UPDATE_PATH_LEN];
    char szCloudUrl[UPDATE_URL_LEN];
};

// One row per update-type bit 0..11: the success-line name (empty: none),
// the step label used in failure messages and link names, and whether the
// bit runs as a step of its own and has its success line looked up (every
// bit but tvconfig, which has a place in the partition order but never a
// step of its own).
struct UPDATE_TYPE_INFO_S {
    std::uint32_t ulBit;
    const char *pszSuccessName;
    const char *pszStepLabel;
    bool bOwnStep;
};

inline constexpr std::array<UPDATE_TYPE_INFO_S, 12> g_astUpdateTypes = {{
    {UPDATE_TYPE_UIMAGE, "uImage", "uImage.bin", true},
    {UPDATE_TYPE_PROGRAM, "program", "Program.bin", true},
    {UPDATE_TYPE_UBOOT, "uboot", "Uboot.bin", true},
    {UPDATE_TYPE_CONFIG, "config", "Config.bin", true},
    {UPDATE_TYPE_BOOTLOGO, "bootlogo", "Bootlog.bin", true},
    {UPDATE_TYPE_ACTIVEX, "activex", "Activex.bin", true},
    {UPDATE_TYPE_UPDATE, "", "Update.bin", true},
    {UPDATE_TYPE_OEM, "oem", "Oem.bin", true},
    {UPDATE_TYPE_SLAVE_UBOOT, "slave_uboot", "SlaveUboot.bin", true},
    {UPDATE_TYPE_SLAVE_KERNEL, "slave_kernel", "SlaveKernel.bin", true},
    {UPDATE_TYPE_SLAVE_PROGRAM, "slave_program", "SlaveProgram.bin", true},
    {UPDATE_TYPE_TVCONFIG, "", "TvConfig.bin", false},
}};
inline constexpr const char UPDATE_ALL_LABEL[] = "All.bin";
