// Parts of the board boundary that are the same in both builds.
#include "platform/platform.h"
#include "platform/platform_impl.h"
#include "platform/text.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>

#ifndef UPDATE_TRUSTED_KEYS
#error "UPDATE_TRUSTED_KEYS: the trusted-keys path is a build setting"
#endif

PLAT_PATH_S PLAT_TrustedKeysPath()
{
    return PLAT_Path(UPDATE_TRUSTED_KEYS);
}

void PLAT_PipeCloser::operator()(FILE *fp) const
{
    if (fp != nullptr) {
        pclose(fp);
    }
}

PLAT_FD &PLAT_FD::operator=(PLAT_FD &&o) noexcept
{
    if (this != &o) {
        reset(o.release());
    }
    return *this;
}

void PLAT_FD::reset(int fd)
{
    if (m_fd >= 0) {
        int saved = errno;
        PLAT_Close(m_fd);
        errno = saved;
    }
    m_fd = fd;
}

namespace
{

// Set on a thread while it runs a command that may talk to the operator.
thread_local bool t_bTerminal = false;

// The shell reads no answer from the terminal: every command it runs gets
// /dev/null as its standard input, unless the caller keeps the terminal.
std::string NoTerminal(const char *cmd)
{
    std::string line = t_bTerminal ? "" : "exec </dev/null\n";
    line += cmd;
    return line;
}

} // namespace

PLAT_KEEP_TERMINAL_S::PLAT_KEEP_TERMINAL_S() : m_bPrevious(t_bTerminal)
{
    t_bTerminal = true;
}

PLAT_KEEP_TERMINAL_S::~PLAT_KEEP_TERMINAL_S()
{
    t_bTerminal = m_bPrevious;
}

bool PLAT_BoardPresent()
{
    return access(PLAT_Path("/proc/board_type").sz, F_OK) == 0 || access(PLAT_Path("/dev/hal_nvram").sz, F_OK) == 0;
}

int PLAT_System(const char *cmd)
{
    PLAT_NoteCommand(cmd);
    return std::system(NoTerminal(cmd).c_str());
}

namespace
{

unsigned long long MonotonicUs()
{
    struct timespec ts = {};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000000ULL +
           static_cast<unsigned long long>(ts.tv_nsec) / 1000ULL;
}

// Reaps the child once it has ended, looking again after short real pauses
// until the deadline: true with its wait status.
bool ReapBy(pid_t pid, unsigned long long deadlineUs, int *status)
{
    long pauseNs = 1000000; // 1 ms, doubled up to 50 ms
    for (;;) {
        pid_t w = waitpid(pid, status, WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR)) {
            return w == pid;
        }
        if (MonotonicUs() >= deadlineUs) {
            return false;
        }
        struct timespec ts = {0, pauseNs};
        (void)nanosleep(&ts, nullptr);
        pauseNs = pauseNs < 25000000 ? pauseNs * 2 : 50000000;
    }
}

} // namespace

int PLAT_SystemBounded(const char *cmd, unsigned seconds)
{
    const unsigned long long fullUs = static_cast<unsigned long long>(seconds) * 1000000ULL;
    constexpr unsigned long long kFloorUs = 10000000ULL;
    unsigned long long limitUs = PLAT_ScaledUs(fullUs);
    if (limitUs < fullUs && limitUs < kFloorUs) {
        limitUs = fullUs < kFloorUs ? fullUs : kFloorUs;
    }
    PLAT_NoteCommand(cmd);
    // Everything the child needs is made before the fork: it only calls
    // what is safe between fork and exec in a process with threads.
    std::string line = NoTerminal(cmd);
    char shell[] = "/bin/sh";
    char dashC[] = "-c";
    char *const argv[] = {shell, dashC, line.data(), nullptr};
    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        (void)setpgid(0, 0);
        execve(shell, argv, environ);
        _exit(127);
    }
    (void)setpgid(pid, pid); // also here: the kill below must find the group
    int status = 0;
    if (ReapBy(pid, MonotonicUs() + limitUs, &status)) {
        return status;
    }
    (void)kill(-pid, SIGKILL);
    (void)ReapBy(pid, MonotonicUs() + 1000000ULL, &status);
    return PLAT_SYSTEM_TIMED_OUT;
}

