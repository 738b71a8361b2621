// HTTP(S) download with libcurl against nginx on 127.0.0.1 (HTTP, HTTPS with
// a test CA, a self-signed HTTPS server, redirects, a 300-byte 404 page) and
// against our own server for a response without a length; connections cut
// by a fault proxy in front of nginx.
#define LOG_MODULE "update_comm"
#include "core/log.h"

#include "fetch/http.h"
#include "fetch/progress.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "support/download_fixture.h"
#include "support/emulation.h"
#include "support/peers.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <thread>

namespace
{

constexpr const char kPkg[] = "/tmp/Program.bin";
constexpr const char kStat[] = "/tmp/download_stat.log";
constexpr const char kRate[] = "/tmp/update_rate.log";

std::string ProxiedUrl(const char *scheme, const FaultProxy &proxy, const std::string &path)
{
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(proxy.port()) + path;
}

// One nginx and one certificate set for the whole program; each test has a
// board of its own.
class Peers
{
  public:
    static Peers &get()
    {
        static Peers p;
        return p;
    }
    std::string why;
    TestPki pki;
    TempDir root;
    NginxServer nginx;
    std::string package;

  private:
    Peers()
    {
        why = pki.make();
        if (!why.empty()) {
            return;
        }
        package = PEER_RandomBytes(3 * 1024 * 1024 + 123);
        WriteFile(root.path() + "/Program.bin", package);
        WriteFile(root.path() + "/404.html", std::string(300, 'x'));
        WriteFile(root.path() + "/small10239.bin", PEER_RandomBytes(10239));
        WriteFile(root.path() + "/small10240.bin", PEER_RandomBytes(10240));
        why = nginx.start(root.path(), pki);
    }
};

class HttpTest : public DownloadBoard
{
  protected:
    void SetUp() override
    {
        DownloadBoard::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        peers = &Peers::get();
        if (!peers->why.empty()) {
            GTEST_SKIP() << peers->why;
        }
        ASSERT_EQ(RunShell("mkdir -p " + board.path("/etc/ssl/certs")).status, 0);
        board.write("/etc/ssl/certs/ca-certificates.crt", ReadFile(peers->pki.caCert()));
    }
    void expectSuccess(const std::string &expected)
    {
        EXPECT_TRUE(board.read(kPkg) == expected) << "package differs";
        EXPECT_EQ(board.read(kStat), "Stat:0,DownladRate:100");
        EXPECT_EQ(board.read(kRate), "50"); // the download fills the first half
        EXPECT_EQ(UPDATE_GetProgress().iErrCode, 0);
        UPDATE_SetRate(20);
        EXPECT_EQ(board.read(kRate), "60");
    }
    // A fresh download of the package through a fault proxy with plan in
    // front of nginx: the whole package arrives over one connection more
    // than the plan cuts. False after a fatal failure.
    bool expectProxiedSuccess(bool https, const std::vector<FaultProxy::CUT_S> &plan)
    {
        UPDATE_InitProgressState();
        board.remove(kPkg);
        FaultProxy proxy(https ? peers->nginx.httpsPort() : peers->nginx.httpPort(), plan);
        EXPECT_EQ(proxy.start(), "");
        EXPECT_EQ(download(ProxiedUrl(https ? "https" : "http", proxy, "/Program.bin")), 0) << out;
        if (::testing::Test::HasFailure()) {
            return false;
        }
        expectSuccess(peers->package);
        EXPECT_EQ(proxy.connections(), static_cast<int>(plan.size()) + 1);
        return true;
    }
    // A failed download has marked the run failed and removed its files.
    void expectFailed(const std::string &message)
    {
        EXPECT_NE(out.find(message), std::string::npos) << out;
        EXPECT_FALSE(board.exists(kPkg));
        EXPECT_FALSE(board.exists(kStat));
        EXPECT_EQ(board.read(kRate), "101");
        EXPECT_EQ(UPDATE_GetProgress().iErrCode, -1);
    }

