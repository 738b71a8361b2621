// TFTP and FTP fetch with the real BusyBox clients against tftpd-hpa and
// vsftpd on 127.0.0.1, the fetch commands, and the package head read.
#include "fetch/loadfile.h"

#include "fetch/progress.h"
#define LOG_MODULE "update_comm"
#include "core/log.h"
#include "core/request.h"
#include "platform/platform.h"
#include "support/board_fixture.h"
#include "support/expect.h"
#include "support/peers.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace
{

// The place on the board where a fetched package lands, whatever folder the remote path names:
// fw/v2/Program.bin arrives here as well.
constexpr const char kPkg[] = "/tmp/Program.bin";

// Runs the rest of a scope in another folder.
class CwdIn
{
  public:
    // The current folder belongs to the whole process, so it has to be put back for the tests that
    // follow. The destructor does this also when a fatal assertion leaves the test early.
    explicit CwdIn(const std::string &dir)
    {
        // An empty m_old marks that the old folder is unknown; the destructor then stays where it
        // is.
        if (getcwd(m_old, sizeof m_old) == nullptr) {
            m_old[0] = '\0';
        }
        // A fatal assertion cannot be used in a constructor, so a failed change of folder is
        // reported and the test goes on.
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~CwdIn()
    {
        if (m_old[0] != '\0') {
            (void)chdir(m_old);
        }
    }

  private:
    char m_old[4096];
};

// Common ground for the fetch tests: a board used in this process with its log open, a tftp that
// can be made to fail, and a load call whose printed text is kept for the checks.
class LoadTest : public InProcessBoard
{
  protected:
    LoadTest() : InProcessBoard({"--rootfs", "none"}) {}
    void SetUp() override
    {
        // The base class sets up the board first; opening the log depends on it.
        InProcessBoard::SetUp();
        UPDATE_LogOpen();
    }
    void TearDown() override { UPDATE_LogClose(); }

    // Puts a counting wrapper in front of the board's tftp: the first
    // `failures` calls exit 1 without running the tool.
    void wrapTftp(int failures)
    {
        board.remove("/bin/tftp");
        // The number of failures still to come lives in a file, because each call of the script is
        // a new process. With 1, the first call reads 1, writes 0 and exits 1; the second reads 0
        // and runs the real client. With 0 the script just counts.
        board.write("/.board/tftp-fail", std::to_string(failures));
        // The call is noted before the script decides to fail, so failed attempts are counted too.
        // UPDATE_SANDBOX is expanded when the script runs, not here. The exec hands on the
        // arguments unchanged and makes the client's exit status that of the script.
        board.write("/bin/tftp", "#!/bin/sh\n"
                                 "echo call >> \"$UPDATE_SANDBOX/.board/tftp-calls\"\n"
                                 "n=$(cat \"$UPDATE_SANDBOX/.board/tftp-fail\")\n"
                                 "if [ \"$n\" -gt 0 ]; then echo $((n - 1)) > \"$UPDATE_SANDBOX/.board/tftp-fail\"; "
                                 "exit 1; fi\n"
                                 "exec " +
                                     PEER_Which("busybox") + " tftp \"$@\"\n");
        // The file was just written as plain text and needs the execute bits before it can be run
        // as a command.
        chmod(board.path("/bin/tftp").c_str(), 0755);
    }
    int tftpCalls() const
    {
        // The wrapper appends one line for each call, so the line ends give the count. It must
        // have been put in place before the fetch.
        std::string s = board.read("/.board/tftp-calls");
        return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
    }
    int load(unsigned type, const std::string &remote, const std::string &user, const std::string &password,
             const std::string &file)
    {
        ::testing::internal::CaptureStdout();
        // The last argument, the URL, stays empty, as TFTP and FTP do not use it here. What the
        // call prints replaces the text that an earlier load left in out.
        int rc = UPDATE_LoadRemoteFile(type, remote.c_str(), user.c_str(), password.c_str(), file.c_str(), "");
        out = ::testing::internal::GetCapturedStdout();
        return rc;
    }
    std::string traceLog() const { return board.read("/var/log/update.log"); }

    std::string out;
};

// ---- the commands ------------------------------------------------------------

TEST_F(LoadTest, CommandsNameToolServerFilesAndBlockSize)
{
    std::string r = board.root();
    // The tool's errors are appended to the trace log, which is why a failed assertion elsewhere
    // prints that log too.
    std::string tail = " 2>>" + r + "/var/log/update.log";
    // Type 4 gives the same command as TFTP. For a local file and for type 2 nothing has to be
    // fetched by a command: the result is 0 with an empty string, so callers cannot take 0 to mean
    // that there is something to run.
    struct {
        unsigned type;
        const char *file;
        std::string expected;
    } cases[] = {
        {UPDATE_TRANS_TFTP, "Program.bin",
         "mkdir -p " + r + "/tmp;tftp -g -r 'Program.bin' -l " + r + "/tmp/Program.bin '10.0.0.2' -b 8192" + tail},
        {4, "fw/v2/Program.bin",
         "mkdir -p " + r + "/tmp;tftp -g -r 'fw/v2/Program.bin' -l " + r + "/tmp/Program.bin '10.0.0.2' -b 8192" +
             tail},
        {UPDATE_TRANS_FTP, "fw/Program.bin",
         "mkdir -p " + r + "/tmp;ftpget -u 'admin' -p 'se cret' '10.0.0.2' " + r + "/tmp/Program.bin 'fw/Program.bin'" +
             tail},
        {UPDATE_TRANS_LOCAL, "Program.bin", ""},
        {2, "Program.bin", ""},
    };
    for (const auto &c : cases) {
        // Starts non-empty, so that the two cases with an empty command prove that the buffer was
        // written.
        char cmd[UPDATE_CMD_LEN + 1] = {'x'};
        EXPECT_EQ(UPDATE_GetLoadCmd(c.type, "10.0.0.2", "admin", "se cret", c.file, "", cmd), 0);
        EXPECT_EQ(std::string(cmd), c.expected) << c.type;
    }
}

TEST_F(LoadTest, CommandThatWouldBeCutIsRefused)
{
    // The remote path alone comes to 480 + 12 = 492 characters; with mkdir, the options and the
    // local path around it the command no longer fits.
    std::string longPath(480, 'd');
    longPath += "/Program.bin";
    char cmd[UPDATE_CMD_LEN + 1] = {};
    EXPECT_EQ(UPDATE_GetLoadCmd(UPDATE_TRANS_TFTP, "10.0.0.2", "", "", longPath.c_str(), "", cmd), -1);
    EXPECT_EQ(cmd[0], '\0');
    EXPECT_EQ(load(UPDATE_TRANS_TFTP, "10.0.0.2", "", "", longPath), -1);
    EXPECT_NE(out.find("Get remote bin file failed."), std::string::npos) << out;
    // Without this line in the output the failure came before a fetch was started, so no shortened
    // command was run.
    EXPECT_EQ(out.find("loading Program.bin...."), std::string::npos);
}

// A quoted word still reaches the tool as an option when it begins with
// '-': such a server address, remote path or FTP user name is refused before
// anything runs. The password is always -p's value and may begin with '-'.
TEST_F(LoadTest, WordsThatTheToolWouldTakeForOptionsAreRefused)
{
    // Neither tool runs, nor reaches out: both only count their calls.
    for (const char *tool : {"/bin/tftp", "/bin/ftpget"}) {
        board.remove(tool);
        // Both scripts write to the same file, so tftpCalls() covers ftpget as well.
        board.write(tool, "#!/bin/sh\necho call >> \"$UPDATE_SANDBOX/.board/tftp-calls\"\nexit 1\n");
        chmod(board.path(tool).c_str(), 0755);
    }
    // What counts is the first character of the word: a/-x/Program.bin passes because its dash
    // comes later. A user name with a dash is accepted for TFTP, whose command does not contain
    // it.
    struct {
        unsigned type;
        const char *server;
        const char *user;
        const char *password;
        const char *file;
        const char *refused; // the message, or nullptr when the command is built
    } cases[] = {
        {UPDATE_TRANS_TFTP, "-h", "", "", "Program.bin", "refused server address -h: it begins with '-', which tftp"},
        {UPDATE_TRANS_TFTP, "127.0.0.1", "", "", "-x/Program.bin", "refused remote path -x/Program.bin: "},
        {4, "127.0.0.1", "", "", "--help/Program.bin", "refused remote path --help/Program.bin: "},
        {UPDATE_TRANS_FTP, "-v", "admin", "pw", "Program.bin", "which ftpget would take for an option"},
        {UPDATE_TRANS_FTP, "127.0.0.1", "-P2121", "pw", "Program.bin", "refused ftp user name -P2121: "},
        {UPDATE_TRANS_FTP, "127.0.0.1", "admin", "pw", "-c/Program.bin", "refused remote path -c/Program.bin: "},
        {UPDATE_TRANS_FTP, "127.0.0.1", "admin", "-pw", "a/-x/Program.bin", nullptr},
        {UPDATE_TRANS_TFTP, "127.0.0.1", "-u", "", "Program.bin", nullptr}, // TFTP sends no user
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.server) + " " + c.user + " " + c.file);
        // The x must be gone after a refusal; a caller that overlooked the -1 would then find an
        // empty command and not an old one.
        char cmd[UPDATE_CMD_LEN + 1] = {'x'};
        ::testing::internal::CaptureStdout();
        int rc = UPDATE_GetLoadCmd(c.type, c.server, c.user, c.password, c.file, "", cmd);
        out = ::testing::internal::GetCapturedStdout();
        if (c.refused == nullptr) {
            EXPECT_EQ(rc, 0) << out;
            // Looks just for the remote path; the exact wording of the commands is checked in the
            // test of the commands above.
            EXPECT_NE(std::string(cmd).find(c.file), std::string::npos) << cmd;
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(cmd[0], '\0');
        EXPECT_NE(out.find(c.refused), std::string::npos) << out;
        // Nor is a command built for any other caller.
        const FETCH_CMD_S stFetch = {.usTransType = c.type,
                                     .pszServer = c.server,
                                     .pszUser = c.user,
                                     .pszPassword = c.password,
                                     .pszRemoteFile = c.file,
                                     .pszLocalFile = "/tmp/x",
                                     .eQuote = FETCH_QUOTE_WHEN_NEEDED};
        char built[UPDATE_CMD_LEN] = {'x'};
        // FETCH_BuildCmd is called directly to show that the refusal sits in the builder and not
        // just in UPDATE_GetLoadCmd. It also leaves an empty string behind.
        EXPECT_EQ(FETCH_BuildCmd(&stFetch, false, built, sizeof built), -1);
        EXPECT_EQ(built[0], '\0');
        EXPECT_EQ(load(c.type, c.server, c.user, c.password, c.file), -1);
        EXPECT_EQ(out.find("loading Program.bin...."), std::string::npos) << out;
    }
    // Checked after the loop, so it speaks for the refused loads of all cases together.
    EXPECT_EQ(tftpCalls(), 0);
}

// ---- TFTP ------------------------------------------------------------------------

class TftpTest : public LoadTest
{
  protected:
    void SetUp() override
    {
        LoadTest::SetUp();
        package = PEER_RandomBytes(300 * 1024 + 17);
        // The package has 300 * 1024 + 17 = 307217 bytes, which is 37 full blocks of 8192 and a
        // last one of 4113. The fetch thus has to handle many blocks and a short end.
        WriteFile(serveDir.path() + "/Program.bin", package);
        ASSERT_EQ(RunShell("mkdir -p " + serveDir.path() + "/fw/v2").status, 0);
        // Two more bytes make this copy differ from the one in the top folder, so a fetch that
        // dropped the path would be noticed.
        WriteFile(serveDir.path() + "/fw/v2/Program.bin", package + "v2");
        // An empty string means that the server runs; otherwise it is the reason why not, and a
        // skip in SetUp keeps the test body from running.
        std::string why = server.start(serveDir.path());
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    // Declared before the server, so it is destroyed after it: the server does not lose its folder
    // while it may still be running.
    TempDir serveDir;
    TftpServer server;
    std::string package;
};

TEST_F(TftpTest, FetchesThePackageWithAndWithoutPath)
{
    struct {
        unsigned type;
        const char *remote;
        std::string expected;
    } cases[] = {{UPDATE_TRANS_TFTP, "Program.bin", package},
                 {UPDATE_TRANS_TFTP, "fw/v2/Program.bin", package + "v2"},
                 {4, "Program.bin", package}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.remote);
        // Without this the file from the case before could pass for a new download.
        board.remove(kPkg);
        ASSERT_EQ(load(c.type, server.address(), "admin", "pw", c.remote), 0) << out << traceLog();
        EXPECT_EQ(board.read(kPkg), c.expected);
        EXPECT_NE(out.find("loading Program.bin...."), std::string::npos);
        EXPECT_NE(out.find("done!"), std::string::npos);
    }
    EXPECT_NE(traceLog().find("loading cmd: mkdir -p "), std::string::npos);
}

TEST_F(TftpTest, FirstAttemptFailingThenSucceeding)
{
    wrapTftp(1);
    ASSERT_EQ(load(UPDATE_TRANS_TFTP, server.address(), "", "", "Program.bin"), 0) << out;
    // One failed attempt and one good one. The failure text is missing from the output because it
    // is printed when the attempts are used up, not after a single failure.
    EXPECT_EQ(tftpCalls(), 2);
    EXPECT_EQ(board.read(kPkg), package);
    EXPECT_NE(out.find("done!"), std::string::npos);
    EXPECT_EQ(out.find("load bin file failed!"), std::string::npos);
}

// With /var/log read-only the tool's errors cannot go to the trace log file:
// the fetch runs without that redirection instead of failing on it.
TEST_F(TftpTest, ReadOnlyLogDirectoryStillFetches)
{
    // The log is closed before another file system covers its folder and opened again afterwards,
    // so that it does not go on with a file hidden below the mount.
    UPDATE_LogClose();
    std::string why = MountSmallTmpfs(board, "/var/log", "64k");
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    // The mount already exists; this call changes its flags and nothing else. It comes second
    // because the tmpfs has to be set up while still writable.
    ASSERT_EQ(mount(nullptr, board.path("/var/log").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    UPDATE_LogOpen();
    const std::string r = board.root();
    // These are the usual commands without the redirection at the end. A shell that cannot open
    // the target of a redirection does not run the command at all, so keeping it would stop the
    // fetch.
    const struct {
        unsigned type;
        std::string expected;
    } cases[] = {
        {UPDATE_TRANS_TFTP,
         "mkdir -p " + r + "/tmp;tftp -g -r 'Program.bin' -l " + r + "/tmp/Program.bin '10.0.0.2' -b 8192"},
        {UPDATE_TRANS_FTP,
         "mkdir -p " + r + "/tmp;ftpget -u 'admin' -p 'pw' '10.0.0.2' " + r + "/tmp/Program.bin 'Program.bin'"},
    };
    for (const auto &c : cases) {
        char cmd[UPDATE_CMD_LEN + 1] = {};
        EXPECT_EQ(UPDATE_GetLoadCmd(c.type, "10.0.0.2", "admin", "pw", "Program.bin", "", cmd), 0);
        EXPECT_EQ(std::string(cmd), c.expected);
    }
    board.remove(kPkg);
    EXPECT_EQ(load(UPDATE_TRANS_TFTP, server.address(), "", "", "Program.bin"), 0) << out;
    // Compared as a plain truth value, so a mismatch does not print some 300 KB of random bytes.
    EXPECT_TRUE(board.read(kPkg) == package);
    // Closed first, since a file held open in the folder would keep the file system busy and block
    // the unmount.
    UPDATE_LogClose();
    UnmountSmallTmpfs(board, "/var/log");
}

TEST_F(TftpTest, MissingFileFailsAfterThreeAttempts)
{
    // No failures are injected; the wrapper is there to count the attempts, each of which reaches
    // the server and finds no such file.
    wrapTftp(0);
    char head[257] = {};
    char compat[1793] = {};
    ::testing::internal::CaptureStdout();
    int rc = UPDATE_GetRemoteVersion(UPDATE_TRANS_TFTP, server.address().c_str(), "", "", "nothere/Program.bin", "",
                                     head, compat);
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(tftpCalls(), 3);
    std::size_t failed = out.find("load bin file failed! please try again!");
    ASSERT_NE(failed, std::string::npos) << out;
    // The search starts where the first message was found, so it checks the order as well: first
    // the loader gives up, then the caller reports it.
    EXPECT_NE(out.find("Get remote bin file failed.", failed), std::string::npos);
    EXPECT_EQ(out.find("done!"), std::string::npos);
}

TEST_F(TftpTest, ShellWordsInThePathReachTheServerLiterally)
{
    CwdIn cwd(board.root()); // the canary has no '/', so that it fits a file name
    std::string canary = "canary";
    // The single quote would end a quoted word in the command, and the touch in either form of
    // substitution would then run. Its relative file name lands in the current folder, which is
    // the board's root here.
    std::string dir = "a b;$(touch " + canary + ")'`touch " + canary + "`";
    // The folder is made by a direct system call, so no shell gets to see the odd name while the
    // test prepares it.
    ASSERT_EQ(mkdir((serveDir.path() + "/" + dir).c_str(), 0755), 0);
    WriteFile(serveDir.path() + "/" + dir + "/Program.bin", "odd " + package);
    ASSERT_EQ(load(UPDATE_TRANS_TFTP, server.address(), "", "", dir + "/Program.bin"), 0) << out << traceLog();
    EXPECT_EQ(board.read(kPkg), "odd " + package);
    EXPECT_FALSE(board.exists("/canary"));
}

// ---- FTP -------------------------------------------------------------------------

class FtpTest : public LoadTest
{
  protected:
    void SetUp() override
    {
        LoadTest::SetUp();
        // The process number keeps runs at the same time apart in most cases, and the remainder
        // keeps the name short: process 1234567 gives updft34567.
        user = "updft" + std::to_string(getpid() % 100000);
    }
    // Starts vsftpd with the local user; false (test skipped) when it cannot run.
    std::string startServer(const std::string &password)
    {
        // As with TFTP, an empty string means success. The reason is handed back because a skip
        // has to be issued in the test body itself to end the test.
        std::string why = server.start(user, password);
        if (why.empty()) {
            package = PEER_RandomBytes(200 * 1024 + 3);
            WriteFile(server.home() + "/Program.bin", package);
            // The files were written by the test's own user and must be readable for the account
            // that logs in. The capital X gives search permission on folders without making plain
            // files executable.
            RunShell("chmod -R a+rX " + server.home());
        }
        return why;
    }
    FtpServer server;
    std::string user;
    std::string package;
};

TEST_F(FtpTest, LoginWithUserAndPasswordAndTheLogMasksIt)
{
    const std::string password = "Secr3tPw";
    std::string why = startServer(password);
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    // The rights are set again because the new folder and the copy in it did not exist when
    // startServer set them.
    ASSERT_EQ(RunShell("mkdir -p " + server.home() + "/fw && cp " + server.home() + "/Program.bin " + server.home() +
                       "/fw/Program.bin && chmod -R a+rX " + server.home())
                  .status,
              0);
    for (const char *remote : {"Program.bin", "fw/Program.bin"}) {
        board.remove(kPkg);
        ASSERT_EQ(load(UPDATE_TRANS_FTP, server.address(), user, password, remote), 0)
            << out << traceLog() << server.log();
        EXPECT_EQ(board.read(kPkg), package);
    }
    std::string log = traceLog();
    // The log shows the command with stars in place of the password, while the login above
    // succeeded, so the command that ran had the real one.
    EXPECT_NE(log.find("loading cmd: mkdir -p " + board.root() + "/tmp;ftpget -u '" + user + "' -p '******' "),
              std::string::npos)
        << log;
    EXPECT_TRUE(SecretHidden(password, {log, out}));
}

TEST_F(FtpTest, WrongPasswordFailsAfterThreeAttempts)
{
    std::string why = startServer("RightPw1");
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    // The account exists and the file is in place, so the password is the one thing that makes
    // this load fail.
    EXPECT_EQ(load(UPDATE_TRANS_FTP, server.address(), user, "WrongPw1", "Program.bin"), -1);
    EXPECT_NE(out.find("load bin file failed! please try again!"), std::string::npos) << out;
}

TEST_F(FtpTest, ShellWordsInUserPasswordAndPathRunNothing)
{
    CwdIn cwd(board.root());
    std::string canary = "canary";
    // Holds a blank, both kinds of quotes, both forms of command substitution, a pipe and an
    // ampersand. The server is set up with this very text, so the login works just when every
    // character arrives unchanged.
    const std::string password = "p w'$(touch " + canary + ");`touch " + canary + "`\"|&";
    std::string why = startServer(password);
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    std::string dir = "d i;r'$(touch " + canary + ")";
    ASSERT_EQ(mkdir((server.home() + "/" + dir).c_str(), 0755), 0);
    // The added word sets this file apart from the package in the home folder, which a wrongly cut
    // path might reach.
    WriteFile(server.home() + "/" + dir + "/Program.bin", "odd " + package);
    RunShell("chmod -R a+rX " + server.home());

    // Password and path reach the server as they are: the login and the
    // download succeed.
    ASSERT_EQ(load(UPDATE_TRANS_FTP, server.address(), user, password, dir + "/Program.bin"), 0)
        << out << traceLog() << server.log();
    EXPECT_EQ(board.read(kPkg), "odd " + package);
    EXPECT_TRUE(SecretHidden(password, {traceLog()}));

    // A user name with shell words is sent as it is (and refused).
    std::string oddUser = user + ";touch " + canary + "'$(touch " + canary + ")";
    EXPECT_EQ(load(UPDATE_TRANS_FTP, server.address(), oddUser, password, "Program.bin"), -1);
    // The refusal alone would not show what was sent. The server's own log does: the name arrived
    // with its semicolon, quote and substitution intact.
    EXPECT_NE(server.log().find("USER " + oddUser), std::string::npos) << server.log();
    // Stands at the end so that it covers the good load and the refused one.
    EXPECT_FALSE(board.exists("/canary"));
}

// ---- package head ------------------------------------------------------------------

class HeadTest : public LoadTest
{
  protected:
    int readHead(unsigned type, const std::string &file, const std::string &url = "")
    {
        ::testing::internal::CaptureStdout();
        // Server, user and password are empty, as local and cloud packages need none of them; a
        // cloud package takes its address from the URL.
        int rc = UPDATE_GetRemoteVersion(type, "", "", "", file.c_str(), url.c_str(), head, compat);
        out = ::testing::internal::GetCapturedStdout();
        return rc;
    }
    TempDir dir;
    // Room for 256 bytes and a closing zero; the list in compat has 1792 and one more in the same
    // way. Both start as zeros, so they can be read as strings after a short read.
    char head[257] = {};
    char compat[1793] = {};
};

TEST_F(HeadTest, LocalPackageHeadAndCompatibilityList)
{
    // The head and the list fill the first 2048 bytes. Different letters show where one ends and
    // the other begins, and the text behind them must turn up in neither.
    std::string pkg = std::string(256, 'H') + std::string(1792, 'C') + "rest of the package";
    WriteFile(dir.path() + "/Program.bin", pkg);
    ASSERT_EQ(readHead(UPDATE_TRANS_LOCAL, dir.path() + "/Program.bin"), 0) << out;
    EXPECT_EQ(std::string(head), std::string(256, 'H'));
    EXPECT_EQ(std::string(compat), std::string(1792, 'C'));
    EXPECT_NE(traceLog().find("open file:" + dir.path() + "/Program.bin"), std::string::npos);
}

TEST_F(HeadTest, ShortPackageLeavesTheRestZero)
{
    std::string pkg = PEER_RandomBytes(100);
    for (char &c : pkg) {
        // Turns random bytes into the letters a to z, so that no zero byte ends the string early:
        // 200 % 26 is 18, which gives s. Without the cast to unsigned, a negative char would give
        // a negative remainder and a character below a.
        c = static_cast<char>('a' + (static_cast<unsigned char>(c) % 26));
    }
    WriteFile(dir.path() + "/Program.bin", pkg);
    ASSERT_EQ(readHead(UPDATE_TRANS_LOCAL, dir.path() + "/Program.bin"), 0) << out;
    // The 100 letters fill part of the head. The comparison as a string shows that a zero follows
    // them directly, and that a short package is not an error.
    EXPECT_EQ(std::string(head), pkg);
    EXPECT_EQ(compat[0], '\0');
}

TEST_F(HeadTest, LocalPackageMissing)
{
    EXPECT_EQ(readHead(UPDATE_TRANS_LOCAL, dir.path() + "/Program.bin"), -1);
    EXPECT_NE(out.find("Get version failed (error No such file or directory)\n"), std::string::npos) << out;
}

TEST_F(HeadTest, CloudWithPackageInPlaceDownloadsNothing)
{
    board.write(kPkg, "PACKAGE-IN-PLACE");
    // Nothing listens on this port: a download attempt would fail.
    std::string url = "http://127.0.0.1:" + std::to_string(PEER_FreePort()) + "/Program.bin";
    // The result is 0 although the URL leads nowhere, so the package already on the board was
    // read.
    ASSERT_EQ(readHead(UPDATE_TRANS_CLOUD, "/tmp/Program.bin", url), 0) << out;
    EXPECT_EQ(std::string(head), "PACKAGE-IN-PLACE");
    // Neither the status file nor a URL in the global download record exists, which shows that no
    // download was even begun.
    EXPECT_FALSE(board.exists("/tmp/download_stat.log"));
    EXPECT_EQ(g_stDownloadStat.szUrl[0], '\0');
}

TEST_F(HeadTest, CloudDownloadFailureIsReportedTwice)
{
    std::string url = "http://127.0.0.1:" + std::to_string(PEER_FreePort()) + "/Program.bin";
    // A failed cloud download gives 4 here, unlike the -1 of a failed TFTP fetch, so callers
    // should test for non-zero and not for -1.
    EXPECT_EQ(readHead(UPDATE_TRANS_CLOUD, "/tmp/Program.bin", url), 4);
    std::size_t at = out.find("download version failed.");
    ASSERT_NE(at, std::string::npos) << out;
    at = out.find("Get remote bin file failed.", at);
    ASSERT_NE(at, std::string::npos);
    // Every search starts behind the match before it, so the three messages must come in this
    // order, with the last text printed twice.
    EXPECT_NE(out.find("Get remote bin file failed.", at + 1), std::string::npos);
    // The failure also has to reach those who follow the progress: the error code is -1 and the
    // rate file holds 101, a value outside the range of a percentage.
    EXPECT_EQ(UPDATE_GetProgress().iErrCode, -1);
    EXPECT_EQ(board.read("/tmp/update_rate.log"), "101");
}

} // namespace
