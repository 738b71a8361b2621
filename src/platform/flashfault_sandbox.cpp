// The sandbox board's flash fault plan: power cuts and failing requests at a
// chosen erase or write request of the emulated MTD devices, or get or set
// request of the emulated NVRAM device.
//
// "<root>/.board/flash-plan" holds one line "MODE N":
//   count N        only count and journal the requests
//   fail N         the Nth request fails with EIO and changes nothing
//   cut-before N   the power fails before the Nth request
//   cut-mid N      ... with the first half of its pages (or blocks) done
//   cut-after N    ... right after it
// Requests count from 1 across every process of the board (the tool, its
// applets, its handed-over copies, the stand-ins' writes), in
// "<root>/.board/flash-count" under an exclusive lock.
// "<root>/.board/flash-journal" gets one line per request ("N erase DEV
// OFFSET LENGTH", "N write DEV OFFSET LENGTH", "N get DEV NAME", "N set DEV
// NAME"), per write of the progress file ("progress TEXT"), and "cut N" or
// "fail N" where the plan hit. The NVRAM device stores a set in one piece:
// cut-mid at a get or set is cut-before.
// A power cut stops the run's whole process group with SIGKILL when the
// group's leader is a process of this board (a test starts the run as a group
// of its own), and only the calling process otherwise.
// Without a plan nothing is counted or journalled.
#include "platform/platform.h"
#include "platform/sandbox_impl.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace
{

struct PLAN_S {
    std::string mode;
    unsigned long n = 0;
};

bool ReadPlan(PLAN_S *plan)
{
    if (SBX_Root().empty()) {
        return false;
    }
    std::string text;
    if (!SBX_ReadWholeFile(SBX_Root() + "/.board/flash-plan", &text)) {
        return false;
    }
    std::size_t sp = text.find(' ');
    plan->mode = text.substr(0, sp == std::string::npos ? text.find('\n') : sp);
    plan->n = sp == std::string::npos ? 0 : std::strtoul(text.c_str() + sp + 1, nullptr, 10);
    return !plan->mode.empty();
}

void AppendJournal(const std::string &line)
{
    std::string file = SBX_Root() + "/.board/flash-journal";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        std::string text = line + "\n";
        ssize_t w = write(fd, text.data(), text.size());
        (void)w;
        close(fd);
    }
}

// The shared counter file, locked while it is open.
class CounterLock
{
  public:
    CounterLock()
    {
        std::string file = SBX_Root() + "/.board/flash-count";
        m_fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (m_fd >= 0 && flock(m_fd, LOCK_EX) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~CounterLock()
    {
        if (m_fd >= 0) {
            close(m_fd); // releases the lock
        }
    }
    CounterLock(const CounterLock &) = delete;
    CounterLock &operator=(const CounterLock &) = delete;

    // The next request number (1 for the first).
    unsigned long Next()
    {
        char buf[32] = {};
        ssize_t r = m_fd >= 0 ? pread(m_fd, buf, sizeof buf - 1, 0) : -1;
        unsigned long n = r > 0 ? std::strtoul(buf, nullptr, 10) + 1 : 1;
        int len = std::snprintf(buf, sizeof buf, "%lu\n", n);
        if (m_fd >= 0 && ftruncate(m_fd, 0) == 0) {
            ssize_t w = pwrite(m_fd, buf, static_cast<std::size_t>(len), 0);
            (void)w;
        }
        return n;
    }

  private:
    int m_fd = -1;
};

// Whether the leader of this process's group runs on this board.
bool GroupLeaderIsOurs(pid_t pgid)
{
    std::string env;
    if (!SBX_ReadWholeFile("/proc/" + std::to_string(pgid) + "/environ", &env)) {
        return false;
    }
    constexpr std::string_view kKey = "UPDATE_SANDBOX=";
    for (const std::string &kv : SBX_Split(env, '\0')) {
        if (!kv.starts_with(kKey)) {
            continue;
        }
        char real[PATH_MAX];
        if (realpath(kv.c_str() + kKey.size(), real) != nullptr && SBX_Root() == real) {
            return true;
        }
    }
    return false;
}

// Counts one request journalled as "N TEXT" and says what to do with it.
SBX_FLASH_ACT_E BoardRequest(const std::string &text)
{
    PLAN_S plan;
    if (!ReadPlan(&plan)) {
        return SBX_FLASH_ACT_E::Run;
    }
    CounterLock lock;
    unsigned long n = lock.Next();
    AppendJournal(std::to_string(n) + " " + text);
    if (n != plan.n) {
        return SBX_FLASH_ACT_E::Run;
    }
    struct MODE_S {
        const char *name;
        SBX_FLASH_ACT_E act;
    };
    static constexpr MODE_S kModes[] = {{"fail", SBX_FLASH_ACT_E::Fail},
                                        {"cut-before", SBX_FLASH_ACT_E::CutBefore},
                                        {"cut-mid", SBX_FLASH_ACT_E::CutMid},
                                        {"cut-after", SBX_FLASH_ACT_E::CutAfter}};
    for (const MODE_S &m : kModes) {
        if (plan.mode == m.name) {
            AppendJournal((m.act == SBX_FLASH_ACT_E::Fail ? "fail " : "cut ") + std::to_string(n));
            return m.act;
        }
    }
    return SBX_FLASH_ACT_E::Run;
}

} // namespace

bool SBX_FlashPlanActive()
{
    PLAN_S plan;
    return ReadPlan(&plan);
}

SBX_FLASH_ACT_E SBX_FlashRequest(const char *kind, const std::string &dev, std::uint64_t offset, std::uint64_t length)
{
    return BoardRequest(std::string(kind) + " " + std::string(PLAT_BoardView(dev)) + " " + std::to_string(offset) +
                        " " + std::to_string(length));
}

SBX_FLASH_ACT_E SBX_NvramRequest(const char *kind, const std::string &dev, const std::string &name)
{
    SBX_FLASH_ACT_E act = BoardRequest(std::string(kind) + " " + std::string(PLAT_BoardView(dev)) + " " + name);
    return act == SBX_FLASH_ACT_E::CutMid ? SBX_FLASH_ACT_E::CutBefore : act;
}

void SBX_PowerCut()
{
    pid_t pgid = getpgrp();
    if (GroupLeaderIsOurs(pgid)) {
        kill(-pgid, SIGKILL);
    }
    raise(SIGKILL);
    _exit(137);
}

void SBX_JournalProgress(std::string_view text)
{
    CounterLock lock; // keeps the journal in request order
    AppendJournal("progress " + std::string(text));
}
