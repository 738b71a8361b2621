// Test support: real servers on the loopback address, started and stopped by
// the tests themselves (tftpd-hpa, vsftpd, nginx), a small HTTP server of our
// own that stalls on purpose, a TCP proxy that cuts connections, and a test
// certificate authority.
//
// Every server listens on 127.0.0.1 on a free port and is stopped (by its
// own pid) and waited for in its destructor. start() returns an empty text
// on success, else the reason it cannot run here (for GTEST_SKIP).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A free TCP (or UDP) port on 127.0.0.1 at the time of the call.
int PEER_FreePort(bool udp = false);
// Random bytes of the given length (fixed seed per length).
std::string PEER_RandomBytes(std::size_t len, unsigned seed = 1);

class SandboxBoard;
// Readies this test process for an in-process download on the board: no
// proxy from the environment, short sleeps, rooted in the board, fresh
// progress state and an open trace log.
void PEER_PrepareDownload(const SandboxBoard &board);
// Full path of a program in the usual system folders, or empty.
std::string PEER_Which(const std::string &name);

// A child process with its own pid; stopped with SIGTERM then SIGKILL.
class PeerProcess
{
  public:
    PeerProcess() = default;
    ~PeerProcess() { stop(); }
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;
    // Starts argv; output goes to logPath. False when it could not start.
    bool start(const std::vector<std::string> &argv, const std::string &logPath);
    bool running();
    void stop();
    pid_t pid() const { return m_pid; }

  private:
    pid_t m_pid = -1;
};

// A temporary folder under /tmp, removed with its contents.
class TempDir
{
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return m_path; }

  private:
    std::string m_path;
};

// tftpd-hpa serving root (read only) on 127.0.0.1:69, as the tool's TFTP
// takes a bare address: in a network namespace this test process makes its
// own (unshare), with loopback up. Empty once it listens, else why it cannot
// run here (for GTEST_SKIP).
std::string PEER_StartTftpdOnPort69(PeerProcess &server, const std::string &root);

class TftpServer
{
  public:
    // Serves root (read only) on 127.0.0.1:port() with tftpd-hpa.
    std::string start(const std::string &root);
    int port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

  private:
    TempDir m_tmp;
    PeerProcess m_proc;
    int m_port = 0;
};

// vsftpd with a local user created for the test (removed in the destructor).
class FtpServer
{
  public:
    ~FtpServer();
    std::string start(const std::string &user, const std::string &password);
    // The user's home, where the test puts the files to serve.
    const std::string &home() const { return m_home; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::string log() const;

  private:
    TempDir m_tmp;
    PeerProcess m_proc;
    std::string m_user;
    std::string m_home;
    bool m_userMade = false;
    int m_port = 0;
};

// A test certificate authority and a server certificate for 127.0.0.1 that
// it signed, plus a self-signed certificate that no store trusts.
class TestPki
{
  public:
    std::string make();
    const std::string &dir() const { return m_tmp.path(); }
    std::string caCert() const { return dir() + "/ca.crt"; }
    std::string serverCert() const { return dir() + "/server.crt"; }
    std::string serverKey() const { return dir() + "/server.key"; }
    std::string selfCert() const { return dir() + "/self.crt"; }
    std::string selfKey() const { return dir() + "/self.key"; }

  private:
    TempDir m_tmp;
};

// nginx serving root over HTTP, HTTPS (signed by the test CA) and HTTPS with
// the self-signed certificate; with redirects (/r1 to /r4 in a chain, /tofile,
// /toftp, /tohttp and /toHTTP to plain HTTP, /tohttps to HTTPS, and
// /tohttps/tohttp to HTTPS and on to plain HTTP), a 300-byte 404 page, and
// /norange/ serving root without byte ranges (a range request gets all of
// the file with 200), and /paced/ serving root at 2 MB/s per connection.
class NginxServer
{
  public:
    std::string start(const std::string &root, const TestPki &pki);
    // Stops the server (its connections are cut, new ones refused) and
    // starts it again on the same ports.
    void stop() { m_proc.stop(); }
    std::string restart();
    std::string http(const std::string &path) const;
    std::string https(const std::string &path) const;
    std::string httpsSelfSigned(const std::string &path) const;
    int httpPort() const { return m_http; }
    int httpsPort() const { return m_https; }

  private:
    TempDir m_tmp;
    PeerProcess m_proc;
    int m_http = 0;
    int m_https = 0;
    int m_self = 0;
};

// Our own HTTP/1.1 server for behaviour real servers do not show on demand.
// It serves one body; a request with "Range: bytes=N-" gets 206 from N.
class StallServer
{
  public:
    enum class Mode {
        StallAfter,       // first response: announce all, send stallAt bytes, go silent
        StallBeforeFirst, // every response: headers, then silence
        NoLength,         // 200 without Content-Length, body, close
    };
    StallServer(std::string body, Mode mode, std::size_t stallAt = 0);
    ~StallServer();
    StallServer(const StallServer &) = delete;
    StallServer &operator=(const StallServer &) = delete;
    std::string start();
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/Program.bin"; }
    // Offsets asked for with Range, in order (0 for a request without one).
    std::vector<std::size_t> offsets();

  private:
    void serve();
    void handle(int fd);

    std::string m_body;
    Mode m_mode;
    std::size_t m_stallAt;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<std::size_t> m_offsets;
    int m_requests = 0;
};

// A TCP proxy on 127.0.0.1 in front of one port of a real server, for the
// cuts a real server does not make on demand. Connections are numbered from
// 0 in the order they are accepted; connection n follows plan[n] (beyond the
// plan, connections pass untouched).
class FaultProxy
{
  public:
    struct CUT_S {
        std::size_t bytes; // response bytes passed before the cut
        bool body;         // count from the end of the response headers (plain HTTP only)
        bool reset;        // end with a TCP reset instead of a close
    };
    FaultProxy(int upstreamPort, std::vector<CUT_S> plan);
    ~FaultProxy();
    FaultProxy(const FaultProxy &) = delete;
    FaultProxy &operator=(const FaultProxy &) = delete;
    // Called on the proxy's thread with the connection number right before
    // that connection is cut (the test may change what the server serves).
    void onCut(std::function<void(int)> fn) { m_onCut = std::move(fn); }
    std::string start();
    int port() const { return m_port; }
    // Connections accepted so far.
    int connections() const { return m_accepted.load(); }

  private:
    void serve();
    void relay(int client, int n);

    int m_upstream;
    std::vector<CUT_S> m_plan;
    std::function<void(int)> m_onCut;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<std::thread> m_relays;
};
