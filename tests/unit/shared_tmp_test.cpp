// The tool in a /tmp that every local user may write: files and links that
// an unprivileged user (nobody) placed at the tool's fixed names before the
// run are never written through, and no program placed there is run.
#include "core/runner.h"
#include "main/runctl.h"
#include "package/extract.h"
#include "package/package.h"
#include "platform/platform.h"
#include "support/board_fixture.h"
#include "support/package.h"
#include "support/update_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace
{

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
// A file of root's outside /tmp that a planted link points at, and a name
// that a dangling link points at.
constexpr char kVictim[] = "/victim";
constexpr char kVictimText[] = "root's own file\n";
constexpr char kByLink[] = "/made-by-link";

// Runs fn in a child process as nobody; true when it returned true there.
bool AsNobody(const std::function<bool()> &fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        bool ok = setgroups(0, nullptr) == 0 && setresgid(kNogroup, kNogroup, kNogroup) == 0 &&
                  setresuid(kNobody, kNobody, kNobody) == 0 && fn();
        _exit(ok ? 0 : 1);
    }
    int st = 0;
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// What nobody places at a fixed name.
enum class Plant { LinkToVictim, DanglingLink, Program };

// The board as a shared machine has it: its folders reachable by everyone,
// its /tmp writable by everyone and sticky. Empty when the test can do
// that here, else why not.
std::string ShareBoard(const SandboxBoard &board)
{
    if (geteuid() != 0) {
        return "needs root, to place files as another user";
    }
    if (chmod(board.root().c_str(), 0755) != 0 || chmod(board.path("/tmp").c_str(), 01777) != 0) {
        return "cannot open the board to other users";
    }
    board.write(kVictim, kVictimText);
    return "";
}

// Places what at boardPath as nobody; a planted program records its run in
// /tmp/ran-by-nobody.
bool PlantAt(const SandboxBoard &board, const std::string &boardPath, Plant what)
{
    const std::string path = board.path(boardPath);
    const std::string victim = board.path(kVictim);
    const std::string byLink = board.path(kByLink);
    const std::string mark = board.path("/tmp/ran-by-nobody");
    return AsNobody([&] {
        switch (what) {
        case Plant::LinkToVictim:
            return symlink(victim.c_str(), path.c_str()) == 0;
        case Plant::DanglingLink:
            return symlink(byLink.c_str(), path.c_str()) == 0;
        case Plant::Program: {
            const std::string text = "#!/bin/sh\necho \"$0 $*\" >> '" + mark + "'\n";
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0777);
            bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            ok = fd >= 0 && close(fd) == 0 && ok;
            return ok && chmod(path.c_str(), 0777) == 0;
        }
        }
        return false;
    });
}

// Nothing was written through a planted link, and no planted program ran.
void ExpectNothingFollowed(const SandboxBoard &board)
{
    EXPECT_EQ(board.read(kVictim), kVictimText);
    EXPECT_FALSE(board.exists(kByLink));
    EXPECT_FALSE(board.exists("/tmp/ran-by-nobody")) << board.read("/tmp/ran-by-nobody");
}

// A name is either gone or a file of root's that only root may write.
void ExpectRootsOrGone(const SandboxBoard &board, const std::string &boardPath)
{
    struct stat st = {};
    if (lstat(board.path(boardPath).c_str(), &st) != 0) {
        return;
    }
    EXPECT_TRUE(S_ISREG(st.st_mode)) << boardPath;
    EXPECT_EQ(st.st_uid, 0U) << boardPath;
    EXPECT_EQ(st.st_mode & 022, 0U) << boardPath;
}

class SharedTmp : public UT_NativeOnly<UpdateRunFixture, kToolReexecutes>
{
  protected:
    void SetUp() override
    {
        UT_NativeOnly<UpdateRunFixture, kToolReexecutes>::SetUp();
        std::string why = ShareBoard(board);
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
    }
};

