// The sandbox build of the board boundary. Every fixed board path is rooted in
// the sandbox directory; MTD character devices and /dev/hal_nvram are emulated
// on plain files; the signal to init is recorded; sleeps are scaled.
//
// Emulated MTD device: a plain file "<dev>" with a description "<dev>.info"
// beside it (key=value lines):
//   type=4            MTD type byte (4 NAND, 3 NOR as the kernel numbers them)
//   size=N erasesize=N writesize=N oobsize=N
//   bad=3,17          bad erase blocks by index (NAND)
//   badblock=0|1      whether MEMGETBADBLOCK is supported (default 1; the
//                     kernel answers it on NOR too, with 0 for every block)
//   fail=erase,write,read,unlock   requests that fail with EIO (fault tests)
// The file holds the flash bytes inverted, so that a sparse (all-zero) file is
// an erased (all-0xFF) chip; tools/board dump decodes it.
//
// Emulated NVRAM device: "<root>/dev/hal_nvram", lines "name=value".
// "<root>/dev/hal_nvram.fail" containing "get" or "set" makes that request fail.
#include "platform/board.h"
#include "platform/platform.h"
#include "platform/platform_impl.h"
#include "platform/text.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

std::string g_root;       // sandbox root, no trailing '/'
double g_sleepScale = 1.0;

enum class DevKind { Mtd, Nvram };

struct EmulDev {
    DevKind kind = DevKind::Mtd;
    std::string path;
    std::uint8_t type = PLAT_MTD_NANDFLASH;
    std::uint32_t size = 0;
    std::uint32_t erasesize = 0x20000;
    std::uint32_t writesize = 2048;
    std::uint32_t oobsize = 64;
    bool badblockQuery = true;
    std::set<std::uint32_t> bad;   // erase-block indices
    std::set<std::string> fail;    // requests that fail with EIO
    bool writable = false;         // opened for writing (needed to erase or unlock)
};

std::mutex g_devLock;
std::map<int, EmulDev> g_devs;

bool ReadWholeFile(const std::string &path, std::string *out)
{
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr) {
        return false;
    }
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) {
        out->append(buf, n);
    }
    std::fclose(fp);
    return true;
}

std::vector<std::string> Split(const std::string &s, char sep)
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

bool ParseInfo(const std::string &infoPath, EmulDev *dev)
{
    std::string text;
    if (!ReadWholeFile(infoPath, &text)) {
        return false;
    }
    bool badblockSet = false;
    for (std::string &line : Split(text, '\n')) {
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, eq);
        std::string val = line.substr(eq + 1);
        unsigned long num = std::strtoul(val.c_str(), nullptr, 0);
        if (key == "type") {
            if (val == "nand") {
                dev->type = PLAT_MTD_NANDFLASH;
            } else if (val == "nor") {
                dev->type = PLAT_MTD_NORFLASH;
            } else {
                dev->type = static_cast<std::uint8_t>(num);
            }
        } else if (key == "size") {
            dev->size = static_cast<std::uint32_t>(num);
        } else if (key == "erasesize") {
            dev->erasesize = static_cast<std::uint32_t>(num);
        } else if (key == "writesize") {
            dev->writesize = static_cast<std::uint32_t>(num);
        } else if (key == "oobsize") {
            dev->oobsize = static_cast<std::uint32_t>(num);
        } else if (key == "badblock") {
            dev->badblockQuery = num != 0;
            badblockSet = true;
        } else if (key == "bad") {
            for (const std::string &b : Split(val, ',')) {
                if (!b.empty()) {
                    dev->bad.insert(static_cast<std::uint32_t>(std::strtoul(b.c_str(), nullptr, 0)));
                }
            }
        } else if (key == "fail") {
            for (const std::string &f : Split(val, ',')) {
                if (!f.empty()) {
                    dev->fail.insert(f);
                }
            }
        }
    }
    if (!badblockSet) {
        dev->badblockQuery = true;
    }
    if (dev->erasesize == 0) {
        dev->erasesize = 1;
    }
    if (dev->writesize == 0) {
        dev->writesize = 1;
    }
    return true;
}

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

bool HasBadBlock(const EmulDev &dev, std::uint64_t start, std::uint64_t len)
{
    if (len == 0) {
        return false;
    }
    std::uint64_t first = start / dev.erasesize;
    std::uint64_t last = (start + len - 1) / dev.erasesize;
    for (std::uint32_t b : dev.bad) {
        if (b >= first && b <= last) {
            return true;
        }
    }
    return false;
}

