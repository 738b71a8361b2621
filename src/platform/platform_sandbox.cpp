// The sandbox build of the board boundary: every fixed board path is rooted in
// the sandbox directory, the signal to init is recorded, sleeps are scaled.
// The emulated devices live beside it: MTD in mtd_sandbox.cpp, NVRAM in
// nvram_sandbox.cpp, the flash fault plan in flashfault_sandbox.cpp.
#include "platform/board.h"
#include "platform/platform.h"
#include "platform/platform_impl.h"
#include "platform/sandbox_impl.h"
#include "platform/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace
{

// The root and the device table are never destroyed: a worker thread that
// run control gave up on may still map paths and use devices while the
// process exits.
std::string &g_root = *new std::string; // sandbox root, no trailing '/'
double g_sleepScale = 1.0;

enum class DevKind { Mtd, Nvram, Progress };

// A descriptor this build looks after: an emulated device, or the progress
// file while a flash fault plan journals its writes.
struct EmulDev {
    DevKind kind = DevKind::Mtd;
    SBX_MTD_S mtd;
};

std::mutex &g_devLock = *new std::mutex;
std::map<int, EmulDev> &g_devs = *new std::map<int, EmulDev>;

bool FindDev(int fd, EmulDev *out)
{
    std::lock_guard<std::mutex> lock(g_devLock);
    auto it = g_devs.find(fd);
    if (it == g_devs.end()) {
        return false;
    }
    *out = it->second;
    return true;
}

// The progress file (and names beside it that start with its name).
bool IsRateFile(std::string_view p)
{
    const std::string rate = g_root + "/tmp/update_rate.log";
    return p.starts_with(rate) && (p.size() == rate.size() || p[rate.size()] == '.');
}

// Host device nodes that a sandboxed process may open for writing.
bool HostDevAllowed(std::string_view path)
{
    constexpr std::string_view allowed[] = {"/dev/null", "/dev/zero",   "/dev/full",
                                            "/dev/tty",  "/dev/stdout", "/dev/stderr"};
    for (std::string_view a : allowed) {
        if (path == a) {
            return true;
        }
    }
    return path.starts_with("/dev/pts/") || path.starts_with("/dev/fd/");
}

int SetRootChecked(const char *dir, bool requireStandIns)
{
    if (dir == nullptr || dir[0] == '\0') {
        std::fprintf(stderr, "update: UPDATE_SANDBOX is not set; the sandbox build runs only on a sandbox board "
                             "(see tools/mkboard)\n");
        return -1;
    }
    char real[PATH_MAX];
    struct stat st = {};
    if (realpath(dir, real) == nullptr || stat(real, &st) != 0 || !S_ISDIR(st.st_mode) || std::strcmp(real, "/") == 0) {
        std::fprintf(stderr, "update: UPDATE_SANDBOX=%s is not a sandbox board directory\n", dir);
        return -1;
    }
    std::string root = real;
    if (requireStandIns) {
        // Without these the shell would find the host's own tools.
        for (const char *tool : {"bin/reboot", "bin/killall", "bin/mount", "bin/pidof"}) {
            std::string p = root + "/" + tool;
            if (access(p.c_str(), X_OK) != 0) {
                std::fprintf(stderr, "update: sandbox board %s lacks its stand-in %s\n", real, tool);
                return -1;
            }
        }
    }
    g_root = root;
    std::string path = g_root + "/bin:" + g_root + "/usr/sbin:" + g_root + "/sbin";
    const char *old = std::getenv("PATH");
    if (old != nullptr && old[0] != '\0') {
        // Do not stack our folders again when a sandboxed tool starts another.
        std::string o = old;
        if (!o.starts_with(path)) {
            path += ":" + o;
        } else {
            path = o;
        }
    }
    setenv("PATH", path.c_str(), 1);
    setenv("UPDATE_SANDBOX", g_root.c_str(), 1);
    return 0;
}

} // namespace

