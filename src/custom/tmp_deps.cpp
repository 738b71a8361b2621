// TEMPORARY stand-ins for UPDATE_ShellCmd and UPDATE_UnpackFile until the
// command runner and the package extraction land; delete before merging.
#include "flash/runner.h"
#include "package/extract.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

// Runs the command to its end and turns the wait status into its exit code, 0 to 255. A command
// that could not be started or that a signal ended gives -1, which no exit code can equal.
int UPDATE_ShellCmd(const char *pszCmd)
{
    int st = PLAT_System(pszCmd);
    if (st < 0 || WIFSIGNALED(st) || !WIFEXITED(st)) {
        return -1;
    }
    return WEXITSTATUS(st);
}

int UPDATE_UnpackFile(const char *pszBinFile, std::uint32_t ulOffset, std::uint32_t ulLength, const char *pszDest)
{
    PLAT_FD in(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!in.valid() || lseek(in.get(), ulOffset, SEEK_SET) < 0) {
        return -1;
    }
    PLAT_FD out(open(pszDest, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0777));
    if (!out.valid()) {
        return -1;
    }
    std::vector<char> buf(PACKAGE_CHUNK);
    std::uint32_t left = ulLength;
    while (left > 0) {
        // Each read asks for at most what is left of the range, so bytes behind it never reach the
        // destination and the unsigned count cannot wrap below zero.
        ssize_t n = read(in.get(), buf.data(), left < buf.size() ? left : buf.size());
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        if (write(out.get(), buf.data(), static_cast<std::size_t>(n)) != n) {
            return -1;
        }
        left -= static_cast<std::uint32_t>(n);
    }
    return 0;
}
