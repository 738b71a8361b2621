#define LOG_MODULE "update_comm"
#include "core/log.h"
#include "core/paths.h"

#include "core/runner.h"

#include "platform/platform.h"
#include "platform/text.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>

int g_bAppKilled = 0;

namespace
{

constexpr std::size_t kArgSlots = 31; // 30 words and the terminating null
constexpr std::size_t kArgMaxWords = kArgSlots - 1;
constexpr std::size_t kArgSlotLen = 64; // a word holds at most 63 characters

struct ArgBlock {
    char aszSlot[kArgSlots][kArgSlotLen];
};
static_assert(sizeof(ArgBlock) == 1984);

bool IsSeparator(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

bool UPDATE_FormatCmd(UPDATE_CMD_BUF &buf, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int rc = TEXT_VFormat(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (rc != 0) {
        LOGP("command line too long, not run: %s", buf);
        return false;
    }
    return true;
}

namespace
{

// A raw wait status as the runner reports it: 0, -1, or the exit code.
int MapStatus(int iStatus)
{
    if (iStatus == 0) {
        return 0;
    }
    if (iStatus < 0 || WIFSIGNALED(iStatus)) {
        return -1;
    }
    return WEXITSTATUS(iStatus);
}

} // namespace

int UPDATE_ShellCmd(const char *pszCmd)
{
    return MapStatus(PLAT_System(pszCmd));
}

int UPDATE_ShellCmdBounded(const char *pszCmd, unsigned uSeconds)
{
    int iStatus = PLAT_SystemBounded(pszCmd, uSeconds);
    return iStatus == PLAT_SYSTEM_TIMED_OUT ? UPDATE_CMD_TIMED_OUT : MapStatus(iStatus);
}

namespace
{

// Cuts the command line into the word block as the direct path runs it:
// words at blanks and tabs only, no quoting, so a quoted phrase stays split
// like any other text. The number of words, or -1 after the message when the
// line breaks a limit of the block (length, word count, word length).
int SplitWords(const char *pszCmdline, ArgBlock *pstBlock)
{
    std::size_t ulLen = std::strlen(pszCmdline);
    if (ulLen >= UPDATE_CMD_LEN) {
        LOGP("Invalid argument: cmd len %d", static_cast<int>(ulLen));
        return -1;
    }
    char szWork[UPDATE_CMD_LEN];
    (void)TEXT_Copy(szWork, pszCmdline);
    std::size_t ulWords = 0;
    for (char *p = szWork; *p != '\0';) {
        while (IsSeparator(*p)) {
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        char *pszWord = p;
        while (*p != '\0' && !IsSeparator(*p)) {
            ++p;
        }
        std::size_t ulWordLen = static_cast<std::size_t>(p - pszWord);
        if (ulWords >= kArgMaxWords || ulWordLen >= kArgSlotLen) {
            LOGP("Invalid argument: arg num %d arg len %d", static_cast<int>(ulWords), static_cast<int>(ulWordLen));
            return -1;
        }
        if (pstBlock != nullptr) {
            std::memcpy(pstBlock->aszSlot[ulWords], pszWord, ulWordLen);
            pstBlock->aszSlot[ulWords][ulWordLen] = '\0';
        }
        ++ulWords;
    }
    if (ulWords == 0) {
        // Nothing to start; an empty program name must never reach exec.
        LOGP("Invalid argument: empty cmd");
        return -1;
    }
    return static_cast<int>(ulWords);
}

} // namespace

int UPDATE_CheckCmdLine(const char *pszCmdline)
{
    return SplitWords(pszCmdline, nullptr) < 0 ? -1 : 0;
}

int UPDATE_ExecCmd(const char *pszCmdline)
{
    if (std::strlen(pszCmdline) >= UPDATE_CMD_LEN) {
        return SplitWords(pszCmdline, nullptr); // refused with its message, nothing allocated
    }
    PLAT_MALLOC<ArgBlock> pstBlock(static_cast<ArgBlock *>(std::calloc(1, sizeof(ArgBlock))));
    if (!pstBlock) {
        return errno;
    }
    char *apszArgv[kArgSlots];
    for (std::size_t i = 0; i < kArgSlots; ++i) {
        apszArgv[i] = pstBlock->aszSlot[i];
    }
    int iWords = SplitWords(pszCmdline, pstBlock.get());
    if (iWords < 0) {
        return -1;
    }
    auto ulWords = static_cast<std::size_t>(iWords);
    char *pszSaved = apszArgv[ulWords];
    apszArgv[ulWords] = nullptr;
    int iRet = UPDATE_SpawnWait(apszArgv);
    apszArgv[ulWords] = pszSaved;
    return iRet;
}

int UPDATE_SpawnWait(char *const argv[])
{
    int iExecErrno = 0;
    pid_t pid = PLAT_Spawn(argv, &iExecErrno);
    if (pid < 0) {
        LOGP("Failed to vfork %s", std::strerror(errno));
        return pid;
    }
    if (iExecErrno != 0) {
        // The child could not start its program and has exited with status 1.
        LOGP("Failed to exe cmd %s", std::strerror(iExecErrno));
    }
    int iStatus = 0;
    for (;;) {
        pid_t w = PLAT_WaitPid(pid, &iStatus, WUNTRACED | WCONTINUED);
        if (w < 0 && errno == EINTR) {
            continue; // a signal for this thread; the child is still ours to reap
        }
        if (w != pid) {
            LOGP("Failed to waitpid %s", std::strerror(errno));
            return -1;
        }
        if (WIFSIGNALED(iStatus)) {
            LOGP("%d killed by signal %d", pid, WTERMSIG(iStatus));
        } else if (WIFSTOPPED(iStatus)) {
            LOGP("%d stopped by signal %d", pid, WSTOPSIG(iStatus));
        } else if (WIFCONTINUED(iStatus)) {
            LOGP("%d continued by signal", pid);
        }
        if (WIFEXITED(iStatus) || WIFSIGNALED(iStatus)) {
            break;
        }
    }
    if (WIFSIGNALED(iStatus)) {
        return -1;
    }
    return WEXITSTATUS(iStatus);
}

int UPDATE_KillAppProcs()
{
    g_bAppKilled = 1;
    // The same command line, started without a shell (its words need none).
    return UPDATE_ExecCmd("killall daemon core");
}

// "rm -rf /tmp/Program.bin /tmp/psResult", served by code.
void UPDATE_RemoveTmpFiles()
{
    (void)PLAT_RemoveTree(PLAT_Path(UPDATE_PACKAGE_PATH).sz);
    (void)PLAT_RemoveTree(PLAT_Path(UPDATE_PS_RESULT_PATH).sz);
}

// The same and "rm -rf /tmp/update_rate.log".
void UPDATE_RemoveTmpAndRate()
{
    UPDATE_RemoveTmpFiles();
    (void)PLAT_RemoveTree(PLAT_Path(UPDATE_RATE_PATH).sz);
}
