// Reading a file in one pass: a regular file through mapped windows, so that
// its bytes are used where the page cache holds them (no copy into a buffer);
// anything else through a page-aligned buffer.
#include "platform/platform.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace
{

// The buffer of the read path; page-aligned, as the kernel copies into an
// aligned buffer markedly faster than into one at an odd offset.
constexpr std::size_t kReadChunk = 256u << 10;
constexpr std::size_t kBufferAlign = 4096;

// A file that shrinks under its mapping (cut by another process) or whose
// medium fails raises SIGBUS at the access. Inside a mapped pass of this
// thread the pass then ends with EIO; anywhere else the signal keeps its
// default action.
thread_local sigjmp_buf *t_pBusJump = nullptr;

void OnBus(int sig, siginfo_t *, void *)
{
    if (t_pBusJump != nullptr) {
        siglongjmp(*t_pBusJump, 1);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void InstallBusHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {
        };
        sa.sa_sigaction = OnBus;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        (void)sigaction(SIGBUS, &sa, nullptr);
    });
}

// The window mapped at the moment, kept in memory so that the SIGBUS path
// can unmap it.
struct MAPPING_S {
    void *volatile pAddr = nullptr;
    volatile std::size_t len = 0;
};

void Unmap(MAPPING_S *pstMap)
{
    if (pstMap->pAddr != nullptr) {
        (void)munmap(pstMap->pAddr, pstMap->len);
        pstMap->pAddr = nullptr;
    }
}

// The mapped pass from *pPos to end. 0 done, -1 failed, 1 the file cannot be
// mapped from *pPos on (the caller reads the rest).
__attribute__((noinline)) int MapWindows(int fd, std::uint64_t *pPos, std::uint64_t end, PLAT_SCAN_FN pfnEach,
                                         void *pCtx, MAPPING_S *pstMap)
{
    const long lPage = sysconf(_SC_PAGESIZE);
    const std::uint64_t page = lPage > 0 ? static_cast<std::uint64_t>(lPage) : kBufferAlign;
    while (*pPos < end) {
        std::uint64_t base = *pPos / page * page;
        std::size_t len = PLAT_MinSize(end - base, PLAT_SCAN_WINDOW);
        void *pAddr = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(base));
        if (pAddr == MAP_FAILED) {
            return 1;
        }
        pstMap->len = len;
        pstMap->pAddr = pAddr;
        (void)madvise(pAddr, len, MADV_SEQUENTIAL);
        std::size_t skip = PLAT_MinSize(*pPos - base, len);
        int rc = pfnEach(pCtx, static_cast<const unsigned char *>(pAddr) + skip, len - skip);
        Unmap(pstMap);
        if (rc != 0) {
            return -1;
        }
        *pPos = base + len;
    }
    return 0;
}

int ScanMapped(int fd, std::uint64_t *pPos, std::uint64_t end, PLAT_SCAN_FN pfnEach, void *pCtx)
{
    InstallBusHandler();
    (void)posix_fadvise(fd, static_cast<off_t>(*pPos), static_cast<off_t>(end - *pPos), POSIX_FADV_SEQUENTIAL);
    MAPPING_S stMap;
    sigjmp_buf jump;
    sigjmp_buf *pOuter = t_pBusJump;
    if (sigsetjmp(jump, 1) != 0) {
        t_pBusJump = pOuter;
        Unmap(&stMap);
        errno = EIO;
        return -1;
    }
    t_pBusJump = &jump;
    int rc = MapWindows(fd, pPos, end, pfnEach, pCtx, &stMap);
    t_pBusJump = pOuter;
    return rc;
}

int ScanRead(int fd, std::uint64_t pos, std::uint64_t end, PLAT_SCAN_FN pfnEach, void *pCtx)
{
    PLAT_MALLOC<unsigned char> buf(static_cast<unsigned char *>(std::aligned_alloc(kBufferAlign, kReadChunk)));
    if (!buf) {
        errno = ENOMEM;
        return -1;
    }
    if (PLAT_Lseek(fd, static_cast<off_t>(pos), SEEK_SET) < 0) {
        return -1;
    }
    while (pos < end) {
        std::size_t want = PLAT_MinSize(end - pos, kReadChunk);
        ssize_t n = PLAT_ReadRetry(fd, buf.get(), want);
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        if (pfnEach(pCtx, buf.get(), static_cast<std::size_t>(n)) != 0) {
            return -1;
        }
        pos += static_cast<std::uint64_t>(n);
    }
    return 0;
}

} // namespace

int PLAT_ScanFile(int fd, std::uint64_t offset, std::uint64_t length, PLAT_SCAN_FN pfnEach, void *pCtx)
{
    struct stat st = {};
    if (PLAT_Fstat(fd, &st) != 0) {
        return -1;
    }
    std::uint64_t pos = offset;
    std::uint64_t end = offset + std::min(length, UINT64_MAX - offset);
    if (S_ISREG(st.st_mode)) {
        end = std::min(end, static_cast<std::uint64_t>(st.st_size));
        int rc = pos < end ? ScanMapped(fd, &pos, end, pfnEach, pCtx) : 0;
        if (rc != 1) {
            return rc;
        }
    }
    return ScanRead(fd, pos, end, pfnEach, pCtx);
}
