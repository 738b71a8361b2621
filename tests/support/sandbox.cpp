/*
 * Builds throwaway boards under /tmp, runs the update program against them and gives tests access
 * to their files. One constructor fills a fresh folder through tools/mkboard, the other by copying
 * a board, and the destructor deletes it. A run passes through spawn, which ties the standard
 * streams to files in .board, and start, which prepares environment and arguments and launches the
 * child. Copying and deleting go through RunShell, so paths are quoted first.
 */
#include "support/sandbox.h"

#include "support/emulation.h"

#include "platform/platform.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char **environ;

// Inside single quotes the shell treats only the single quote itself as special, so it's becomes
// 'it'\''s'. An empty word becomes '' and still counts as an argument.
std::string ShellQuote(std::string_view s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

namespace
{

std::string Quote(std::string_view s)
{
    return ShellQuote(s);
}

int DecodeStatus(int st)
{
    if (WIFEXITED(st)) {
        return WEXITSTATUS(st);
    }
    // Death by a signal is reported the way a shell does it: SIGKILL (9) gives 137.
    if (WIFSIGNALED(st)) {
        return 128 + WTERMSIG(st);
    }
    return -1;
}

// Under emulation the board's links to the target programs (the stand-ins
// exec .board/update and .board/boardtool) become scripts that start them
// through the emulator.
bool WrapTargetPrograms(const std::string &root)
{
    std::string emulator;
    for (const std::string &w : UT_EmulatorCommand()) {
        emulator += Quote(w) + " ";
    }
    for (const char *name : {"update", "boardtool"}) {
        std::string link = root + "/.board/" + name;
        char target[4096];
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) {
            return false;
        }
        target[n] = '\0';
        // The link has to go first, as writing through it would overwrite the target program
        // instead of putting a script in its place.
        unlink(link.c_str());
        WriteFile(link, "#!/bin/sh\nexec " + emulator + "-0 \"$0\" " + Quote(target) + " \"$@\"\n");
        if (chmod(link.c_str(), 0755) != 0) {
            return false;
        }
    }
    return true;
}

} // namespace

// A file that cannot be opened gives an empty text, just like an empty file.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string &path, std::string_view content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

RunResult RunShell(const std::string &cmd)
{
    char outTmpl[] = "/tmp/ut-outXXXXXX";
    int fd = mkstemp(outTmpl);
    close(fd);
    // The parentheses make the redirection cover all of cmd, for example both halves of "a && b".
    // Both streams land in r.out, and r.err is not filled here.
    std::string full = "(" + cmd + ") >" + outTmpl + " 2>&1";
    RunResult r;
    r.status = DecodeStatus(std::system(full.c_str()));
    r.out = ReadFile(outTmpl);
    unlink(outTmpl);
    return r;
}

SandboxBoard::SandboxBoard(const std::vector<std::string> &mkboardArgs)
{
    char tmpl[] = "/tmp/sbXXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return;
    }
    m_root = tmpl;
    std::string cmd =
        std::string(UPDATE_SOURCE_DIR) + "/tools/mkboard " + Quote(m_root) + " --tools " + Quote(UPDATE_BINARY_DIR);
    for (const std::string &a : mkboardArgs) {
        cmd += " " + Quote(a);
    }
    RunResult r = RunShell(cmd);
    m_ok = r.status == 0 && (!UT_UnderEmulation() || WrapTargetPrograms(m_root));
    if (!m_ok) {
        std::fprintf(stderr, "mkboard failed: %s\n", r.out.c_str());
    }
}

SandboxBoard::SandboxBoard(CopyOf copy)
{
    char tmpl[] = "/tmp/sbXXXXXX";
    if (!copy.from.ok() || mkdtemp(tmpl) == nullptr) {
        return;
    }
    m_root = tmpl;
    // The trailing /. copies the contents, hidden names such as .board included, into the folder
    // mkdtemp already made. Scripts from WrapTargetPrograms come along as they are, so no wrapping
    // follows.
    RunResult r = RunShell("cp -a " + Quote(copy.from.root()) + "/. " + Quote(m_root));
    m_ok = r.status == 0;
    if (!m_ok) {
        std::fprintf(stderr, "copying the board failed: %s\n", r.out.c_str());
    }
}

SandboxBoard::~SandboxBoard()
{
    // m_root is empty when mkdtemp failed, and the prefix matches both templates, which keeps rm
    // -rf to folders of that form.
    if (!m_root.empty() && m_root.starts_with("/tmp/sb")) {
        RunShell("rm -rf " + Quote(m_root));
    }
}

std::string SandboxBoard::path(std::string_view boardPath) const
{
    // Plain joining, so boardPath needs its leading slash.
    return m_root + std::string(boardPath);
}

void SandboxBoard::useInProcess() const
{
    PLAT_SandboxSetRoot(m_root.c_str());
}

std::string SandboxBoard::read(std::string_view boardPath) const
{
    return ReadFile(path(boardPath));
}

bool SandboxBoard::exists(std::string_view boardPath) const
{
    struct stat st = {};
    // lstat looks at the link itself, so a dangling symlink counts as existing.
    return lstat(path(boardPath).c_str(), &st) == 0;
}

void SandboxBoard::write(std::string_view boardPath, std::string_view content) const
{
    WriteFile(path(boardPath), content);
}

void SandboxBoard::remove(std::string_view boardPath) const
{
    unlink(path(boardPath).c_str());
}