// Whole runs over names planted by nobody: each fixed name the run makes or
// runs, with the run that makes it.
TEST_F(SharedTmp, PlantedLinksAndProgramsAreNeverFollowedNorRun)
{
    TEST_PACKAGE_S custom = AllPackage();
    custom.slots[7] = TestImage(3000, 7);   // boot logo
    custom.slots[10] = TestImage(5000, 10); // customisation archive
    struct Case {
        const char *name;
        TEST_PACKAGE_S pkg;
        std::vector<std::string> words;
        std::vector<std::pair<const char *, Plant>> plants;
        bool handsOver; // the package's tool runs instead of this run's writes
    } const cases[] = {
        {"the copy in RAM, the process count, the language and the customisation files",
         custom,
         {"all", "-loop", "-wait"},
         {{"/tmp/memupdate", Plant::LinkToVictim},
          {"/tmp/psResult", Plant::LinkToVictim},
          {"/tmp/cfginfo.txt", Plant::LinkToVictim},
          {"/tmp/bootlogo_non.gz", Plant::LinkToVictim},
          {"/tmp/custom.zip", Plant::DanglingLink}},
         false},
        {"a flash tool placed before the run",
         AllPackage(),
         {"uImage", "-loop", "-wait"},
         {{"/tmp/busybox", Plant::Program}},
         false},
        {"a flash tool linked from /tmp/update",
         AllPackage(),
         {"uImage", "-loop", "-wait"},
         {{"/tmp/update", Plant::Program}},
         false},
        {"the package's own tool, extracted for the hand-over",
         AllPackage(kArgsTool),
         {"all", "-wait"},
         {{"/tmp/busybox", Plant::LinkToVictim}},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SandboxBoard fresh;
        ASSERT_TRUE(fresh.ok());
        ASSERT_EQ(ShareBoard(fresh), "");
        fresh.remove("/tmp/busybox");
        for (const auto &[where, what] : c.plants) {
            ASSERT_TRUE(PlantAt(fresh, where, what)) << where;
        }
        const std::string pkgDir = fresh.root() + "/pkg";
        ASSERT_NE(BuildTestPackage(pkgDir, c.pkg), "");
        std::vector<std::string> args = {"-local", pkgDir};
        args.insert(args.end(), c.words.begin(), c.words.end());
        RunResult r = fresh.run(args, {{"UPDATE_SLEEP_SCALE", "0.01"}});
        EXPECT_EQ(r.status, 0) << r.out;
        ExpectNothingFollowed(fresh);
        for (const auto &[where, what] : c.plants) {
            if (std::string(where) != "/tmp/update") {
                ExpectRootsOrGone(fresh, where);
            }
        }
        if (c.handsOver) {
            EXPECT_EQ(fresh.read("/.board/tool-args").substr(0, 8), "[update]");
        } else {
            EXPECT_EQ(fresh.flash("/dev/mtd4", 0, 64), c.pkg.slots.at(3).substr(0, 64));
        }
    }
}

// Fetched files go into files of the run's own: the package by TFTP and a
// debug image, over links that nobody placed at their names.
TEST_F(SharedTmp, FetchesNeverWriteThroughAPlantedLink)
{
    std::string tftp = board.path("/bin/tftp");
    (void)unlink(tftp.c_str());
    WriteFile(tftp, "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = -l ] && f=$2; shift; done\n"
                    "echo fetched > \"$f\"\nexit 1\n");
    ASSERT_EQ(chmod(tftp.c_str(), 0755), 0);
    const std::vector<std::pair<std::vector<std::string>, const char *>> runs = {
        {{"-tftp", "127.0.0.1", "all", "-loop"}, "/tmp/Program.bin"},
        {{"-tftp", "127.0.0.1", "all", "-newword"}, "/tmp/Program.bin"}, // the hand-over path
        {{"-tftp", "127.0.0.1", "-debug", "uImage"}, "/tmp/uImage"},
    };
    for (const auto &[args, name] : runs) {
        SCOPED_TRACE(name);
        for (Plant what : {Plant::LinkToVictim, Plant::DanglingLink}) {
            board.remove(name);
            ASSERT_TRUE(PlantAt(board, name, what));
            RunResult r = run(args);
            EXPECT_NE(r.status, 0) << r.out;
            ExpectNothingFollowed(board);
            ExpectRootsOrGone(board, name);
        }
    }
}

// A cloud run uses a package that its caller placed at /tmp/Program.bin,
// but never what a link there names, nor does its download write through
// one.
TEST_F(SharedTmp, CloudRunRefusesALinkAtThePackageName)
{
    ASSERT_TRUE(PlantAt(board, "/tmp/Program.bin", Plant::DanglingLink));
    RunResult r = run({"-mycloud", "127.0.0.1", "http://127.0.0.1:9/Program.bin", "all", "-loop", "-c"});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("is not a regular file, not used"), std::string::npos) << r.out;
    ExpectNothingFollowed(board);
}