void Invert(unsigned char *p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        p[i] = static_cast<unsigned char>(~p[i]);
    }
}

// The kernel's internal "operation not supported" (ENOTSUPP, not EOPNOTSUPP):
// what its raw NAND layer answers to lock and unlock requests.
constexpr int kKernelENOTSUPP = 524;

// Erased flash is a hole (or zeros) in the inverted backing file.
int EraseBytes(int fd, std::uint64_t start, std::uint64_t len)
{
    if (len == 0 || fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start),
                              static_cast<off_t>(len)) == 0) {
        return 0;
    }
    static const unsigned char zeros[8192] = {};
    for (std::uint64_t done = 0; done < len;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof zeros, len - done));
        if (pwrite(fd, zeros, n, static_cast<off_t>(start + done)) != static_cast<ssize_t>(n)) {
            errno = EIO;
            return -1;
        }
        done += n;
    }
    return 0;
}

int EmulErase(int fd, const EmulDev &dev, const FLASH_ERASE_INFO_S *ei, bool unlock)
{
    std::uint64_t start = ei->start;
    std::uint64_t len = ei->length;
    // As the kernel's MTD character device: requests that change the flash
    // need a descriptor opened for writing, and the range must lie inside it.
    if (!dev.writable) {
        errno = EPERM;
        return -1;
    }
    if (unlock && dev.type == PLAT_MTD_NANDFLASH) {
        errno = kKernelENOTSUPP;
        return -1;
    }
    if (start >= dev.size || len > dev.size - start) {
        errno = EINVAL;
        return -1;
    }
    if (unlock) {
        // The CFI NOR drivers unlock whole erase blocks only.
        if (start % dev.erasesize != 0 || len % dev.erasesize != 0) {
            errno = EINVAL;
            return -1;
        }
        if (dev.fail.count("unlock") != 0) {
            errno = EIO;
            return -1;
        }
        char line[PLAT_PATH_MAX + 64];
        (void)TEXT_Format(line, "MEMUNLOCK %s %u %u", std::string(PLAT_BoardView(dev.path)).c_str(),
                          ei->start, ei->length);
        PLAT_SandboxRecord(line);
        return 0;
    }
    if (start % dev.erasesize != 0 || len % dev.erasesize != 0) {
        errno = EINVAL;
        return -1;
    }
    if (dev.fail.count("erase") != 0) {
        errno = EIO;
        return -1;
    }
    // As the kernel's NAND layer: the blocks are erased in order and the
    // request stops with EIO at the first bad block, the blocks before it
    // already erased.
    for (std::uint64_t at = start; at < start + len; at += dev.erasesize) {
        if (HasBadBlock(dev, at, dev.erasesize)) {
            if (EraseBytes(fd, start, at - start) != 0) {
                return -1;
            }
            errno = EIO;
            return -1;
        }
    }
    return EraseBytes(fd, start, len);
}

int EmulMtdIoctl(int fd, const EmulDev &dev, unsigned long request, void *arg)
{
    switch (request) {
    case PLAT_MEMGETINFO: {
        auto *info = static_cast<MTD_INFO_S *>(arg);
        std::memset(info, 0, sizeof *info);
        info->type = dev.type;
        info->flags = dev.type == PLAT_MTD_NANDFLASH ? MTD_CAP_NANDFLASH : MTD_CAP_NORFLASH;
        info->size = dev.size;
        info->erasesize = dev.erasesize;
        info->writesize = dev.writesize;
        info->oobsize = dev.type == PLAT_MTD_NANDFLASH ? dev.oobsize : 0;
        return 0;
    }
    case PLAT_MEMERASE:
        return EmulErase(fd, dev, static_cast<const FLASH_ERASE_INFO_S *>(arg), false);
    case PLAT_MEMUNLOCK:
        return EmulErase(fd, dev, static_cast<const FLASH_ERASE_INFO_S *>(arg), true);
    case PLAT_MEMGETBADBLOCK: {
        if (!dev.badblockQuery) {
            errno = EOPNOTSUPP;
            return -1;
        }
        auto ofs = *static_cast<const loff_t *>(arg);
        if (ofs < 0 || static_cast<std::uint64_t>(ofs) >= dev.size) {
            errno = EINVAL;
            return -1;
        }
        return dev.bad.count(static_cast<std::uint32_t>(static_cast<std::uint64_t>(ofs) / dev.erasesize)) != 0 ? 1
                                                                                                               : 0;
    }
    default:
        errno = ENOTTY;
        return -1;
    }
}

