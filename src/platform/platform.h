// The board boundary. Every fixed path of the board, every shell command,
// exec, ioctl, sleep, clock read and the reboot signal of this program goes
// through these functions; no other folder calls the OS for them.
//
// Both builds share the shell, exec and wait, sleeps, terminal, file-system
// and library calls (platform_common.cpp); behind the same declarations two
// builds differ:
//  - device (platform_device.cpp): the literal paths, clock, open, ioctl,
//    sync and signal to init of the recorder;
//  - sandbox (platform_sandbox.cpp): every board path is rooted in the
//    directory named by $UPDATE_SANDBOX, MTD character devices
//    (mtd_sandbox.cpp, with the flash fault plan of flashfault_sandbox.cpp)
//    and the NVRAM device (nvram_sandbox.cpp) are emulated on plain files,
//    the signal to init is recorded instead of sent, and sleeps can be
//    shortened ($UPDATE_SLEEP_SCALE).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string_view>

struct termios;
struct stat;

// ---- start-up --------------------------------------------------------------

// Prepares the boundary for this process. The sandbox build checks its root
// and stand-ins and puts the board's tool folders first on PATH. Returns 0, or
// -1 after a message on standard error (the program must then stop).
[[nodiscard]] int PLAT_Init();

// 1 in the sandbox build, 0 in the device build.
bool PLAT_IsSandbox();

// ---- fixed board paths -----------------------------------------------------

constexpr std::size_t PLAT_PATH_MAX = 512;

// A board path as this build sees it. The text lives in the record, so a
// temporary is valid until the end of the full expression:
//   fopen(PLAT_Path("/var/log/update.log").sz, "a+")
struct PLAT_PATH_S {
    char sz[PLAT_PATH_MAX];
    operator const char *() const { return sz; }
};

// Maps a fixed board path ("/tmp/...", "/dev/mtd4", "/proc/board_type",
// "/.version", "/usr/sbin/nandwrite", ...). Device: unchanged. Sandbox: the
// sandbox root followed by the path. "/proc/self/..." stays the process's own.
PLAT_PATH_S PLAT_Path(std::string_view boardPath);

// The recorder's trusted-keys file (the build setting UPDATE_TRUSTED_KEYS,
// by default /etc/update/trusted-keys), as PLAT_Path maps it.
PLAT_PATH_S PLAT_TrustedKeysPath();

// Inverse for messages of tests and stand-ins: strips the sandbox root from
// the start of a path (device: unchanged).
std::string_view PLAT_BoardView(std::string_view hostPath);

// True when an interface of the recorder's board support is present
// (/proc/board_type or /dev/hal_nvram): the process runs on the board. A PC
// has neither; a recorder whose NVRAM driver failed to load still has
// /proc/board_type, and an update must still be able to repair it.
[[nodiscard]] bool PLAT_BoardPresent();

// ---- shell and processes ---------------------------------------------------

// Commands started through PLAT_System, PLAT_Popen and PLAT_Spawn get
// /dev/null as their standard input: none of them may wait for an answer.
// While one of these lives on a thread, the commands that thread starts keep
// the terminal instead (a launched copy of this tool asks its own question).
struct PLAT_KEEP_TERMINAL_S {
    PLAT_KEEP_TERMINAL_S();
    ~PLAT_KEEP_TERMINAL_S();
    PLAT_KEEP_TERMINAL_S(const PLAT_KEEP_TERMINAL_S &) = delete;
    PLAT_KEEP_TERMINAL_S &operator=(const PLAT_KEEP_TERMINAL_S &) = delete;

  private:
    bool m_bPrevious;
};

// system(3): the raw wait status (or -1).
int PLAT_System(const char *cmd);

// PLAT_System with a time limit, for a command that may hang: it runs in a
// process group of its own, and one that has not ended after `seconds`
// (sandbox: scaled, but never under ten seconds, so that a loaded test
// machine does not cut a sound command) is killed with its whole group.
// The raw wait status, -1 when it could not start, or PLAT_SYSTEM_TIMED_OUT
// (a child that does not even die then is left, never waited for).
constexpr int PLAT_SYSTEM_TIMED_OUT = -2;
[[nodiscard]] int PLAT_SystemBounded(const char *cmd, unsigned seconds);

struct PLAT_PipeCloser {
    void operator()(FILE *fp) const;
};
using PLAT_PIPE = std::unique_ptr<FILE, PLAT_PipeCloser>;
// popen(3) for reading a command's output; empty when it cannot start.
PLAT_PIPE PLAT_Popen(const char *cmd);

// Starts argv[0] (looked up along PATH) in a child that shares memory with
// the parent until exec (vfork semantics). Returns the child's pid, or a
// negative value when no child was created (errno set). When the child could
// not exec, *execErrno receives its errno and the child exits with status 1.
pid_t PLAT_Spawn(char *const argv[], int *execErrno);
// waitpid(2) with the given options; returns its result, errno set on -1.
pid_t PLAT_WaitPid(pid_t pid, int *status, int options);