// The board's own /tmp/reboot runs after a failed debug run only when root
// owns it and no one else may write it.
TEST_F(SharedTmp, BoardRebootToolRunsOnlyWhenOnlyRootCouldHavePlacedIt)
{
    struct Case {
        const char *name;
        bool byNobody;
        mode_t mode;
        bool runs;
    } const cases[] = {
        {"root's, 0755", false, 0755, true},
        {"root's, writable by others", false, 0757, false},
        {"root's, writable by its group", false, 0775, false},
        {"placed by nobody", true, 0755, false},
    };
    const std::string tool = board.path("/tmp/reboot");
    const std::string standIn = ReadFile(tool);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        board.remove("/tmp/reboot");
        if (c.byNobody) {
            ASSERT_TRUE(PlantAt(board, "/tmp/reboot", Plant::Program));
        } else {
            WriteFile(tool, standIn);
        }
        ASSERT_EQ(chmod(tool.c_str(), c.mode), 0);
        board.clearCalls();
        RunResult r = run({"-tftp", "127.0.0.1", "-debug", "config"});
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_EQ(CallsStartingWith(board, "/tmp/reboot").size(), c.runs ? 1U : 0U) << r.out;
        EXPECT_EQ(CallsStartingWith(board, "reboot").size(), 1U); // the system's reboot runs either way
        ExpectNothingFollowed(board);
    }
}

// The extracted tool is root's alone: nobody can neither change nor replace
// it between its extraction and its launch, even where nobody had placed a
// file of its own at the name.
TEST_F(SharedTmp, ExtractedToolCannotBeSwappedBeforeItRuns)
{
    UT_UseBoardInProcess(board);
    ASSERT_NE(install(AllPackage(kArgsTool)), "");
    std::uint32_t count = 0;
    PACKAGE_TABLE table(UPDATE_GetFileStruct((dir + "/Program.bin").c_str(), &count));
    ASSERT_TRUE(table);
    const std::string tool = board.path("/tmp/busybox");
    board.remove("/tmp/busybox");
    ASSERT_TRUE(PlantAt(board, "/tmp/busybox", Plant::Program));
    testing::internal::CaptureStdout();
    int rc = UPDATE_ReplaceUpdate(UPDATE_GetSlot(table.get(), count, 8), (dir + "/Program.bin").c_str());
    (void)testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(PLAT_IsOwnFile(tool.c_str()));
    ExpectRootsOrGone(board, "/tmp/busybox");
    const std::string other = board.path("/tmp/other");
    EXPECT_FALSE(AsNobody([&] { return open(tool.c_str(), O_WRONLY) >= 0; }));
    EXPECT_FALSE(AsNobody([&] { return unlink(tool.c_str()) == 0; }));
    EXPECT_FALSE(
        AsNobody([&] { return symlink("/bin/sh", other.c_str()) == 0 && rename(other.c_str(), tool.c_str()) == 0; }));
    EXPECT_EQ(ReadFile(tool), kArgsTool);
}

// The run's own package is opened only as a file that no one but this user
// can have changed or can change: one name, this user's, no write bit for
// others, never through a link.
TEST_F(SharedTmp, PrivateFileIsOnlyAFileOfOneNameThatOnlyThisUserCanWrite)
{
    const std::string f = board.path("/tmp/own-file");
    const std::string twin = board.path("/tmp/own-twin");
    const std::string byLink = board.path("/tmp/own-link");
    struct {
        const char *name;
        std::function<bool()> make; // as root, on f
        bool bOpens;
    } cases[] = {
        {"own file", [] { return true; }, true},
        {"second name", [&] { return link(f.c_str(), twin.c_str()) == 0; }, false},
        {"group may write", [&] { return chmod(f.c_str(), 0620) == 0; }, false},
        {"others may write", [&] { return chmod(f.c_str(), 0602) == 0; }, false},
        {"another user's", [&] { return chown(f.c_str(), kNobody, kNogroup) == 0; }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        (void)unlink(twin.c_str());
        board.remove("/tmp/own-file");
        board.write("/tmp/own-file", "package");
        ASSERT_EQ(chmod(f.c_str(), 0600), 0);
        ASSERT_TRUE(c.make());
        PLAT_FD fd(PLAT_OpenPrivateFile(f.c_str()));
        EXPECT_EQ(fd.valid(), c.bOpens);
    }
    (void)unlink(twin.c_str());
    ASSERT_EQ(chmod(f.c_str(), 0600), 0);
    ASSERT_EQ(symlink(f.c_str(), byLink.c_str()), 0);
    EXPECT_FALSE(PLAT_FD(PLAT_OpenPrivateFile(byLink.c_str())).valid());
    EXPECT_FALSE(PLAT_FD(PLAT_OpenPrivateFile(board.path("/tmp").c_str())).valid());
}

} // namespace