// NVRAM variables file: "name=value" lines.
bool NvramLoad(const std::string &path, std::vector<std::pair<std::string, std::string>> *vars)
{
    std::string text;
    if (!ReadWholeFile(path, &text)) {
        return false;
    }
    vars->clear();
    for (std::string &line : Split(text, '\n')) {
        std::size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) {
            continue;
        }
        vars->emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return true;
}

bool NvramFails(const char *what)
{
    std::string text;
    if (!ReadWholeFile(g_root + "/dev/hal_nvram.fail", &text)) {
        return false;
    }
    return text.find(what) != std::string::npos;
}

int EmulNvramIoctl(const EmulDev &dev, unsigned long request, void *arg)
{
    auto *env = static_cast<NVRAM_ENV_S *>(arg);
    std::string name(env->szName, TEXT_FieldLen(env->szName, sizeof env->szName));
    std::vector<std::pair<std::string, std::string>> vars;
    if (request == NVRAM_IOC_GET) {
        if (NvramFails("get") || !NvramLoad(dev.path, &vars)) {
            errno = EIO;
            return -1;
        }
        for (const auto &[k, v] : vars) {
            if (k == name) {
                std::memset(env->szValue, 0, sizeof env->szValue);
                (void)TEXT_Copy(env->szValue, v);
                return 0;
            }
        }
        errno = ENOENT;
        return -1;
    }
    if (request == NVRAM_IOC_SET) {
        std::string value(env->szValue, TEXT_FieldLen(env->szValue, sizeof env->szValue));
        if (NvramFails("set") || name.empty() || name.find_first_of("=\n") != std::string::npos ||
            value.find('\n') != std::string::npos || !NvramLoad(dev.path, &vars)) {
            errno = EIO;
            return -1;
        }
        bool found = false;
        for (auto &[k, v] : vars) {
            if (k == name) {
                v = value;
                found = true;
            }
        }
        if (!found) {
            vars.emplace_back(name, value);
        }
        std::string text;
        for (const auto &[k, v] : vars) {
            text += k + "=" + v + "\n";
        }
        std::string tmp = dev.path + ".new";
        FILE *fp = std::fopen(tmp.c_str(), "wb");
        if (fp == nullptr) {
            errno = EIO;
            return -1;
        }
        bool ok = std::fwrite(text.data(), 1, text.size(), fp) == text.size();
        ok = (std::fclose(fp) == 0) && ok;
        if (!ok || std::rename(tmp.c_str(), dev.path.c_str()) != 0) {
            errno = EIO;
            return -1;
        }
        char line[NVRAM_NAME_LEN + NVRAM_VALUE_LEN + 32];
        (void)TEXT_Format(line, "NVRAM_SET %s=%s", name.c_str(), value.c_str());
        PLAT_SandboxRecord(line);
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

// Host device nodes that a sandboxed process may open for writing.
bool HostDevAllowed(std::string_view path)
{
    constexpr std::string_view allowed[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/tty",
                                            "/dev/stdout", "/dev/stderr"};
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
    struct stat st {};
    if (realpath(dir, real) == nullptr || stat(real, &st) != 0 || !S_ISDIR(st.st_mode) ||
        std::strcmp(real, "/") == 0) {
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

void PLAT_SandboxRecord(std::string_view line)
{
    if (g_root.empty()) {
        return;
    }
    std::string text;
    std::string_view rest = line;
    // Strip every occurrence of the root, so recorded lines read as on the board.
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
    std::string file = g_root + "/calls.log";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t w = write(fd, text.data(), text.size());
        (void)w;
        close(fd);
    }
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
    dev.path = path;
    dev.writable = (flags & O_ACCMODE) != O_RDONLY;
    bool emulated = false;
    if (p == g_root + "/dev/hal_nvram") {
        dev.kind = DevKind::Nvram;
        emulated = true;
    } else if (ParseInfo(std::string(p) + ".info", &dev)) {
        dev.kind = DevKind::Mtd;
        emulated = true;
    }
    if (emulated) {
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
    if (dev.fail.count("read") != 0) {
        errno = EIO;
        return -1;
    }
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos < 0) {
        return -1;
    }
    if (static_cast<std::uint64_t>(pos) >= dev.size) {
        return 0;
    }
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, dev.size - static_cast<std::uint64_t>(pos)));
    ssize_t n = read(fd, buf, count);
    if (n > 0) {
        Invert(static_cast<unsigned char *>(buf), static_cast<std::size_t>(n));
    }
    // A sparse file may end before the device does: erased bytes read as 0xFF.
    if (n >= 0 && static_cast<std::size_t>(n) < count) {
        std::memset(static_cast<unsigned char *>(buf) + n, 0xFF, count - static_cast<std::size_t>(n));
        lseek(fd, pos + static_cast<off_t>(count), SEEK_SET);
        n = static_cast<ssize_t>(count);
    }
    return n;
}

ssize_t PLAT_Write(int fd, const void *buf, std::size_t count)
{
    EmulDev dev;
    if (!FindDev(fd, &dev) || dev.kind != DevKind::Mtd) {
        return write(fd, buf, count);
    }
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos < 0) {
        return -1;
    }
    auto upos = static_cast<std::uint64_t>(pos);
    if (count == 0) {
        return 0;
    }
    if (upos >= dev.size) {
        errno = ENOSPC;
        return -1;
    }
    count = static_cast<std::size_t>(std::min<std::uint64_t>(count, dev.size - upos));
    if (dev.type == PLAT_MTD_NANDFLASH && (upos % dev.writesize != 0 || count % dev.writesize != 0)) {
        errno = EINVAL;
        return -1;
    }
    if (dev.fail.count("write") != 0 || HasBadBlock(dev, upos, count)) {
        errno = EIO;
        return -1;
    }
    // Flash semantics: a write can only clear bits. Stored bytes are inverted,
    // so the new stored byte is old | ~data.
    const auto *src = static_cast<const unsigned char *>(buf);
    unsigned char chunk[65536];
    for (std::size_t done = 0; done < count;) {
        std::size_t n = std::min(sizeof chunk, count - done);
        ssize_t r = pread(fd, chunk, n, static_cast<off_t>(upos + done));
        if (r < 0) {
            return -1;
        }
        std::memset(chunk + r, 0, n - static_cast<std::size_t>(r));
        for (std::size_t i = 0; i < n; ++i) {
            chunk[i] = static_cast<unsigned char>(chunk[i] | static_cast<unsigned char>(~src[done + i]));
        }
        if (pwrite(fd, chunk, n, static_cast<off_t>(upos + done)) != static_cast<ssize_t>(n)) {
            errno = EIO;
            return -1;
        }
        done += n;
    }
    lseek(fd, pos + static_cast<off_t>(count), SEEK_SET);
    return static_cast<ssize_t>(count);
}