PLAT_PIPE PLAT_Popen(const char *cmd)
{
    PLAT_NoteCommand(cmd);
    return PLAT_PIPE(popen(NoTerminal(cmd).c_str(), "r"));
}

pid_t PLAT_Spawn(char *const argv[], int *execErrno)
{
    if (PLAT_IsSandbox()) {
        std::string noted;
        for (char *const *a = argv; *a != nullptr; ++a) {
            noted += a == argv ? "" : " ";
            noted += *a;
        }
        PLAT_NoteCommand(noted);
    }
    // Written by the vfork child before it exits; the parent reads it after
    // vfork returns (the child has then exec'd or exited).
    volatile int childErrno = 0;
    const bool bTerminal = t_bTerminal;
    pid_t pid = vfork();
    if (pid == 0) {
        if (!bTerminal) {
            int fd = open("/dev/null", O_RDONLY);
            if (fd > 0) {
                (void)dup2(fd, 0);
                (void)close(fd);
            }
        }
        execvp(argv[0], argv);
        childErrno = errno;
        _exit(1);
    }
    if (execErrno != nullptr) {
        *execErrno = childErrno;
    }
    return pid;
}

pid_t PLAT_WaitPid(pid_t pid, int *status, int options)
{
    return waitpid(pid, status, options);
}

int PLAT_ExecSelf(const char *path, char *const argv[])
{
    return execv(path, argv);
}

ssize_t PLAT_ReadSelfExe(char *buf, std::size_t size)
{
    if (size == 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    ssize_t n = readlink("/proc/self/exe", buf, size);
    if (n < 0) {
        return -1;
    }
    if (static_cast<std::size_t>(n) >= size) {
        buf[size - 1] = '\0';
        errno = ENAMETOOLONG;
        return -1;
    }
    buf[n] = '\0';
    return n;
}

void PLAT_SleepMs(unsigned milliseconds)
{
    PLAT_SleepScaledUs(static_cast<unsigned long long>(milliseconds) * 1000ULL);
}

void PLAT_Sleep(unsigned seconds)
{
    PLAT_SleepScaledUs(static_cast<unsigned long long>(seconds) * 1000000ULL);
}

int PLAT_WaitReadable(int fd, unsigned milliseconds)
{
    if (fd < 0) {
        PLAT_SleepMs(milliseconds);
        return 0;
    }
    unsigned long long us = PLAT_ScaledUs(static_cast<unsigned long long>(milliseconds) * 1000ULL);
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(us / 1000000ULL);
    ts.tv_nsec = static_cast<long>((us % 1000000ULL) * 1000ULL);
    struct pollfd pfd = {fd, POLLIN, 0};
    for (;;) {
        int n = ppoll(&pfd, 1, &ts, nullptr);
        if (n >= 0) {
            return n > 0 ? 1 : 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

int PLAT_TcGetAttr(int fd, struct termios *t)
{
    return tcgetattr(fd, t);
}

int PLAT_TcSetAttr(int fd, int action, const struct termios *t)
{
    return tcsetattr(fd, action, t);
}

int PLAT_StatfsType(const char *path, long *type)
{
    struct statfs sfs {
    };
    if (statfs(path, &sfs) != 0) {
        return -1;
    }
    *type = sfs.f_type;
    return 0;
}

int PLAT_Flock(int fd, int operation)
{
    return flock(fd, operation);
}

namespace
{

// dlerror's text for the last failure of this thread, cut to fit.
void CopyDlError(char *pszErr, std::size_t errSize)
{
    if (pszErr == nullptr || errSize == 0) {
        return;
    }
    const char *why = dlerror();
    (void)TEXT_CopyN(pszErr, errSize, why != nullptr ? why : "unknown error");
}

} // namespace

void *PLAT_LoadLibrary(const char *pszName, char *pszErr, std::size_t errSize)
{
    void *h = dlopen(pszName, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        CopyDlError(pszErr, errSize);
    }
    return h;
}

void *PLAT_LibrarySymbol(void *pHandle, const char *pszSymbol, char *pszErr, std::size_t errSize)
{
    // Clears an older failure, so that the text is this lookup's.
    (void)dlerror();
    void *p = dlsym(pHandle, pszSymbol);
    if (p == nullptr) {
        CopyDlError(pszErr, errSize);
    }
    return p;
}