// Replaces the process image with path, same argv and environment. Returns
// only on failure (-1, errno set).
int PLAT_ExecSelf(const char *path, char *const argv[]);

// Reads /proc/self/exe into buf (terminated). Returns the length, or -1 with
// errno set; ENAMETOOLONG when it does not fit.
ssize_t PLAT_ReadSelfExe(char *buf, std::size_t size);

// ---- time ------------------------------------------------------------------

// Seconds since the epoch (sandbox: $UPDATE_FAKE_TIME when set).
std::time_t PLAT_Time();
// Sleeps (sandbox: scaled by $UPDATE_SLEEP_SCALE).
void PLAT_Sleep(unsigned seconds);
void PLAT_SleepMs(unsigned milliseconds);
// Waits until fd is readable or the time has passed (sandbox: scaled); a
// negative fd only sleeps. 1 readable, 0 time passed, -1 error.
int PLAT_WaitReadable(int fd, unsigned milliseconds);

// ---- reboot ----------------------------------------------------------------

// sync(2) of all file systems.
void PLAT_Sync();
// SIGTERM to process 1 (sandbox: recorded as "kill -TERM 1" in the calls file).
void PLAT_SignalInit();

// ---- devices: MTD, NVRAM and files that may be either ------------------------

// open/close/read/write/lseek/fstat/ioctl on descriptors that may be MTD
// character devices or /dev/hal_nvram. The sandbox build emulates those
// devices on plain files: MEMGETINFO, MEMERASE, MEMGETBADBLOCK, MEMUNLOCK,
// flash write semantics (bits only go from 1 to 0) and the NVRAM get and set
// requests. Paths are host paths (already mapped with PLAT_Path).
int PLAT_Open(const char *path, int flags, mode_t mode = 0);
int PLAT_Close(int fd);
ssize_t PLAT_Read(int fd, void *buf, std::size_t count);
ssize_t PLAT_Write(int fd, const void *buf, std::size_t count);
off_t PLAT_Lseek(int fd, off_t offset, int whence);
int PLAT_Fstat(int fd, struct stat *st);
int PLAT_Ioctl(int fd, unsigned long request, void *arg);

// ---- the I/O and ownership kit ---------------------------------------------

// One PLAT_Read or PLAT_Write, repeated while it fails with EINTR; the
// call's result.
ssize_t PLAT_ReadRetry(int fd, void *buf, std::size_t count);
ssize_t PLAT_WriteRetry(int fd, const void *buf, std::size_t count);
// Reads until count bytes or the end of the file, again after a partial read
// or EINTR. The bytes read, or -1 on a read error (errno set), also after
// some bytes arrived. *pDone, when given, receives the bytes read either way.
[[nodiscard]] ssize_t PLAT_ReadAll(int fd, void *buf, std::size_t count, std::size_t *pDone = nullptr);
// Writes all of count bytes, again after a partial write or EINTR. 0; -1 on
// a write error (errno set); 1 when a write took nothing (errno unchanged).
// *pDone, when given, receives the bytes written either way.
[[nodiscard]] int PLAT_WriteAll(int fd, const void *buf, std::size_t count, std::size_t *pDone = nullptr);

// Counts the good erase blocks of an MTD device (fd from PLAT_Open) among
// the blocks that the bytes [ullStart, ullEnd) touch, asking MEMGETBADBLOCK
// block by block, and stops once ulNeed are found. A device that does not
// support the request (EOPNOTSUPP: NOR chips) has none bad. 0 with *pulGood
// set, or -1 (errno set) when a request fails otherwise.
[[nodiscard]] int PLAT_CountGoodBlocks(int fd, std::uint32_t ulEraseSize, std::uint64_t ullStart, std::uint64_t ullEnd,
                                       std::uint32_t ulNeed, std::uint32_t *pulGood);

// RAII guard for a descriptor from PLAT_Open; keeps errno across the close.
class PLAT_FD
{
  public:
    PLAT_FD() = default;
    explicit PLAT_FD(int fd) : m_fd(fd) {}
    PLAT_FD(const PLAT_FD &) = delete;
    PLAT_FD &operator=(const PLAT_FD &) = delete;
    PLAT_FD(PLAT_FD &&o) noexcept : m_fd(o.release()) {}
    PLAT_FD &operator=(PLAT_FD &&o) noexcept;
    ~PLAT_FD() { reset(); }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release()
    {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1);

  private:
    int m_fd = -1;
};

// A FILE* from fopen (PLAT_OpenText among others), closed when the guard
// goes; a caller that needs fclose's status releases it and closes itself.
struct PLAT_FileCloser {
    void operator()(FILE *fp) const;
};
using PLAT_FILE = std::unique_ptr<FILE, PLAT_FileCloser>;