off_t PLAT_Lseek(int fd, off_t offset, int whence)
{
    EmulDev dev;
    if (!FindDev(fd, &dev) || dev.kind != DevKind::Mtd) {
        return lseek(fd, offset, whence);
    }
    // As the kernel's MTD character device: the position stays within
    // 0..size, measured against the device size (not the backing file's).
    off_t base = 0;
    if (whence == SEEK_CUR) {
        base = lseek(fd, 0, SEEK_CUR);
        if (base < 0) {
            return -1;
        }
    } else if (whence == SEEK_END) {
        base = static_cast<off_t>(dev.size);
    } else if (whence != SEEK_SET) {
        errno = EINVAL;
        return -1;
    }
    off_t pos = base + offset;
    if (pos < 0 || pos > static_cast<off_t>(dev.size)) {
        errno = EINVAL;
        return -1;
    }
    return lseek(fd, pos, SEEK_SET);
}

int PLAT_Fstat(int fd, struct stat *st)
{
    int rc = fstat(fd, st);
    EmulDev dev;
    if (rc == 0 && FindDev(fd, &dev)) {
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
    if (!FindDev(fd, &dev)) {
        // Board requests never reach a descriptor of the host.
        errno = ENOTTY;
        return -1;
    }
    if (dev.kind == DevKind::Nvram) {
        return EmulNvramIoctl(dev, request, arg);
    }
    return EmulMtdIoctl(fd, dev, request, arg);
}