std::vector<std::string> SandboxBoard::calls() const
{
    std::vector<std::string> lines;
    std::istringstream in(read("/calls.log"));
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

void SandboxBoard::clearCalls() const
{
    write("/calls.log", "");
}

// The file behind dev holds every byte inverted, so a raw 0x0f is returned as 0xf0. The result
// always has the full length: with 12 raw bytes, offset 10 and length 4 give two inverted bytes
// and then two of 0xff.
std::string SandboxBoard::flash(std::string_view dev, std::size_t offset, std::size_t length) const
{
    std::string raw = read(dev);
    std::string out(length, '\xff');
    for (std::size_t i = 0; i < length && offset + i < raw.size(); ++i) {
        out[i] = static_cast<char>(~static_cast<unsigned char>(raw[offset + i]));
    }
    return out;
}

void SandboxBoard::storeFlash(std::string_view dev, std::size_t offset, std::string_view bytes) const
{
    // Without O_TRUNC the bytes around the written range stay as they are, and without O_CREAT the
    // file must already exist. The inversion undoes the one in flash(), which thus returns the
    // bytes given here.
    int fd = open(path(dev).c_str(), O_WRONLY);
    std::string inv(bytes);
    for (char &c : inv) {
        c = static_cast<char>(~static_cast<unsigned char>(c));
    }
    ssize_t w = pwrite(fd, inv.data(), inv.size(), static_cast<off_t>(offset));
    (void)w;
    close(fd);
}

RunResult SandboxBoard::run(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
                            const std::string &stdinText) const
{
    return spawn(args, env, stdinText, false);
}

RunResult SandboxBoard::runAsGroup(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
                                   const std::string &stdinText) const
{
    return spawn(args, env, stdinText, true);
}

pid_t SandboxBoard::start(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
                          const posix_spawn_file_actions_t &streams, short flags) const
{
    std::map<std::string, std::string> vars;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        std::size_t eq = kv.find('=');
        if (eq != std::string::npos) {
            vars[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
    }
    // Later entries win: these settings replace inherited ones, and the caller's env can replace
    // these in turn.
    vars["UPDATE_SANDBOX"] = m_root;
    vars["UPDATE_SLEEP_SCALE"] = "0.001";
    vars["TZ"] = "UTC";
    for (const auto &[k, v] : env) {
        vars[k] = v;
    }
    std::vector<std::string> envStrings;
    for (const auto &[k, v] : vars) {
        envStrings.push_back(k + "=" + v);
    }
    std::vector<char *> envp;
    // Pointers are taken only once envStrings is complete, since a growing vector may move its
    // strings. They must stay valid until posix_spawn returns.
    for (std::string &s : envStrings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);

    std::vector<std::string> argStrings = args;
    // Callers may leave out the program name: {"-x"} and {"update", "-x"} both run as update -x.
    if (argStrings.empty() || argStrings[0].starts_with("-") || argStrings[0] != "update") {
        argStrings.insert(argStrings.begin(), "update");
    }
    // Under emulation the emulator starts the binary, keeping argv[0].
    std::string program = UPDATE_BIN;
    if (UT_UnderEmulation()) {
        std::vector<std::string> words = UT_EmulatorCommand();
        // With an emulator E, update -x becomes E -0 update UPDATE_BIN -x. The old first word is
        // erased because it now follows -0.
        words.insert(words.end(), {"-0", argStrings[0], UPDATE_BIN});
        argStrings.erase(argStrings.begin());
        argStrings.insert(argStrings.begin(), words.begin(), words.end());
        program = words[0];
    }
    std::vector<char *> argv;
    for (std::string &s : argStrings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, flags);
    // Takes effect only when flags has POSIX_SPAWN_SETPGROUP. Zero makes the child's pid the group
    // id, which spawn relies on to signal the group as -pid.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &streams, &attr, argv.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawnattr_destroy(&attr);
    return pid;
}

RunResult SandboxBoard::spawn(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
                              const std::string &stdinText, bool ownGroup) const
{
    std::string outPath = m_root + "/.board/run.out";
    std::string errPath = m_root + "/.board/run.err";
    std::string inPath = m_root + "/.board/run.in";
    WriteFile(inPath, stdinText);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = start(args, env, fa, ownGroup ? POSIX_SPAWN_SETPGROUP : 0);
    RunResult r;
    if (pid > 0) {
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = DecodeStatus(st);
        // The child's own status is already stored, so the kill cannot change it. The loop then
        // reaps group members until waitpid fails for a reason other than an interrupting signal.
        if (ownGroup) {
            // What is left of the group (the caller is their subreaper).
            kill(-pid, SIGKILL);
            while (waitpid(-pid, &st, 0) > 0 || errno == EINTR) {
            }
        }
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    return r;
}

std::string MountSmallTmpfs(const SandboxBoard &board, std::string_view boardPath, const char *size)
{
    if (geteuid() != 0) {
        return "mounting a tmpfs needs root";
    }
    // The mount namespace stays with the caller, and children started afterwards inherit it.
    // Making the tree private keeps the tmpfs from spreading to the namespace it came from.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("no mount namespace of our own here: ") + std::strerror(errno);
    }
    const std::string dir = board.path(boardPath);
    const std::string saved = dir + ".files";
    // The copy is made before mounting, because the tmpfs hides the folder's files. It sits beside
    // the folder, so it stays reachable for filling the tmpfs.
    if (RunShell("cp -a " + Quote(dir) + " " + Quote(saved)).status != 0) {
        return "cannot keep the files of " + dir;
    }
    std::string options = std::string("size=") + size;
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
    (void)RunShell("cp -a " + Quote(saved) + "/. " + Quote(dir) + "/ && rm -rf " + Quote(saved));
    return "";
}

// MNT_DETACH takes the mount out of the tree even while files on it are open. The folder's
// original files show again, and changes made on the tmpfs do not reach them.
void UnmountSmallTmpfs(const SandboxBoard &board, std::string_view boardPath)
{
    (void)umount2(board.path(boardPath).c_str(), MNT_DETACH);
}