int PLAT_Init()
{
    if (SetRootChecked(std::getenv("UPDATE_SANDBOX"), true) != 0) {
        return -1;
    }
    const char *scale = std::getenv("UPDATE_SLEEP_SCALE");
    if (scale != nullptr && scale[0] != '\0') {
        g_sleepScale = std::strtod(scale, nullptr);
        if (!(g_sleepScale >= 0.0)) {
            g_sleepScale = 1.0;
        }
    }
    return 0;
}

bool PLAT_IsSandbox()
{
    return true;
}

void PLAT_SandboxSetRoot(const char *dir)
{
    if (SetRootChecked(dir, true) != 0) {
        std::abort(); // a test without stand-ins could reach the host's tools
    }
    const char *scale = std::getenv("UPDATE_SLEEP_SCALE");
    g_sleepScale = scale != nullptr && scale[0] != '\0' ? std::strtod(scale, nullptr) : 1.0;
}

const char *PLAT_SandboxRoot()
{
    return g_root.c_str();
}

namespace
{

// Appends one line, with every occurrence of the root stripped (so that it
// reads as on the board), to the board file rel.
void AppendStripped(const char *rel, std::string_view line)
{
    if (g_root.empty()) {
        return;
    }
    std::string text;
    std::string_view rest = line;
    while (true) {
        std::size_t at = rest.find(g_root);
        if (at == std::string_view::npos) {
            text.append(rest);
            break;
        }
        text.append(rest.substr(0, at));
        rest.remove_prefix(at + g_root.size());
    }
    text += '\n';
    std::string file = g_root + rel;
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t w = write(fd, text.data(), text.size());
        (void)w;
        close(fd);
    }
}

} // namespace

void PLAT_SandboxRecord(std::string_view line)
{
    AppendStripped("/calls.log", line);
}

void PLAT_NoteCommand(std::string_view line)
{
    AppendStripped("/.board/commands.log", line);
}

PLAT_PATH_S PLAT_Path(std::string_view boardPath)
{
    PLAT_PATH_S p;
    if (g_root.empty() || !boardPath.starts_with("/") || boardPath.starts_with("/proc/self/")) {
        (void)TEXT_Copy(p.sz, boardPath);
    } else {
        (void)TEXT_Format(p.sz, "%s%.*s", g_root.c_str(), static_cast<int>(boardPath.size()), boardPath.data());
    }
    return p;
}

std::string_view PLAT_BoardView(std::string_view hostPath)
{
    if (!g_root.empty() && hostPath.starts_with(g_root) &&
        (hostPath.size() == g_root.size() || hostPath[g_root.size()] == '/')) {
        hostPath.remove_prefix(g_root.size());
    }
    return hostPath;
}

std::time_t PLAT_Time()
{
    const char *fake = std::getenv("UPDATE_FAKE_TIME");
    if (fake != nullptr && fake[0] != '\0') {
        return static_cast<std::time_t>(std::strtoll(fake, nullptr, 10));
    }
    return std::time(nullptr);
}

unsigned long long PLAT_ScaledUs(unsigned long long microseconds)
{
    return static_cast<unsigned long long>(static_cast<double>(microseconds) * g_sleepScale);
}

