// Records and request numbers of the board's device interfaces: the kernel's
// MTD character devices and the NVRAM device. Only the board boundary issues
// the requests (PLAT_Ioctl); the rest of the program uses these names.
#pragma once

#include <linux/ioctl.h>
#include <mtd/mtd-user.h>

#include <cstdint>

// {start, length} of an erase or unlock request (the kernel's erase_info_user).
struct FLASH_ERASE_INFO_S {
    std::uint32_t start;
    std::uint32_t length;
};
static_assert(sizeof(FLASH_ERASE_INFO_S) == sizeof(erase_info_user));

using MTD_INFO_S = mtd_info_user;

constexpr unsigned long PLAT_MEMGETINFO = MEMGETINFO;         // 0x80204d01
constexpr unsigned long PLAT_MEMERASE = MEMERASE;             // 0x40084d02
constexpr unsigned long PLAT_MEMUNLOCK = MEMUNLOCK;           // 0x40084d06
constexpr unsigned long PLAT_MEMGETBADBLOCK = MEMGETBADBLOCK; // 0x40084d0b
static_assert(PLAT_MEMGETINFO == 0x80204d01UL);
static_assert(PLAT_MEMERASE == 0x40084d02UL);
static_assert(PLAT_MEMUNLOCK == 0x40084d06UL);
static_assert(PLAT_MEMGETBADBLOCK == 0x40084d0bUL);

constexpr std::uint8_t PLAT_MTD_NORFLASH = MTD_NORFLASH;         // 3 in the kernel's list
constexpr std::uint8_t PLAT_MTD_NANDFLASH = MTD_NANDFLASH;       // 4
constexpr std::uint8_t PLAT_MTD_MLCNANDFLASH = MTD_MLCNANDFLASH; // 8

// One boot-environment variable on /dev/hal_nvram (1088 bytes).
constexpr unsigned NVRAM_NAME_LEN = 64;
constexpr unsigned NVRAM_VALUE_LEN = 1024;
struct NVRAM_ENV_S {
    char szName[NVRAM_NAME_LEN];
    char szValue[NVRAM_VALUE_LEN];
};
static_assert(sizeof(NVRAM_ENV_S) == 1088);

constexpr unsigned long NVRAM_IOC_GET = 0x40614;
constexpr unsigned long NVRAM_IOC_SET = 0x40615;
