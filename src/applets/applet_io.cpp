/*
 * Lets an applet run straight through without testing each result. The OrDie functions turn a
 * failed call into a message and an exit through APPLET_Die, while the retry, read-all and
 * write-all wrappers hand errors back to the caller. Messages with an error text read errno, so
 * nothing that could change it may come between the failed call and its strerror.
 */
#include "applets/applet_io.h"

#include "platform/platform.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void APPLET_Die(const char *pszFmt, ...)
{
    // Pending progress output goes out first, so that the message does not appear ahead of it.
    std::fflush(stdout);
    std::fputs("update: ", stderr);
    va_list ap;
    va_start(ap, pszFmt);
    std::vfprintf(stderr, pszFmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::exit(1);
}

namespace
{

int OpenOrDie(const char *pszPath, int iFlags, const char *pszShown)
{
    int fd = PLAT_Open(pszPath, iFlags, 0666);
    if (fd < 0) {
        APPLET_Die("can't open '%s' (error %s)", pszShown, std::strerror(errno));
    }
    return fd;
}

} // namespace

int APPLET_OpenOrDie(const char *pszPath, int iFlags)
{
    return OpenOrDie(pszPath, iFlags, pszPath);
}

int APPLET_OpenDeviceOrDie(const char *pszDev, int iFlags)
{
    const bool bRooted = PLAT_BoardView(pszDev).size() != std::strlen(pszDev);
    // Keep the PLAT_Path call inside this expression: a temporary it yields lives until the open
    // returns, while a saved sz pointer could outlive it.
    return OpenOrDie(bRooted ? pszDev : PLAT_Path(pszDev).sz, iFlags, pszDev);
}

off_t APPLET_SeekOrDie(int fd, off_t lOffset, int iWhence)
{
    off_t lPos = PLAT_Lseek(fd, lOffset, iWhence);
    if (lPos == static_cast<off_t>(-1)) {
        if (iWhence == SEEK_SET) {
            APPLET_Die("lseek(%lu) (error %s)", static_cast<unsigned long>(lOffset), std::strerror(errno));
        }
        APPLET_Die("lseek (error %s)", std::strerror(errno));
    }
    return lPos;
}

ssize_t APPLET_ReadRetry(int fd, void *pBuf, std::size_t ulCount)
{
    return PLAT_ReadRetry(fd, pBuf, ulCount);
}

ssize_t APPLET_WriteRetry(int fd, const void *pBuf, std::size_t ulCount)
{
    return PLAT_WriteRetry(fd, pBuf, ulCount);
}

ssize_t APPLET_ReadAll(int fd, void *pBuf, std::size_t ulCount)
{
    std::size_t ulDone = 0;
    ssize_t n = PLAT_ReadAll(fd, pBuf, ulCount, &ulDone);
    // An error after 4096 of 8192 bytes returns 4096, not the error, so a caller must compare the
    // result with ulCount to notice it.
    return n < 0 && ulDone > 0 ? static_cast<ssize_t>(ulDone) : n;
}

ssize_t APPLET_WriteAll(int fd, const void *pBuf, std::size_t ulCount)
{
    std::size_t ulDone = 0;
    int iRc = PLAT_WriteAll(fd, pBuf, ulCount, &ulDone);
    // A write that took nothing reports the short count, an error before any
    // byte the error.
    return iRc < 0 && ulDone == 0 ? -1 : static_cast<ssize_t>(ulDone);
}

void APPLET_ReadExactOrDie(int fd, void *pBuf, std::size_t ulCount)
{
    if (ulCount == 0) {
        return;
    }
    ssize_t n = APPLET_ReadAll(fd, pBuf, ulCount);
    // End of file, an error before the first byte and an error part-way all end here, so the
    // message gives no errno text.
    if (n < 0 || static_cast<std::size_t>(n) != ulCount) {
        APPLET_Die("short read");
    }
}

void *APPLET_AllocOrDie(std::size_t ulSize)
{
    void *p = std::malloc(ulSize);
    if (p == nullptr && ulSize != 0) {
        APPLET_Die("out-of-memory");
    }
    return p;
}

int APPLET_IoctlOrDie(int fd, unsigned long ulRequest, void *pArg)
{
    int iRet = PLAT_Ioctl(fd, ulRequest, pArg);
    if (iRet < 0) {
        APPLET_Die("ioctl %#x failed (error %s)", static_cast<unsigned>(ulRequest), std::strerror(errno));
    }
    return iRet;
}