    Peers *peers = nullptr;
};

TEST_F(HttpTest, DownloadIsByteIdenticalOverHttpAndHttps)
{
    for (const std::string &url : {peers->nginx.http("/Program.bin"), peers->nginx.https("/Program.bin")}) {
        SCOPED_TRACE(url);
        UPDATE_InitProgressState();
        board.remove(kPkg);
        ASSERT_EQ(download(url), 0) << out;
        expectSuccess(peers->package);
        EXPECT_EQ(out.find("Http breakpoint transmission fails"), std::string::npos) << out;
        EXPECT_EQ(std::string(g_stDownloadStat.szUrl), url);
    }
}

TEST_F(HttpTest, ThreeRedirectsAreFollowedFourAreNot)
{
    ASSERT_EQ(download(peers->nginx.http("/r3")), 0) << out;
    expectSuccess(peers->package);
    UPDATE_InitProgressState();
    board.remove(kPkg);
    EXPECT_EQ(download(peers->nginx.http("/r4")), 4);
    expectFailed("Fail to call curl_easy_perform, err:47");
}

TEST_F(HttpTest, OnlyHttpAndHttpsAreAllowedAlsoAfterARedirect)
{
    for (const std::string &url :
         {peers->nginx.http("/tofile"), peers->nginx.http("/toftp"), std::string("file:///etc/hostname")}) {
        SCOPED_TRACE(url);
        UPDATE_InitProgressState();
        board.remove(kPkg);
        EXPECT_EQ(download(url), 4);
        expectFailed("Fail to call curl_easy_perform, err:1");
    }
}

// A download begun over HTTPS never leaves it, at any hop and however the
// scheme is spelled; one begun in plain HTTP may move either way.
TEST_F(HttpTest, RedirectsFromHttpsLeadToHttpsOnly)
{
    auto upper = [](std::string url) { return "HTTPS" + url.substr(5); };
    struct {
        std::string url;
        bool ok;
    } cases[] = {
        // clang-format off
        {peers->nginx.https("/tohttp"), false},
        {peers->nginx.https("/toHTTP"), false},
        {upper(peers->nginx.https("/tohttp")), false},
        {peers->nginx.https("/tohttps/tohttp"), false},
        {peers->nginx.https("/tohttps"), true},
        {upper(peers->nginx.https("/tohttps")), true},
        {peers->nginx.http("/tohttp"), true},
        {peers->nginx.http("/tohttps"), true},
        {peers->nginx.http("/tohttps/tohttp"), true},
        // clang-format on
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        UPDATE_InitProgressState();
        board.remove(kPkg);
        if (c.ok) {
            ASSERT_EQ(download(c.url), 0) << out;
            expectSuccess(peers->package);
            continue;
        }
        EXPECT_EQ(download(c.url), 4);
        expectFailed("Fail to call curl_easy_perform, err:1");
        EXPECT_NE(out.find("Http redirect away from https not followed"), std::string::npos) << out;
    }
}

TEST_F(HttpTest, UntrustedCertificatesAreRefused)
{
    EXPECT_EQ(download(peers->nginx.httpsSelfSigned("/Program.bin")), 4);
    expectFailed("Fail to call curl_easy_perform, err:60");
    EXPECT_EQ(out.find("Http download retry"), std::string::npos) << out; // never retried

    // Without the test CA in the board's store the signed server is refused too.
    UPDATE_InitProgressState();
    board.write("/etc/ssl/certs/ca-certificates.crt", ReadFile(peers->pki.selfCert()));
    EXPECT_EQ(download(peers->nginx.https("/Program.bin")), 4);
    expectFailed("Fail to call curl_easy_perform, err:60");
}

TEST_F(HttpTest, ErrorPageOrTooSmallFileGivesTwo)
{
    struct {
        const char *path;
        int expected;
    } cases[] = {{"/missing/Program.bin", 2}, {"/small10239.bin", 2}, {"/small10240.bin", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        UPDATE_InitProgressState();
        board.remove(kPkg);
        EXPECT_EQ(download(peers->nginx.http(c.path)), c.expected) << out;
        if (c.expected == 2) {
            expectFailed("File too small, maybe no file on website.");
        } else {
            EXPECT_EQ(board.read(kPkg), ReadFile(peers->root.path() + c.path));
        }
    }
    // The 404 page itself is 300 bytes and was announced so.
    UPDATE_InitProgressState();
    board.remove(kPkg);
    EXPECT_EQ(download(peers->nginx.http("/missing")), 2);
    EXPECT_NE(out.find("Http breakpoint transmission fails. err is 0/404\n"), std::string::npos) << out;
}

TEST_F(HttpTest, ResponseWithoutLengthGivesTwo)
{
    StallServer server(PEER_RandomBytes(64 * 1024), StallServer::Mode::NoLength);
    ASSERT_EQ(server.start(), "");
    EXPECT_EQ(download(server.url()), 2);
    expectFailed("File too small, maybe no file on website.");
}

TEST_F(HttpTest, PackageInPlaceMeansNoDownload)
{
    board.write(kPkg, "kept");
    EXPECT_EQ(download(peers->nginx.http("/Program.bin")), 0);
    EXPECT_EQ(board.read(kPkg), "kept");
    EXPECT_FALSE(board.exists(kStat));
    EXPECT_EQ(g_stDownloadStat.szUrl[0], '\0');
    UPDATE_SetRate(20);
    EXPECT_EQ(board.read(kRate), "20"); // not blended
}

std::size_t Count(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Refused attempts are retried after growing pauses until the budget is
// spent: eight retries, 121 s of pauses on the recorder's clock.
TEST_F(HttpTest, DeadServerFailsWithFourOnceTheRetriesAreSpent)
{
    EXPECT_EQ(download("http://127.0.0.1:" + std::to_string(PEER_FreePort()) + "/Program.bin"), 4);
    expectFailed("Fail to call curl_easy_perform, err:7");
    EXPECT_EQ(Count(out, "Http breakpoint transmission fails. err is 7/0\n"), 9u) << out;
    std::size_t at = 0;
    const unsigned pauses[] = {1, 2, 4, 8, 16, 30, 30, 30};
    for (unsigned i = 0; i < std::size(pauses); ++i) {
        std::string line =
            "Http download retry " + std::to_string(i + 1) + " of 8 in " + std::to_string(pauses[i]) + " s";
        at = out.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << out;
    }
    EXPECT_NE(out.find("Http download gave up after 8 retries", at), std::string::npos) << out;
    EXPECT_EQ(Count(out, "Http download retry"), 8u) << out;
}

TEST_F(HttpTest, StartFailuresGiveMinusOne)
{
    // The status file cannot be created.
    ASSERT_EQ(RunShell("mkdir -p " + board.path(kStat)).status, 0);
    EXPECT_EQ(download(peers->nginx.http("/Program.bin")), -1);
    EXPECT_NE(out.find("failed to init download stat"), std::string::npos) << out;
    EXPECT_EQ(UPDATE_GetProgress().iErrCode, 0);
    ASSERT_EQ(RunShell("rm -rf " + board.path(kStat)).status, 0);

    // The output file cannot be created.
    ASSERT_EQ(UPDATE_InitDownloadStat(&g_stDownloadStat), 0);
    std::string dir = board.path("/tmp/nodir/Program.bin");
    (void)TEXT_Copy(g_stDownloadStat.szLocalFile, dir);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_HttpGetFile(&g_stDownloadStat), -1);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("Fail to open file"), std::string::npos);
}

// ---- cut connections ---------------------------------------------------------

using CUT = FaultProxy::CUT_S;
constexpr std::size_t kMiB = 1024 * 1024;

TEST_F(HttpTest, CutConnectionsAreResumedFromTheReceivedSize)
{
    struct {
        const char *name;
        bool https;
        std::vector<CUT> plan;
        const char *firstEnd; // how the first attempt ended
    } cases[] = {
        {"closed", false, {{kMiB, false, false}}, "err is 18/200\n"},
        {"reset", false, {{kMiB, false, true}}, "err is 56/200\n"},
        {"tls closed", true, {{kMiB, false, false}}, "err is 18/200\n"},
        {"tls reset", true, {{kMiB, false, true}}, "err is 56/200\n"},
        // Every attempt that brings data counts, however little.
        {"three cuts", false, {{700000, true, false}, {1, true, true}, {900000, true, false}}, "err is 18/200\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(expectProxiedSuccess(c.https, c.plan));
        std::size_t at = out.find(c.firstEnd);
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_NE(out.find("err is 0/206\n", at), std::string::npos) << out;
    }
}

// Attempts that fail in transport before their first body byte: cut inside
// the response header, an empty reply, a TLS handshake or the first TLS
// record cut. Each is retried after a pause and resumed from the bytes held.
// Over TLS the proxy counts raw bytes: the handshake's first server flight
// ends after about 700 of them, and the response header shares its record
// with the first 16 KiB of the body.
TEST_F(HttpTest, EarlyCutsAreRetriedFromTheBytesHeld)
{
    struct {
        const char *name;
        bool https;
        std::vector<CUT> plan;
        const char *end;  // how the first attempt without data ended
        unsigned retries; // attempts that brought nothing
    } cases[] = {
        {"empty reply", false, {{0, false, false}}, "err is 52/0\n", 1},
        {"reset before the status line", false, {{5, false, true}}, "err is 56/0\n", 1},
        // The status line arrived, the length did not: libcurl takes the
        // close for the end of a response without a length.
        {"header cut after the status line", false, {{40, false, false}}, "Http download retry 1 of 8 in 1 s", 1},
        {"header reset", false, {{40, false, true}}, "err is 56/200\n", 1},
        {"cut before the first body byte", false, {{0, true, false}}, "err is 18/200\n", 1},
        {"empty reply after data", false, {{kMiB, false, false}, {0, false, false}}, "err is 52/0\n", 1},
        {"header of the resumed attempt cut", false, {{kMiB, true, false}, {40, false, false}}, "err is 18/200\n", 1},
        {"tls handshake cut", true, {{0, false, false}}, "err is 35/0\n", 1},
        {"tls handshake reset", true, {{300, false, true}}, "err is 35/0\n", 1},
        {"tls header record cut", true, {{1500, false, false}}, "err is 52/0\n", 1},
        {"tls header record reset", true, {{5000, false, true}}, "err is 56/0\n", 1},
        {"three early cuts in a row",
         true,
         {{300, false, false}, {1500, false, true}, {0, false, true}},
         "err is 35/0\n",
         3},
        {"tls handshake cut after data", true, {{kMiB, false, false}, {300, false, false}}, "err is 35/0\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(expectProxiedSuccess(c.https, c.plan));
        EXPECT_NE(out.find(c.end), std::string::npos) << out;
        // Growing pauses, and only after the attempts that brought nothing.
        EXPECT_EQ(Count(out, "Http download retry"), c.retries) << out;
        EXPECT_TRUE(c.retries < 3 || out.find("Http download retry 3 of 8 in 4 s") != std::string::npos) << out;
    }
}

TEST_F(HttpTest, CutsUnderAnErrorPageOrARefusedRangeAreNotRetried)
{
    struct {
        const char *name;
        const char *path;
        std::vector<CUT> plan;
        int attempts;
        const char *message;
    } cases[] = {
        {"cut error page", "/missing/Program.bin", {{100, true, false}}, 1, "err:18"},
        {"reset error page", "/missing/Program.bin", {{100, true, true}}, 1, "err:56"},
        {"refused range", "/norange/Program.bin", {{kMiB, true, false}}, 2, "err:33"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        UPDATE_InitProgressState();
        board.remove(kPkg);
        FaultProxy proxy(peers->nginx.httpPort(), c.plan);
        ASSERT_EQ(proxy.start(), "");
        EXPECT_EQ(download(ProxiedUrl("http", proxy, c.path)), 4);
        expectFailed(std::string("Fail to call curl_easy_perform, ") + c.message);
        EXPECT_EQ(proxy.connections(), c.attempts);
        EXPECT_EQ(out.find("Http download retry"), std::string::npos) << out;
    }
}

// The server is stopped in the middle of a download (its connections cut,
// new ones refused) and started again after three refused attempts. The
// recorder's clock runs at 1/20 here, so the pauses left in the budget
// give the server about 6 s to come back.
TEST_F(HttpTest, ServerStoppedAndRestartedMidDownload)
{
    for (bool https : {false, true}) {
        SCOPED_TRACE(https ? "https" : "http");
        UPDATE_InitProgressState();
        board.remove(kPkg);
        setenv("UPDATE_SLEEP_SCALE", "0.05", 1);
        board.useInProcess();
        NginxServer server;
        ASSERT_EQ(server.start(peers->root.path(), peers->pki), "");
        std::string restarted = "not stopped";
        const std::size_t logStart = board.read("/var/log/update.log").size();
        std::thread operatorThread([&] {
            // Stopped once a part of the paced download has arrived ...
            for (int i = 0; i < 20000 && ReadFile(board.path(kPkg)).size() < 512 * 1024; ++i) {
                usleep(500);
            }
            server.stop();
            // ... and started again after the third refused attempt.
            for (int i = 0; i < 20000; ++i) {
                if (board.read("/var/log/update.log").find("Http download retry 3 of 8", logStart) !=
                    std::string::npos) {
                    restarted = server.restart();
                    return;
                }
                usleep(500);
            }
        });
        int rc = download((https ? server.https("/paced/Program.bin") : server.http("/paced/Program.bin")));
        operatorThread.join();
        ASSERT_EQ(restarted, "");
        ASSERT_EQ(rc, 0) << out;
        expectSuccess(peers->package);
        std::size_t refused = Count(out, "Http breakpoint transmission fails. err is 7/0\n");
        EXPECT_GE(refused, 3u) << out;
        EXPECT_EQ(Count(out, "Http download retry"), refused) << out;
        EXPECT_NE(out.find("err is 0/206\n", out.rfind("err is 7/0")), std::string::npos) << out;
    }
}

// A libcurl older than 7.85, which knows the protocol restriction only by its
// bit-mask options: the download still works, other schemes stay refused and
// a download begun over HTTPS stays there.
// The stand-in carries the library's name and forwards to the real one, so
// the program's own load of "libcurl.so.4" finds it first.
TEST_F(HttpTest, LibcurlWithoutStringProtocolOptions)
{
    if (ReadFile("/proc/self/maps").find("libcurl") != std::string::npos) {
        GTEST_SKIP() << "libcurl is already loaded in this process";
    }
    const std::string lib = UPDATE_FAKE_CURL_OLD_DIR "/libcurl.so.4";
    void *old = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(old, nullptr) << dlerror();

    ASSERT_EQ(download(peers->nginx.http("/Program.bin")), 0) << out;
    expectSuccess(peers->package);
    EXPECT_EQ(out.find("NULL pointer"), std::string::npos) << out;

    for (const std::string &url : {peers->nginx.http("/tofile"), peers->nginx.https("/tohttp")}) {
        SCOPED_TRACE(url);
        UPDATE_InitProgressState();
        board.remove(kPkg);
        EXPECT_EQ(download(url), 4);
        expectFailed("Fail to call curl_easy_perform, err:1");
    }
    UPDATE_InitProgressState();
    board.remove(kPkg);
    ASSERT_EQ(download(peers->nginx.https("/tohttps")), 0) << out;
    expectSuccess(peers->package);
}

} // namespace