// A block from malloc, calloc or realloc, released with free():
// PLAT_MALLOC<char> or PLAT_MALLOC<UPDATE_REQUEST_S>.
struct PLAT_FreeDeleter {
    void operator()(void *p) const;
};
template <typename T> using PLAT_MALLOC = std::unique_ptr<T, PLAT_FreeDeleter>;

// ---- reading a file in one pass -----------------------------------------------

// Called with each piece of a file in order; 0 goes on, anything else stops
// the pass.
using PLAT_SCAN_FN = int (*)(void *pCtx, const unsigned char *pData, std::size_t len);
// Largest piece PLAT_ScanFile hands over.
constexpr std::size_t PLAT_SCAN_WINDOW = 2u << 20;

// Hands the bytes [offset, offset + length) of the open file fd to pfnEach in
// pieces of at most PLAT_SCAN_WINDOW bytes, ending early at the end of the
// file. A regular file is mapped a window at a time with sequential advice,
// so its bytes are read where the page cache holds them; anything else (a
// device, a file that cannot be mapped) is read into a page-aligned buffer
// with PLAT_Read. The file position is left unspecified. Returns 0 when
// every piece was handed over, or -1: a failed read (errno set; EIO when the
// file shrank or its medium failed under the mapping), or pfnEach stopped
// the pass (errno as it left it).
[[nodiscard]] int PLAT_ScanFile(int fd, std::uint64_t offset, std::uint64_t length, PLAT_SCAN_FN pfnEach, void *pCtx);

// The smaller of a 64-bit count (a file offset or length) and a size_t
// limit, as a size_t. A template, as the cast that a 32-bit size_t needs is
// a useless one where size_t has 64 bits.
template <typename Count> constexpr std::size_t PLAT_MinSize(Count n, std::size_t limit)
{
    return n < limit ? static_cast<std::size_t>(n) : limit;
}

// ---- file commands served by code ----------------------------------------------

// The exit status of a cp, rm or ln that failed; what the functions below
// return in its place, so that callers pass on the status the command gave.
constexpr int PLAT_CMD_FAILED = 1;

// What "cat PATH" would hand a reader: the file opened for reading, or empty
// when it cannot be opened (cat then prints nothing).
PLAT_FILE PLAT_OpenText(const char *path);
// "rm -rf PATH": removes a file or link (never what a link points to) or a
// whole directory tree; a path that does not exist is no failure. 0, or
// PLAT_CMD_FAILED with errno when something could not be removed.
[[nodiscard]] int PLAT_RemoveTree(const char *path);
// "rm -f PATH": removes a file or link; a missing one is no failure. 0 or
// PLAT_CMD_FAILED.
[[nodiscard]] int PLAT_RemoveFile(const char *path);
// "ln -s TARGET LINK": 0, or PLAT_CMD_FAILED with errno (EEXIST when LINK
// exists).
[[nodiscard]] int PLAT_Symlink(const char *target, const char *link);
// "cp -f SRC DST" of a file: DST ends up holding SRC's bytes (read in one
// pass with PLAT_ScanFile). A new DST gets SRC's permission bits, an
// existing one keeps its own; a DST that cannot be opened for writing (a
// running program) is removed and made anew. 0, or PLAT_CMD_FAILED with errno.
[[nodiscard]] int PLAT_CopyFile(const char *src, const char *dst);
// "cp -f SRC DST" that never shows a partial DST: SRC's bytes go to a new
// file beside DST (PLAT_NEW_FILE, exactly mode), which then takes DST's name
// by rename. A process that runs DST keeps its own file, and a copy that
// does not come out whole is removed, leaving DST as it was. DST is then
// this process's own file (PLAT_IsOwnFile). 0, or PLAT_CMD_FAILED (the status
// cp returns) with errno.
[[nodiscard]] int PLAT_CopyFileWhole(const char *src, const char *dst, mode_t mode);

// ---- files at fixed names in a shared directory ------------------------------
// Anyone may place a file or a link at a fixed name in /tmp before the tool
// runs. Every file the tool makes there is therefore made anew, never opened
// where it stands, and a tool there runs only when this process made it.

// The modes of what the tool makes there: a program, and data.
constexpr mode_t PLAT_TOOL_MODE = 0700;
constexpr mode_t PLAT_DATA_MODE = 0600;

