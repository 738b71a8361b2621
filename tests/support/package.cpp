/*
 * Builds update packages from seeded image bytes by running pkgtool through the shell, and runs
 * the sandbox binary behind a pseudo-terminal to answer its question. TestImage fills the slots of
 * AllPackage, and BuildTestPackage writes such a description out as Program.bin. The remaining
 * helpers look at a board after a run: the calls it recorded and the CRC of an environment copy.
 */
#include "support/package.h"

#include "support/emulation.h"

#include "package/package.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/sandbox.h"
#include <cerrno>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

namespace
{

std::string Quote(const std::string &s)
{
    return ShellQuote(s);
}

} // namespace

std::string TestImage(std::size_t len, unsigned seed)
{
    // The C++ standard fixes the output of mt19937, so a seed gives the same bytes with any
    // standard library.
    std::mt19937 gen(seed);
    std::string s(len, '\0');
    for (char &c : s) {
        c = static_cast<char>(gen() & 0xff);
    }
    return s;
}

std::string BuildTestPackage(const std::string &dir, const TEST_PACKAGE_S &pkg)
{
    std::string imgDir = dir + "/.img";
    RunShell("mkdir -p " + Quote(imgDir));
    std::string cmd = UT_TargetCommand(std::string(UPDATE_BINARY_DIR) + "/pkgtool") + " build -o " +
                      Quote(dir + "/Program.bin") + " --head-inner " + Quote(pkg.inner) + " --head-pub " +
                      Quote(pkg.pub) + " --compat " + Quote(pkg.compat);
    for (const auto &[slot, bytes] : pkg.slots) {
        std::string f = imgDir + "/slot" + std::to_string(slot) + ".img";
        WriteFile(f, bytes);
        cmd += " --slot " + std::to_string(slot) + "=" + Quote(f);
    }
    for (const std::string &e : pkg.extra) {
        cmd += " " + Quote(e);
    }
    RunResult r = RunShell(cmd);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value; the
    // empty path tells the caller to stop.
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
    return r.status == 0 ? dir + "/Program.bin" : "";
}

TEST_PACKAGE_S AllPackage(const std::string &tool)
{
    TEST_PACKAGE_S p;
    p.slots[3] = TestImage(300000, 3);
    p.slots[4] = TestImage(700001, 4);
    p.slots[5] = TestImage(100003, 5);
    p.slots[12] = TestImage(50000, 12);
    p.slots[13] = TestImage(60007, 13);
    if (!tool.empty()) {
        p.slots[8] = tool;
    }
    return p;
}

std::string SandboxToolBytes()
{
    return ReadFile(UPDATE_BIN);
}

RunResult RunOnTerminal(const SandboxBoard &board, const std::vector<std::string> &args, const char *answer,
                        const char *sleepScale)
{
    RunResult r;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
        return r;
    }
    std::string slaveName = ptsname(master);

    // A session of its own whose controlling terminal is the slave side.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, master);
    // The child is already a session leader when it opens the slave, so on Linux this open makes
    // it the controlling terminal. With O_NOCTTY it would not.
    posix_spawn_file_actions_addopen(&fa, 0, slaveName.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = board.start(args, {{"UPDATE_SLEEP_SCALE", sleepScale}}, fa, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_destroy(&fa);
    if (pid < 0) {
        ADD_FAILURE() << "cannot start the tool";
        close(master);
        return r;
    }
    // A null answer counts as already typed, so the loop never writes to the terminal.
    bool typed = answer == nullptr;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the run did not end";
            // The loop goes on after the kill until waitpid has collected the child. A child ended
            // by this signal gives status 137, 128 plus 9.
            kill(pid, SIGKILL);
        }
        struct pollfd pfd = {master, POLLIN, 0};
        // The 20 ms timeout paces the loop. Reading goes on during the run, as the tool would
        // block once the terminal's buffer is full.
        if (poll(&pfd, 1, 20) > 0 && (pfd.revents & POLLIN) != 0) {
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) {
                r.out.append(buf, static_cast<std::size_t>(n));
            }
        }
        if (!typed) {
            struct termios t = {};
            // The master reports the terminal's modes: type only once the
            // tool has switched it to raw mode (its flush would drop earlier input).
            if (tcgetattr(master, &t) == 0 && (t.c_lflag & ICANON) == 0) {
                typed = write(master, answer, std::strlen(answer)) >= 0;
            }
        }
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            break;
        }
    }
    // Drain what is left.
    for (;;) {
        // Output can still sit in the terminal after the child has gone. The drain ends after 50
        // ms without data, or when read fails because the slave side is closed.
        struct pollfd pfd = {master, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0) {
            break;
        }
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        r.out.append(buf, static_cast<std::size_t>(n));
    }
    close(master);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

std::vector<std::string> CallsStartingWith(const SandboxBoard &board, const std::string &prefix)
{
    std::vector<std::string> out;
    for (const std::string &l : board.calls()) {
        if (l.starts_with(prefix)) {
            out.push_back(l);
        }
    }
    return out;
}

std::size_t CountOf(const std::string &hay, const std::string &needle)
{
    std::size_t n = 0;
    // Going on by one character counts overlapping matches as well: aa occurs twice in aaa.
    for (std::size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) {
        ++n;
    }
    return n;
}

bool EnvCopyValid(const SandboxBoard &board, const std::string &dev, std::size_t size)
{
    std::string env = board.flash(dev, 0, size);
    std::uint32_t stored = 0;
    // The copy starts with its CRC, four bytes in host byte order, and the CRC covers the rest:
    // 524284 bytes for the default size of 0x80000. size must be at least 4.
    std::memcpy(&stored, env.data(), 4);
    return UPDATE_Crc32(0, env.data() + 4, size - 4) == stored;
}
