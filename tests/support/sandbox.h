// Test support: a sandbox board made by tools/mkboard in a short temporary
// folder, and runs of the real sandbox binary on it.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

struct RunResult {
    int status = -1; // exit status, or 128 + signal
    std::string out; // standard output
    std::string err; // standard error
};

class SandboxBoard
{
  public:
    // Lays out a board with tools/mkboard and the given extra options.
    explicit SandboxBoard(const std::vector<std::string> &mkboardArgs = {});
    // A copy of another board's whole state in a folder of its own.
    struct CopyOf {
        const SandboxBoard &from;
    };
    explicit SandboxBoard(CopyOf copy);
    ~SandboxBoard();
    SandboxBoard(const SandboxBoard &) = delete;
    SandboxBoard &operator=(const SandboxBoard &) = delete;

    bool ok() const { return m_ok; }
    const std::string &root() const { return m_root; }
    // Host path of a board path ("/dev/mtd4" -> "<root>/dev/mtd4").
    std::string path(std::string_view boardPath) const;

    // Roots this test process in the board (for in-process library calls).
    void useInProcess() const;

    std::string read(std::string_view boardPath) const;
    bool exists(std::string_view boardPath) const;
    void write(std::string_view boardPath, std::string_view content) const;
    void remove(std::string_view boardPath) const;

    // Lines of the stand-ins' calls file (root stripped), and clearing it.
    std::vector<std::string> calls() const;
    void clearCalls() const;

    // Decoded flash bytes of an emulated MTD device.
    std::string flash(std::string_view dev, std::size_t offset, std::size_t length) const;
    // Stores bytes into an emulated device without flash semantics (fixtures).
    void storeFlash(std::string_view dev, std::size_t offset, std::string_view bytes) const;

    // Runs the sandbox binary (argv[0] "update" unless given) on this board.
    // UPDATE_SLEEP_SCALE defaults to 0.001 so sleeps of the tool are short.
    RunResult run(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {},
                  const std::string &stdinText = "") const;

    // The same, with the run as a process group of its own (a power cut of the
    // board's flash plan stops that group). Reaps the whole group; a caller
    // that is the subreaper of its children also reaps what the run left.
    RunResult runAsGroup(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {},
                         const std::string &stdinText = "") const;

    // Starts the sandbox binary as run() does (argv, environment, the
    // emulator) with the given standard streams and posix_spawn flags
    // (POSIX_SPAWN_SETSID, POSIX_SPAWN_SETPGROUP for a group of its own), and
    // does not wait: its pid, or -1. The caller reaps it.
    pid_t start(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
                const posix_spawn_file_actions_t &streams, short flags = 0) const;

  private:
    RunResult spawn(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
                    const std::string &stdinText, bool ownGroup) const;

    std::string m_root;
    bool m_ok = false;
};

// A tmpfs of the given size ("4m") in place of the board path (its files
// copied in), in a mount namespace of this test process's own, so that
// nothing reaches the host's mounts. "" when mounted, else why it cannot be
// here (not root, no namespace): the test then skips. The mount goes with the
// process, or with UnmountSmallTmpfs.
std::string MountSmallTmpfs(const SandboxBoard &board, std::string_view boardPath, const char *size);
void UnmountSmallTmpfs(const SandboxBoard &board, std::string_view boardPath);

// One word for /bin/sh: 'it'\''s'.
std::string ShellQuote(std::string_view s);

// Runs a host command through /bin/sh, returning its status and output.
RunResult RunShell(const std::string &cmd);

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, std::string_view content);