void PLAT_SleepScaledUs(unsigned long long microseconds)
{
    double scaled = static_cast<double>(microseconds) * g_sleepScale;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(scaled / 1e6);
    ts.tv_nsec = static_cast<long>((scaled - static_cast<double>(ts.tv_sec) * 1e6) * 1000.0);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void PLAT_Sync()
{
    // The sandbox board lives in ordinary files; nothing to flush for it.
}

void PLAT_SignalInit()
{
    PLAT_SandboxRecord("kill -TERM 1");
}

int PLAT_Open(const char *path, int flags, mode_t mode)
{
    std::string_view p = path;
    bool inRoot = !g_root.empty() && p.starts_with(g_root + "/");
    if (!inRoot && p.starts_with("/dev/") && (flags & O_ACCMODE) != O_RDONLY && !HostDevAllowed(p)) {
        errno = EACCES; // never write a device of the host
        return -1;
    }
    int fd = open(path, flags, mode);
    if (fd < 0 || !inRoot) {
        return fd;
    }
    EmulDev dev;
    dev.mtd.path = path;
    dev.mtd.writable = (flags & O_ACCMODE) != O_RDONLY;
    bool tracked = false;
    if (p == g_root + "/dev/hal_nvram") {
        dev.kind = DevKind::Nvram;
        tracked = true;
    } else if (SBX_MtdParseInfo(std::string(p) + ".info", &dev.mtd)) {
        dev.kind = DevKind::Mtd;
        tracked = true;
    } else if (IsRateFile(p) && dev.mtd.writable && SBX_FlashPlanActive()) {
        dev.kind = DevKind::Progress;
        tracked = true;
    }
    if (tracked) {
        std::lock_guard<std::mutex> lock(g_devLock);
        g_devs[fd] = dev;
    }
    return fd;
}

int PLAT_Close(int fd)
{
    {
        std::lock_guard<std::mutex> lock(g_devLock);
        g_devs.erase(fd);
    }
    return close(fd);
}

ssize_t PLAT_Read(int fd, void *buf, std::size_t count)
{
    EmulDev dev;
    if (!FindDev(fd, &dev) || dev.kind != DevKind::Mtd) {
        return read(fd, buf, count);
    }
    return SBX_MtdRead(fd, dev.mtd, buf, count);
}

ssize_t PLAT_Write(int fd, const void *buf, std::size_t count)
{
    EmulDev dev;
    if (!FindDev(fd, &dev) || dev.kind == DevKind::Nvram) {
        return write(fd, buf, count);
    }
    if (dev.kind == DevKind::Progress) {
        ssize_t n = write(fd, buf, count);
        if (n > 0) {
            SBX_JournalProgress(std::string_view(static_cast<const char *>(buf), static_cast<std::size_t>(n)));
        }
        return n;
    }
    return SBX_MtdWrite(fd, dev.mtd, buf, count);
}

off_t PLAT_Lseek(int fd, off_t offset, int whence)
{
    EmulDev dev;
    if (!FindDev(fd, &dev) || dev.kind != DevKind::Mtd) {
        return lseek(fd, offset, whence);
    }
    return SBX_MtdLseek(fd, dev.mtd, offset, whence);
}

int PLAT_Fstat(int fd, struct stat *st)
{
    int rc = fstat(fd, st);
    EmulDev dev;
    if (rc == 0 && FindDev(fd, &dev) && dev.kind != DevKind::Progress) {
        st->st_mode = (st->st_mode & ~static_cast<mode_t>(S_IFMT)) | S_IFCHR;
        if (dev.kind == DevKind::Mtd) {
            st->st_size = 0; // like a character device
        }
    }
    return rc;
}

int PLAT_Ioctl(int fd, unsigned long request, void *arg)
{
    EmulDev dev;
    if (!FindDev(fd, &dev) || dev.kind == DevKind::Progress) {
        // Board requests never reach a descriptor of the host.
        errno = ENOTTY;
        return -1;
    }
    if (dev.kind == DevKind::Nvram) {
        return SBX_NvramIoctl(dev.mtd.path, request, arg);
    }
    return SBX_MtdIoctl(fd, dev.mtd, request, arg);
}

// ---- shared with the emulations -------------------------------------------------

const std::string &SBX_Root()
{
    return g_root;
}

bool SBX_ReadWholeFile(const std::string &path, std::string *out)
{
    PLAT_FILE fp(std::fopen(path.c_str(), "rb"));
    if (!fp) {
        return false;
    }
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = std::fread(buf, 1, sizeof buf, fp.get())) > 0) {
        out->append(buf, n);
    }
    return true;
}

std::vector<std::string> SBX_Split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}