// A new empty file at path: what stood there (a file or a link, never what
// a link points to) is removed, then path is created with O_CREAT | O_EXCL |
// O_NOFOLLOW and given exactly mode (the umask plays no part). The file is
// this process's own (PLAT_IsOwnFile). A descriptor open for reading and
// writing, or -1 with errno; a folder, device or pipe at the name is left
// alone (EEXIST).
[[nodiscard]] int PLAT_CreateFresh(const char *path, mode_t mode);
// PLAT_CreateFresh as a stream opened with fopenMode ("w", "w+b"); empty
// on failure (errno set).
PLAT_FILE PLAT_CreateFreshStream(const char *path, mode_t mode, const char *fopenMode);
// PLAT_CreateFresh, closed at once: for a file that a command then writes
// by name (the shell's ">" or a fetch tool's -l truncates this file and
// cannot be led elsewhere). 0, or -1 with errno.
[[nodiscard]] int PLAT_MakeFresh(const char *path, mode_t mode);

// A file of its own beside dst ("dst.<pid>.<n>", O_EXCL | O_NOFOLLOW,
// exactly mode) that takes dst's name by rename only when put in place, so
// that no one ever sees or runs a partial dst. Removed when the record goes
// without having been put in place.
class PLAT_NEW_FILE
{
  public:
    PLAT_NEW_FILE() = default;
    PLAT_NEW_FILE(const PLAT_NEW_FILE &) = delete;
    PLAT_NEW_FILE &operator=(const PLAT_NEW_FILE &) = delete;
    ~PLAT_NEW_FILE();
    // Creates the file; 0, or -1 with errno.
    [[nodiscard]] int create(const char *dst, mode_t mode);
    int fd() const { return m_fd.get(); }
    // Closes the file and renames it to dst, which is then this process's
    // own file. 0, or -1 with errno (the file is then removed).
    [[nodiscard]] int putInPlace();

  private:
    PLAT_FD m_fd;
    char m_szNew[PLAT_PATH_MAX] = {};
    char m_szDst[PLAT_PATH_MAX] = {};
};

// The directory of this tool's own copy of the package: made by the run
// (mode 0700) in /tmp, where no one else can change, add or swap a file.
constexpr char PLAT_PRIVATE_DIR[] = "/tmp/updatepkg";
// The package's name in it.
constexpr char PLAT_PRIVATE_PACKAGE[] = "/tmp/updatepkg/Program.bin";
// True when path names (not followed) a directory owned by this process's
// user with exactly mode 0700: only this user can reach or change what it
// holds.
[[nodiscard]] bool PLAT_IsPrivateDir(const char *path);
// Makes path a new empty private directory (mkdir mode 0700, then exactly
// that mode). One left by an earlier run that is this user's own private
// directory is removed first (*pbStale true); anything else at the name (a
// link, a file, a directory of another user or mode) is left alone and the
// call fails with EEXIST. 0, or -1 with errno.
[[nodiscard]] int PLAT_MakePrivateDir(const char *path, bool *pbStale);
// Opens path for reading without following a link, and checks what was
// opened: a regular file of this process's user, with one name only, that
// group and others cannot write. The descriptor, or -1 with errno (EPERM
// when the file is not such a one).
[[nodiscard]] int PLAT_OpenPrivateFile(const char *path);

// True when path names (not followed) a regular file that this process
// made with one of the calls above and that is still that very file, owned
// by this process's user and writable by no one else: a file this run may
// execute.
[[nodiscard]] bool PLAT_IsOwnFile(const char *path);
// True when path names (not followed) a regular file owned by root (or by
// this process's user) that group and others cannot write: a board file
// this run may execute although it did not make it.
[[nodiscard]] bool PLAT_IsTrustedFile(const char *path);

// ---- terminal and file systems --------------------------------------------------

int PLAT_TcGetAttr(int fd, struct termios *t);
int PLAT_TcSetAttr(int fd, int action, const struct termios *t);
// statfs(2) f_type of the file system holding path, or -1 with errno.
[[nodiscard]] int PLAT_StatfsType(const char *path, long *type);
// flock(2).
int PLAT_Flock(int fd, int operation);

// ---- shared libraries ------------------------------------------------------

// dlopen(3) of a shared library by its file name (found along the loader's
// usual search path), all symbols bound at once and kept local. Returns the
// handle, or nullptr with the loader's reason in err (terminated, cut to
// fit). The library stays loaded for the life of the process.
void *PLAT_LoadLibrary(const char *pszName, char *pszErr, std::size_t errSize);
// dlsym(3) in a handle from PLAT_LoadLibrary. Returns the address, or nullptr
// with the reason in err.
void *PLAT_LibrarySymbol(void *pHandle, const char *pszSymbol, char *pszErr, std::size_t errSize);

// ---- sandbox only --------------------------------------------------------------

#ifdef UPDATE_SANDBOX_BUILD
// Roots the board in dir for this process (tests; normally from $UPDATE_SANDBOX).
void PLAT_SandboxSetRoot(const char *dir);
const char *PLAT_SandboxRoot();
// Appends one line to the sandbox calls file (root stripped).
void PLAT_SandboxRecord(std::string_view line);
#endif
