// Die-on-error helpers shared by the flash applets. Each failure writes an
// "update: " message to standard error and ends the process with status 1,
// so callers never see an error result from the *OrDie functions.
// Descriptors come from PLAT_Open and may be MTD devices.
#pragma once

#include <sys/types.h>

#include <cstddef>

// open(2) with mode 0666; the descriptor, never negative.
int APPLET_OpenOrDie(const char *pszPath, int iFlags);
// The same for a device operand, a board path: on the sandbox board rooted
// like every other (one already inside the board, as the tool's own writer
// passes it, stays as it is); the message names the operand as given.
int APPLET_OpenDeviceOrDie(const char *pszDev, int iFlags);
// lseek(2); the new offset.
off_t APPLET_SeekOrDie(int fd, off_t lOffset, int iWhence);
// The platform's read and write pair (PLAT_ReadRetry, PLAT_ReadAll, ...)
// under the applets' names and results.
// One read or write, repeated while interrupted; the call's result.
ssize_t APPLET_ReadRetry(int fd, void *pBuf, std::size_t ulCount);
ssize_t APPLET_WriteRetry(int fd, const void *pBuf, std::size_t ulCount);
// Until ulCount bytes (or end of file for reads). On an error: the bytes
// moved so far, or the error result when none moved.
ssize_t APPLET_ReadAll(int fd, void *pBuf, std::size_t ulCount);
ssize_t APPLET_WriteAll(int fd, const void *pBuf, std::size_t ulCount);
// Exactly ulCount bytes or "update: short read"; 0 does nothing.
void APPLET_ReadExactOrDie(int fd, void *pBuf, std::size_t ulCount);
// malloc; the caller frees. A zero size may return null.
void *APPLET_AllocOrDie(std::size_t ulSize);
// PLAT_Ioctl; its (non-negative) result.
int APPLET_IoctlOrDie(int fd, unsigned long ulRequest, void *pArg);

// Writes "update: " and the message to standard error and exits with 1.
[[noreturn]] void APPLET_Die(const char *pszFmt, ...) __attribute__((format(printf, 1, 2)));
