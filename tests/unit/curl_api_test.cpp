// libcurl is loaded by the HTTP(S) download only: the entry-point table, the
// process that has not downloaded yet (no libcurl mapped), and runs of the
// real binary beside a libcurl.so.4 that cannot load, where everything but a
// cloud download still works and the download fails cleanly.
#include "fetch/curl_api.h"

#include "support/emulation.h"
#include "support/package.h"
#include "support/peers.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Non-null stand-ins that a failed load must clear from the table.
CURL *FakeInit()
{
    return nullptr;
}
void FakeCleanup(CURL * /*h*/) {}

bool LibcurlMapped()
{
    return ReadFile("/proc/self/maps").find("libcurl") != std::string::npos;
}

// First in this file: a run of the whole program must not have loaded
// libcurl yet (each ctest case has a process of its own anyway).
TEST(CurlApi, LibcurlIsMappedOnlyOnceTheTableIsAskedFor)
{
    EXPECT_FALSE(LibcurlMapped());
    const char *why = nullptr;
    const FETCH_CURL_API_S *api = FETCH_Curl(&why);
    ASSERT_NE(api, nullptr) << why;
    EXPECT_TRUE(LibcurlMapped());
    EXPECT_EQ(FETCH_Curl(nullptr), api); // loaded once, kept
}

TEST(CurlApi, TableIsCompleteOrEmpty)
{
    char err[256] = "";
    FETCH_CURL_API_S api{};
    ASSERT_EQ(FETCH_CurlLoad(FETCH_CURL_LIBRARY, &api, err, sizeof err), 0) << err;
    EXPECT_NE(api.pfnEasyInit, nullptr);
    EXPECT_NE(api.pfnEasySetopt, nullptr);
    EXPECT_NE(api.pfnEasyPerform, nullptr);
    EXPECT_NE(api.pfnEasyGetinfo, nullptr);
    EXPECT_NE(api.pfnEasyCleanup, nullptr);
    CURL *h = api.pfnEasyInit();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(api.pfnEasySetopt(h, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
    api.pfnEasyCleanup(h);

    struct {
        const char *file;
        const char *reason; // part of the loader's text
    } cases[] = {{"libupdate-none.so.9", "libupdate-none.so.9"}, {"libc.so.6", "curl_easy_init"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        api.pfnEasyInit = &FakeInit;
        api.pfnEasyCleanup = &FakeCleanup;
        EXPECT_EQ(FETCH_CurlLoad(c.file, &api, err, sizeof err), -1);
        EXPECT_NE(std::string(err).find(c.reason), std::string::npos) << err;
        EXPECT_EQ(api.pfnEasyInit, nullptr);
        EXPECT_EQ(api.pfnEasyCleanup, nullptr);
    }
}

// Real runs with a libcurl.so.4 first on the library path that is no
// library at all: had the binary linked libcurl, it would not even start.
class BrokenLibcurl : public testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(board.ok());
        WriteFile(libs.path() + "/libcurl.so.4", "not a shared library\n");
    }
    RunResult run(const std::vector<std::string> &args) const
    {
        return board.run(args, {{"LD_LIBRARY_PATH", libs.path()}, {"UPDATE_SLEEP_SCALE", "0.01"}});
    }

    SandboxBoard board;
    TempDir libs;
};

TEST_F(BrokenLibcurl, HelpVersionAndAppletsStart)
{
    RunResult help = run({"update", "-h"});
    EXPECT_EQ(help.status, 0) << help.err;
    RunResult version = run({"update", "-v"});
    EXPECT_EQ(version.status, 0) << version.err;
    for (const char *applet : {"flashcp", "flash_eraseall"}) {
        RunResult r = run({applet, "-h"});
        EXPECT_EQ(r.err.find("error while loading shared libraries"), std::string::npos) << applet << ": " << r.err;
        EXPECT_NE(r.status, 127) << applet;     // the loader's status
        EXPECT_NE(r.out + r.err, "") << applet; // its usage
    }
}

TEST_F(BrokenLibcurl, LocalUpdateWritesThePackage)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    std::string dir = board.root() + "/pkg";
    TEST_PACKAGE_S pkg = AllPackage();
    ASSERT_NE(BuildTestPackage(dir, pkg), "");
    RunResult local = run({"-local", dir, "all", "-wait"});
    ASSERT_EQ(local.status, 0) << local.out << local.err;
    EXPECT_TRUE(board.flash("/dev/mtd5", 0, pkg.slots.at(4).size()) == pkg.slots.at(4));
}

TEST_F(BrokenLibcurl, CloudDownloadFailsCleanlyWithTheLoadersReason)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    RunResult r = run({"-mycloud", "http://127.0.0.1:9/Program.bin", "all", "-wait"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("failed to load libcurl: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("libcurl.so.4"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("download version failed."), std::string::npos) << r.out;
    EXPECT_FALSE(board.exists("/tmp/Program.bin")); // nothing left to mistake for a package
    EXPECT_EQ(board.flash("/dev/mtd5", 0, 4096), std::string(4096, '\xff'));
}

} // namespace

namespace
{

// A libcurl whose curl_easy_init fails (unit/fakes/libcurl_init_fails.c):
// the download cannot start and must not leave the empty output file behind
// as if it were a package.
TEST(InitFailingLibcurl, DownloadThatCannotStartLeavesNoPackage)
{
    UT_SKIP_UNDER_EMULATION("the tool re-executing itself from /tmp/memupdate");
    SandboxBoard board;
    ASSERT_TRUE(board.ok());
    RunResult r = board.run({"-mycloud", "http://127.0.0.1:9/Program.bin", "all", "-wait"},
                            {{"LD_LIBRARY_PATH", UPDATE_FAKE_CURL_INIT_FAILS_DIR}, {"UPDATE_SLEEP_SCALE", "0.01"}});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("NULL pointer"), std::string::npos) << r.out;
    EXPECT_FALSE(board.exists("/tmp/Program.bin"));
}

} // namespace
