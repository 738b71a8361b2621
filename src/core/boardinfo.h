// Board facts the run reads from the board: its type, the boot loader's
// version and the root file system the kernel was started with.
#pragma once

#include <cstddef>

constexpr std::size_t UPDATE_BOARD_LEN = 128; // board type, boot loader version

// First line of "cat /proc/board_type" (or /proc/uboot_rev) without its last
// character; "Unknown" and -1 when the command cannot run or prints nothing.
// out holds UPDATE_BOARD_LEN bytes.
[[nodiscard]] int UPDATE_GetBoardType(char *pszOut);
[[nodiscard]] int UPDATE_GetUbootVersion(char *pszOut);

// 0 when the kernel command line names that root file system, else -1.
[[nodiscard]] int UPDATE_IsYaffs2();
[[nodiscard]] int UPDATE_IsJffs2();
[[nodiscard]] int UPDATE_IsSquashfs();
