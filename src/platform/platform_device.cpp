// The recorder build of the board boundary: literal paths and real calls.
#include "platform/platform.h"
#include "platform/platform_impl.h"
#include "platform/text.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

// Hands the calls of the board boundary straight to the operating system, with paths and durations
// unchanged and no commands recorded. It keeps no state, so there is nothing to prepare and
// start-up cannot fail.
int PLAT_Init()
{
    return 0;
}

bool PLAT_IsSandbox()
{
    return false;
}

PLAT_PATH_S PLAT_Path(std::string_view boardPath)
{
    PLAT_PATH_S p;
    (void)TEXT_Copy(p.sz, boardPath);
    return p;
}

std::string_view PLAT_BoardView(std::string_view hostPath)
{
    return hostPath;
}

std::time_t PLAT_Time()
{
    return std::time(nullptr);
}

// Returning the full time means PLAT_SystemBounded never applies its ten-second floor here.
unsigned long long PLAT_ScaledUs(unsigned long long microseconds)
{
    return microseconds;
}

void PLAT_SleepScaledUs(unsigned long long microseconds)
{
    struct timespec ts;
    // Splitting keeps tv_nsec below one second, as nanosleep requires: 1500000 becomes 1 s and
    // 500000000 ns.
    ts.tv_sec = static_cast<time_t>(microseconds / 1000000ULL);
    ts.tv_nsec = static_cast<long>((microseconds % 1000000ULL) * 1000ULL);
    // nanosleep writes the time left back into ts, so a signal resumes the sleep instead of
    // restarting it.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void PLAT_Sync()
{
    sync();
}

void PLAT_SignalInit()
{
    kill(1, SIGTERM);
}

void PLAT_NoteCommand(std::string_view) {}

int PLAT_Open(const char *path, int flags, mode_t mode)
{
    return open(path, flags, mode);
}

int PLAT_Close(int fd)
{
    return close(fd);
}

ssize_t PLAT_Read(int fd, void *buf, std::size_t count)
{
    return read(fd, buf, count);
}

ssize_t PLAT_Write(int fd, const void *buf, std::size_t count)
{
    return write(fd, buf, count);
}

off_t PLAT_Lseek(int fd, off_t offset, int whence)
{
    return lseek(fd, offset, whence);
}

int PLAT_Fstat(int fd, struct stat *st)
{
    return fstat(fd, st);
}

int PLAT_Ioctl(int fd, unsigned long request, void *arg)
{
    return ioctl(fd, request, arg);
}
