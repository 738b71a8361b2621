// Update runs of remote packages: HTTP from nginx (through a proxy that
// cuts connections), TFTP from tftpd-hpa and FTP from vsftpd in a private
// network, with the password kept out of the log and the console.
#include "support/emulation.h"
#include "support/expect.h"
#include "support/package.h"
#include "support/peers.h"
#include "support/sandbox.h"
#include "support/update_run.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace
{

class UpdateRun : public UT_NativeOnly<UpdateRunFixture, kToolReexecutes>
{
};

// ---- remote packages -------------------------------------------------------------

// nginx on 127.0.0.1 serving a folder of its own (www) for cloud updates.
class CloudRun : public UpdateRun
{
  protected:
    void SetUp() override
    {
        UpdateRun::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        std::string why = pki.make();
        if (why.empty()) {
            why = nginx.start(www.path(), pki);
        }
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    std::string viaProxy(const FaultProxy &proxy) const
    {
        return "http://127.0.0.1:" + std::to_string(proxy.port()) + "/Program.bin";
    }

    TempDir www;
    TestPki pki;
    NginxServer nginx;
};

TEST_F(CloudRun, CloudPackageFromNginxIsInstalled)
{
    ASSERT_NE(BuildTestPackage(www.path(), pkg = AllPackage()), "");
    RunResult r = run({"-mycloud", nginx.http("/Program.bin"), "all", "-loop", "-wait"});
    ASSERT_EQ(r.status, 0) << r.out;
    expectAllImages();
    EXPECT_EQ(board.read("/tmp/update_rate.log"), "100");
    EXPECT_FALSE(board.exists("/tmp/Program.bin")); // removed once written
}

TEST_F(CloudRun, CutConnectionsAreResumedAndThePackageIsInstalled)
{
    ASSERT_NE(BuildTestPackage(www.path(), pkg = AllPackage()), "");
    FaultProxy proxy(nginx.httpPort(), {{300000, false, false}, {200000, false, true}});
    ASSERT_EQ(proxy.start(), "");
    RunResult r = run({"-mycloud", viaProxy(proxy), "all", "-loop", "-wait"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expectAllImages();
    EXPECT_EQ(proxy.connections(), 3);
    EXPECT_NE(r.out.find("err is 18/200"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("err is 56/206"), std::string::npos) << r.out;
    EXPECT_EQ(board.read("/tmp/update_rate.log"), "100");
}

// The server's file is replaced by another package between two attempts:
// the download is a mix of both, which the package CRC refuses before
// anything is written, in a forced run as well.
TEST_F(CloudRun, PackageChangedOnTheServerBetweenAttemptsFailsItsCrc)
{
    for (const char *force : {"-wait", "-f"}) {
        SCOPED_TRACE(force);
        board.clearCalls();
        ASSERT_NE(BuildTestPackage(www.path(), pkg = AllPackage()), "");
        TempDir other;
        TEST_PACKAGE_S newer = AllPackage();
        newer.slots[4] = TestImage(newer.slots[4].size(), 44);
        ASSERT_NE(BuildTestPackage(other.path(), newer), "");
        FaultProxy proxy(nginx.httpPort(), {{500000, false, false}});
        proxy.onCut([&](int) {
            ASSERT_EQ(std::rename((other.path() + "/Program.bin").c_str(), (www.path() + "/Program.bin").c_str()), 0);
        });
        ASSERT_EQ(proxy.start(), "");
        RunResult r = run({"-mycloud", viaProxy(proxy), "all", "-loop", "-wait", force});
        EXPECT_EQ(r.status, 252) << r.out;
        EXPECT_EQ(proxy.connections(), 2);
        EXPECT_NE(r.out.find("update check crc failed."), std::string::npos) << r.out;
        EXPECT_TRUE(CallsStartingWith(board, "/usr/sbin/nandwrite").empty());
        for (const DEV_IMAGE_S &d : kAllImages) {
            expectErased(d.dev);
        }
        EXPECT_EQ(reboots(), 3U);
    }
}

// A cloud package asked for over HTTPS is never fetched in the clear: a
// redirect to plain HTTP fails the run before anything is written, one to
// HTTPS installs it.
TEST_F(CloudRun, HttpsPackageIsFollowedToHttpsOnly)
{
    ASSERT_NE(BuildTestPackage(www.path(), pkg = AllPackage()), "");
    ASSERT_EQ(RunShell("mkdir -p " + board.path("/etc/ssl/certs")).status, 0);
    board.write("/etc/ssl/certs/ca-certificates.crt", ReadFile(pki.caCert()));
    RunResult r = run({"-mycloud", nginx.https("/tohttp"), "all", "-loop", "-wait"});
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_NE(r.out.find("Http redirect away from https not followed"), std::string::npos) << r.out;
    EXPECT_TRUE(CallsStartingWith(board, "/usr/sbin/nandwrite").empty());
    for (const DEV_IMAGE_S &d : kAllImages) {
        expectErased(d.dev);
    }
    EXPECT_FALSE(board.exists("/tmp/Program.bin"));

    r = run({"-mycloud", nginx.https("/tohttps"), "all", "-loop", "-wait"});
    ASSERT_EQ(r.status, 0) << r.out;
    expectAllImages();
}

// A failed download publishes the failure through its status file before
// the worker fails the run with the download's code; the run ends with the
// download's code every time.
TEST_F(CloudRun, FailedDownloadEndsWithTheDownloadsCodeInEveryRun)
{
    struct {
        std::string url;
        int status;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(PEER_FreePort()) + "/Program.bin", 4}, // transfer failed
        {nginx.http("/missing/Program.bin"), 2},                                     // error page, too small
    };
    for (const auto &c : cases) {
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(c.url + " run " + std::to_string(i));
            RunResult r = run({"-mycloud", c.url, "all", "-wait"});
            EXPECT_EQ(r.status, c.status) << r.out;
            EXPECT_NE(r.out.find("err:" + std::to_string(c.status) + "!"), std::string::npos) << r.out;
            EXPECT_EQ(board.read("/tmp/update_rate.log"), "101");
            EXPECT_FALSE(board.exists("/tmp/Program.bin"));
        }
    }
}

// A package the caller placed at /tmp/Program.bin is used, not fetched
// again (nothing listens at the URL); one that is cut short fails its CRC,
// forced or not, and is removed.
TEST_F(UpdateRun, CloudRunUsesAPackagePlacedInTmp)
{
    const std::string url = "http://127.0.0.1:" + std::to_string(PEER_FreePort()) + "/Program.bin";
    struct {
        const char *name;
        bool bCut;
        const char *force;
        int status;
    } cases[] = {
        {"whole", false, "-wait", 0},
        {"whole, forced", false, "-f", 0},
        {"cut", true, "-wait", 252},
        {"cut, forced", true, "-f", 252},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        board.clearCalls();
        ASSERT_NE(install(AllPackage()), "");
        std::string bytes = ReadFile(dir + "/Program.bin");
        ASSERT_GT(bytes.size(), 300000U);
        board.write("/tmp/Program.bin", c.bCut ? bytes.substr(0, 300000) : bytes);
        RunResult r = run({"-mycloud", url, "all", "-loop", "-wait", c.force});
        EXPECT_EQ(r.status, c.status) << r.out;
        if (c.status == 0) {
            expectAllImages();
        } else {
            EXPECT_NE(r.out.find("update check crc failed."), std::string::npos) << r.out;
            EXPECT_TRUE(CallsStartingWith(board, "/usr/sbin/nandwrite").empty());
        }
        EXPECT_FALSE(board.exists("/tmp/Program.bin"));
    }
}

TEST_F(UpdateRun, PasswordNeverReachesTheLogOrTheConsole)
{
    ASSERT_NE(install(AllPackage()), "");
    // Nothing listens on port 1: the download fails at once.
    const std::string url = "http://fw:Zq9!secret@127.0.0.1:1/Program.bin";
    struct {
        std::vector<std::string> args;
        bool ok;
        std::string line;
    } cases[] = {
        {{"-local", dir, "all", "-check", "-password", "Zq9!secret"},
         true,
         "-local " + dir + " all -check -password ****** "},
        {{"-mycloud", url, "all", "-check"}, false, "-mycloud http://fw:******@127.0.0.1:1/Program.bin all -check "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status == 0, c.ok) << r.out;
        std::string l = log();
        EXPECT_NE(l.find("]Start update process: update " + c.line + "\n"), std::string::npos) << l;
        EXPECT_TRUE(SecretHidden("Zq9!secret", {l, r.out}));
    }
}

// The command line takes a bare dotted address, so the tool reaches TFTP on
// port 69: the test gives itself a network namespace of its own and runs
// tftpd-hpa on 127.0.0.1:69 there.
TEST_F(UpdateRun, TftpPackageFromTftpdInAPrivateNetwork)
{
    TempDir www;
    PeerProcess server;
    std::string why = serveAllByTftp(www.path(), server);
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    // TFTP publishes no percentage while it fetches: a slower clock keeps the
    // watch limit (600 passes) above the transfer time.
    const std::map<std::string, std::string> slowerClock = {{"UPDATE_SLEEP_SCALE", "0.02"}};
    RunResult r = board.run({"-tftp", "127.0.0.1", "all", "-path", "/fw", "-loop", "-wait"}, slowerClock);
    ASSERT_EQ(r.status, 0) << r.out;
    expectAllImages();
    EXPECT_FALSE(board.exists("/tmp/Program.bin")); // the fetched copy is removed once written

    // Without -path the server has no Program.bin at its root: three
    // attempts, then the run fails (and reboots).
    r = board.run({"-tftp", "127.0.0.1", "all", "-loop"}, slowerClock);
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("compare version failed."), std::string::npos) << r.out;
    EXPECT_EQ(reboots(), 3U);
}

// The same for FTP: vsftpd on port 21 of a private network, with a local
// user made for the test (and removed again).
TEST_F(UpdateRun, FtpPackageFromVsftpdInAPrivateNetwork)
{
    std::string vsftpd = PEER_Which("vsftpd");
    if (vsftpd.empty() || PEER_Which("useradd").empty() || PEER_Which("chpasswd").empty() || PEER_Which("ip").empty()) {
        GTEST_SKIP() << "vsftpd, useradd, chpasswd or ip (iproute2) is not installed";
    }
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        GTEST_SKIP() << "no network namespace of our own here: " << std::strerror(errno);
    }
    ASSERT_EQ(RunShell("ip link set lo up && ip addr add 10.254.0.1/32 dev lo").status, 0);
    TempDir tmp;
    const std::string user = "updrun" + std::to_string(getpid() % 100000);
    const std::string password = "Pw9-" + std::to_string(getpid());
    const std::string home = tmp.path() + "/home";
    RunShell("userdel " + user + " 2>/dev/null");
    ASSERT_EQ(RunShell("useradd -M -d '" + home + "' -s /bin/sh " + user).status, 0);
    struct UserGone {
        std::string name;
        ~UserGone() { RunShell("userdel " + name); }
    } gone{user};
    WriteFile(tmp.path() + "/pw", user + ":" + password + "\n");
    ASSERT_EQ(RunShell("chpasswd < '" + tmp.path() + "/pw'").status, 0);
    RunShell("mkdir -p '" + home + "' '" + tmp.path() + "/empty' && chown " + user + " '" + home + "'");
    pkg = AllPackage();
    ASSERT_NE(BuildTestPackage(home, pkg), "");
    RunShell("chmod -R a+rX '" + home + "'");
    const std::string conf = tmp.path() + "/vsftpd.conf";
    WriteFile(conf, "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=21\nbackground=NO\n"
                    "anonymous_enable=NO\nlocal_enable=YES\nwrite_enable=NO\npam_service_name=vsftpd\n"
                    "seccomp_sandbox=NO\nsecure_chroot_dir=" +
                        tmp.path() + "/empty\npasv_enable=YES\nconnect_from_port_20=NO\n");
    RunShell("chmod 600 '" + conf + "'");
    PeerProcess server;
    ASSERT_TRUE(server.start({vsftpd, conf}, tmp.path() + "/vsftpd.out"));
    WaitUntil([] { return RunShell("grep -q ':0015 ' /proc/net/tcp").status == 0; }, std::chrono::seconds(2));
    RunResult r = board.run({"-ftp", "127.0.0.1", "all", "-u", user, "-p", password, "-loop", "-wait"},
                            {{"UPDATE_SLEEP_SCALE", "0.02"}});
    ASSERT_EQ(r.status, 0) << r.out << ReadFile(tmp.path() + "/vsftpd.out");
    expectAllImages();
    EXPECT_TRUE(SecretHidden(password, {log(), r.out}));
}

} // namespace
