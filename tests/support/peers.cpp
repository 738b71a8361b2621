/*
 * Provides the far end of the download tests on loopback. The tftpd, vsftpd and nginx classes each
 * run a real server as a child through PeerProcess, wait until its port is bound, and return an
 * empty string or the reason why it cannot run. StallServer and FaultProxy work on threads of the
 * test process instead; their loops wait at most 100 ms in poll before they look at m_stop again,
 * which lets the destructors join them. PEER_PrepareDownload readies the test process itself as
 * the client.
 */
#include "support/peers.h"

#include "support/board_fixture.h"
#include "support/sandbox.h"
#include "support/wait.h"

#include "fetch/progress.h"
#define LOG_MODULE "update_comm"
#include "core/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sched.h>

extern char **environ;

namespace
{

std::string Quote(const std::string &s)
{
    return ShellQuote(s);
}

// Makes a real connection about every 20 ms, so true means that the server accepts clients and not
// just that its process exists. It gives up at once when the process has ended. The server sees
// the successful probe as a client that closes without sending anything.
bool WaitTcp(int port, PeerProcess &proc, int timeoutMs = 5000)
{
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (!proc.running()) {
            return false;
        }
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        if (ok) {
            return true;
        }
        usleep(20000);
    }
    return false;
}

// A UDP port shows in /proc/net/udp once bound.
bool WaitUdp(int port, PeerProcess &proc, int timeoutMs = 5000)
{
    char hex[16];
    // The table shows a port as four upper-case hexadecimal digits after a colon, so port 8080 is
    // searched as ":1F90 " with its trailing space.
    std::snprintf(hex, sizeof hex, ":%04X ", port);
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (!proc.running()) {
            return false;
        }
        if (ReadFile("/proc/net/udp").find(hex) != std::string::npos) {
            return true;
        }
        usleep(20000);
    }
    return false;
}

bool SendAll(int fd, const char *p, std::size_t n)
{
    while (n > 0) {
        // send may take part of the data, so the loop continues with the rest. MSG_NOSIGNAL turns
        // a write to a closed connection into an error return; SIGPIPE would end the whole test
        // process.
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// A listening TCP socket on 127.0.0.1 on a free port (stored in *port), or -1.
int ListenLoopback(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the kernel picks a free one at bind, and getsockname reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

} // namespace

// Lets the kernel pick a free port by binding port 0, then releases it for the server to bind. The
// number is not reserved in between. Returns 0 when no port could be bound.
int PEER_FreePort(bool udp)
{
    int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

std::string PEER_RandomBytes(std::size_t len, unsigned seed)
{
    // The length goes into the seed, so two lengths with one seed give unrelated bytes and not a
    // prefix of each other. Seed 1 with length 10 and seed 2 with length 9 both start the
    // generator at 11.
    std::mt19937 gen(seed + static_cast<unsigned>(len));
    std::string s(len, '\0');
    for (char &c : s) {
        c = static_cast<char>(gen() & 0xff);
    }
    return s;
}

std::string PEER_Which(const std::string &name)
{
    // Looks in fixed directories and not in PATH, which often lacks the sbin directories for an
    // ordinary user. The first match wins.
    for (const char *dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        std::string p = std::string(dir) + "/" + name;
        if (access(p.c_str(), X_OK) == 0) {
            return p;
        }
    }
    return "";
}

bool PeerProcess::start(const std::vector<std::string> &argv, const std::string &logPath)
{
    std::vector<char *> args;
    for (const std::string &a : argv) {
        // The pointers borrow the strings of argv, which outlive the spawn; posix_spawn does not
        // change them despite the missing const.
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Opened for appending, so that a second start with the same log path, as in
    // NginxServer::restart, keeps the earlier output.
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Own process group, so that stop() also ends the server's session children.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // posix_spawn does not search PATH, so argv has to begin with a full path such as PEER_Which
    // returns.
    int rc = posix_spawn(&m_pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        // After a failed spawn the pid has no defined value; -1 makes running() and stop() return
        // at once.
        m_pid = -1;
        return false;
    }
    return true;
}

bool PeerProcess::running()
{
    if (m_pid <= 0) {
        return false;
    }
    int st = 0;
    // This also reaps a child that has ended. Its pid must then be forgotten, because the system
    // may give the number to another process, which stop() would signal.
    if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

void PeerProcess::stop()
{
    if (m_pid <= 0) {
        return;
    }
    // A negative pid addresses the process group. Its number equals the child's pid, because
    // start() puts the child into a new group of its own.
    kill(-m_pid, SIGTERM);
    int st = 0;
    // 200 steps of 10 ms leave the server about 2 seconds to end on SIGTERM before SIGKILL
    // follows.
    for (int i = 0; i < 200; ++i) {
        if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
            kill(-m_pid, SIGKILL); // leftover children of the group
            m_pid = -1;
            return;
        }
        usleep(10000);
    }
    kill(-m_pid, SIGKILL);
    waitpid(m_pid, &st, 0);
    m_pid = -1;
}

TempDir::TempDir()
{
    char tmpl[] = "/tmp/peerXXXXXX";
    if (mkdtemp(tmpl) != nullptr) {
        m_path = tmpl;
        chmod(m_path.c_str(), 0755); // servers that drop privileges read it
    }
}

TempDir::~TempDir()
{
    // The constructor stores a path with this prefix when mkdtemp succeeds; without the prefix rm
    // -rf does not run.
    if (m_path.starts_with("/tmp/peer")) {
        RunShell("rm -rf " + Quote(m_path));
    }
}

// ---- tftpd-hpa -------------------------------------------------------------

std::string TftpServer::start(const std::string &root)
{
    std::string bin = PEER_Which("in.tftpd");
    if (bin.empty()) {
        return "in.tftpd (tftpd-hpa) is not installed";
    }
    if (PEER_Which("busybox").empty()) {
        return "busybox is not installed";
    }
    // tftpd-hpa by default serves files that everyone can read, and it may run as nobody. The
    // capital X adds search permission to directories without making plain data files executable.
    RunShell("chmod -R a+rX " + Quote(root));
    m_port = PEER_FreePort(true);
    std::vector<std::string> argv = {bin,        "--foreground", "--address", "127.0.0.1:" + std::to_string(m_port),
                                     "--secure", "--blocksize",  "65464",     root};
    // The options go in before the last element, because the served directory must stay the final
    // argument. A daemon not started by root cannot change its user, so they are left out then.
    if (geteuid() == 0) {
        argv.insert(argv.end() - 1, {"--user", "nobody"});
    }
    if (!m_proc.start(argv, m_tmp.path() + "/tftpd.log") || !WaitUdp(m_port, m_proc)) {
        return "tftpd-hpa did not start: " + ReadFile(m_tmp.path() + "/tftpd.log");
    }
    return "";
}

// ---- vsftpd --------------------------------------------------------------------

FtpServer::~FtpServer()
{
    // The server has to end before its user is deleted, as its sessions may run under that
    // account.
    m_proc.stop();
    if (m_userMade) {
        RunShell("userdel -f " + Quote(m_user) + " 2>/dev/null");
    }
}

std::string FtpServer::start(const std::string &user, const std::string &password)
{
    std::string bin = PEER_Which("vsftpd");
    if (bin.empty()) {
        return "vsftpd is not installed";
    }
    if (geteuid() != 0) {
        return "vsftpd with a local user needs root";
    }
    if (PEER_Which("useradd").empty() || PEER_Which("chpasswd").empty()) {
        return "useradd/chpasswd are not installed";
    }
    m_user = user;
    m_home = m_tmp.path() + "/home";
    // useradd refuses a name that exists, for example one left by an aborted run, so the account
    // is deleted first. The caller must therefore pass a name that no real account on the machine
    // uses.
    RunShell("userdel -f " + Quote(user) + " 2>/dev/null");
    RunResult r = RunShell("useradd -M -d " + Quote(m_home) + " -s /bin/sh " + Quote(user));
    if (r.status != 0) {
        return "useradd failed: " + r.out;
    }
    m_userMade = true;
    // chpasswd reads user:password lines from its standard input, and the file keeps the password
    // off the command line. It is removed right after a successful change, otherwise together with
    // the temporary directory.
    WriteFile(m_tmp.path() + "/pw", user + ":" + password + "\n");
    r = RunShell("chpasswd < " + Quote(m_tmp.path() + "/pw") + " && rm -f " + Quote(m_tmp.path() + "/pw"));
    if (r.status != 0) {
        return "chpasswd failed: " + r.out;
    }
    // useradd ran with -M and made no home directory, so it is created here and then given to the
    // user.
    mkdir(m_home.c_str(), 0755);
    RunShell("chown " + Quote(user) + " " + Quote(m_home));
    // Becomes secure_chroot_dir below, for which vsftpd expects an empty directory.
    mkdir((m_tmp.path() + "/empty").c_str(), 0755);
    m_port = PEER_FreePort();
    std::string conf = m_tmp.path() + "/vsftpd.conf";
    // background=NO keeps vsftpd in the process that PeerProcess started, so running() and stop()
    // act on the server itself. log_ftp_protocol writes the commands and replies to the file that
    // log() returns, and delay_failed_login=0 lets a refused login fail without a pause.
    WriteFile(
        conf,
        "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(m_port) +
            "\nbackground=NO\nanonymous_enable=NO\nlocal_enable=YES\nwrite_enable=NO\n"
            "pam_service_name=vsftpd\nseccomp_sandbox=NO\nsecure_chroot_dir=" +
            m_tmp.path() +
            "/empty\n"
            "xferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=YES\nvsftpd_log_file=" +
            m_tmp.path() +
            "/vsftpd.log\n"
            "delay_failed_login=0\npasv_enable=YES\nport_enable=YES\nconnect_from_port_20=NO\nuse_localtime=YES\n");
    chmod(conf.c_str(), 0600);
    if (!m_proc.start({bin, conf}, m_tmp.path() + "/vsftpd.out") || !WaitTcp(m_port, m_proc)) {
        return "vsftpd did not start: " + ReadFile(m_tmp.path() + "/vsftpd.out");
    }
    return "";
}

std::string FtpServer::log() const
{
    return ReadFile(m_tmp.path() + "/vsftpd.log");
}

// ---- certificates ----------------------------------------------------------------

std::string TestPki::make()
{
    if (PEER_Which("openssl").empty()) {
        return "openssl is not installed";
    }
    std::string d = Quote(dir());
    // -nodes leaves the keys without a passphrase, which nobody could type when a server loads
    // them.
    std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Makes a CA, a server certificate signed by it, and a self-signed certificate. The last two
    // carry the same subject and address, so a client that trusts ca.crt accepts one and refuses
    // the other because of the signer and not the name. The commands are joined by &&, so the
    // first failure ends the chain and its output is returned.
    std::string cmd = "cd " + d + " && openssl req -x509" + key +
                      " -keyout ca.key -out ca.crt -days 2 -subj /CN=update-test-ca"
                      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
                      " && openssl req" +
                      key +
                      " -keyout server.key -out server.csr -subj /CN=127.0.0.1"
                      " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext"
                      " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt"
                      " -days 2 -extfile ext"
                      " && openssl req -x509" +
                      key +
                      " -keyout self.key -out self.crt -days 2 -subj /CN=127.0.0.1"
                      " -addext subjectAltName=IP:127.0.0.1 && chmod a+r *";
    RunResult r = RunShell(cmd);
    if (r.status != 0) {
        return "openssl failed: " + r.out;
    }
    return "";
}

// ---- nginx ---------------------------------------------------------------------------

std::string NginxServer::start(const std::string &root, const TestPki &pki)
{
    std::string bin = PEER_Which("nginx");
    if (bin.empty()) {
        return "nginx is not installed";
    }
    RunShell("chmod -R a+rX " + Quote(root));
    // One port each for plain HTTP, for TLS with the CA-signed certificate and for TLS with the
    // self-signed one.
    m_http = PEER_FreePort();
    m_https = PEER_FreePort();
    m_self = PEER_FreePort();
    const std::string &t = m_tmp.path();
    std::string conf;
    // Without daemon and master mode nginx stays the single process that PeerProcess started, so
    // the pid it watches and stops is the server's.
    conf += "daemon off;\nmaster_process off;\npid " + t + "/nginx.pid;\nerror_log " + t + "/error.log;\n";
    if (geteuid() == 0) {
        conf += "user root;\n";
    }
    conf += "events { worker_connections 64; }\nhttp {\n  access_log off;\n";
    // nginx creates these directories when it starts, by default at built-in places that an
    // ordinary user may be unable to write, so they are moved into the temporary directory.
    for (const char *tp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        conf += std::string("  ") + tp + "_temp_path " + t + "/" + tp + ";\n";
    }
    // The redirects form chains of known length: /r4 passes /r3, /r2 and /r1 and reaches
    // /Program.bin after four redirects, /r2 after two. Others change the scheme: to file or ftp,
    // to HTTP in capitals, or from TLS back to plain HTTP with /tohttps/tohttp. /norange/ serves
    // the same files without range support, so a resumed request gets the whole file, and /paced/
    // sends at most 2 MB per second on a connection.
    conf += "  types { application/octet-stream bin; text/html html; }\n"
            "  default_type application/octet-stream;\n"
            "  server {\n"
            "    listen 127.0.0.1:" +
            std::to_string(m_http) +
            ";\n"
            "    listen 127.0.0.1:" +
            std::to_string(m_https) +
            " ssl;\n"
            "    ssl_certificate " +
            pki.serverCert() +
            ";\n"
            "    ssl_certificate_key " +
            pki.serverKey() +
            ";\n"
            "    root " +
            root +
            ";\n"
            "    error_page 404 /404.html;\n"
            "    location = /r4 { return 302 /r3; }\n"
            "    location = /r3 { return 302 /r2; }\n"
            "    location = /r2 { return 302 /r1; }\n"
            "    location = /r1 { return 302 /Program.bin; }\n"
            "    location = /tofile { return 302 file:///etc/passwd; }\n"
            "    location = /toftp { return 302 ftp://127.0.0.1/Program.bin; }\n"
            "    location = /tohttp { return 302 http://127.0.0.1:" +
            std::to_string(m_http) +
            "/Program.bin; }\n"
            "    location = /toHTTP { return 302 HTTP://127.0.0.1:" +
            std::to_string(m_http) +
            "/Program.bin; }\n"
            "    location = /tohttps { return 302 https://127.0.0.1:" +
            std::to_string(m_https) +
            "/Program.bin; }\n"
            "    location = /tohttps/tohttp { return 302 https://127.0.0.1:" +
            std::to_string(m_https) +
            "/tohttp; }\n"
            "    location /norange/ { max_ranges 0; alias " +
            root +
            "/; }\n"
            "    location /paced/ { limit_rate 2m; alias " +
            root +
            "/; }\n"
            "  }\n"
            "  server {\n"
            "    listen 127.0.0.1:" +
            std::to_string(m_self) +
            " ssl;\n"
            "    ssl_certificate " +
            pki.selfCert() +
            ";\n"
            "    ssl_certificate_key " +
            pki.selfKey() +
            ";\n"
            "    root " +
            root +
            ";\n"
            "  }\n"
            "}\n";
    WriteFile(t + "/nginx.conf", conf);
    return restart();
}

std::string NginxServer::restart()
{
    const std::string &t = m_tmp.path();
    // Uses the configuration and ports that start() chose, so URLs handed out earlier stay good.
    // The previous process must have been stopped, as it would still hold the ports and its pid is
    // overwritten here. -e sets the error log already for the time before the configuration is
    // read.
    if (!m_proc.start({PEER_Which("nginx"), "-p", t, "-e", t + "/error.log", "-c", t + "/nginx.conf"},
                      t + "/nginx.out") ||
        !WaitTcp(m_http, m_proc) || !WaitTcp(m_https, m_proc) || !WaitTcp(m_self, m_proc)) {
        return "nginx did not start: " + ReadFile(t + "/nginx.out") + ReadFile(t + "/error.log");
    }
    return "";
}

std::string NginxServer::http(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(m_http) + path;
}

std::string NginxServer::https(const std::string &path) const
{
    return "https://127.0.0.1:" + std::to_string(m_https) + path;
}

std::string NginxServer::httpsSelfSigned(const std::string &path) const
{
    return "https://127.0.0.1:" + std::to_string(m_self) + path;
}

// ---- the stall server ---------------------------------------------------------------

StallServer::StallServer(std::string body, Mode mode, std::size_t stallAt)
    : m_body(std::move(body)), m_mode(mode), m_stallAt(stallAt)
{
}

StallServer::~StallServer()
{
    // The flag must be set before the join, as the thread leaves its loops by it, also while it
    // keeps a client waiting in silence. The socket is closed after the join because the thread
    // polls it until then.
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_listen >= 0) {
        close(m_listen);
    }
}

std::string StallServer::start()
{
    m_listen = ListenLoopback(&m_port);
    if (m_listen < 0) {
        return std::string("stall server cannot listen: ") + std::strerror(errno);
    }
    // The socket is already listening, so a client that connects before the thread runs waits in
    // the backlog and is not refused.
    m_thread = std::thread([this] { serve(); });
    return "";
}

std::vector<std::size_t> StallServer::offsets()
{
    // The server thread appends to the list while a test may read it, so the copy is made under
    // the lock.
    std::lock_guard<std::mutex> g(m_lock);
    return m_offsets;
}

void StallServer::serve()
{
    while (!m_stop) {
        pollfd p{m_listen, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        int fd = accept(m_listen, nullptr, nullptr);
        if (fd >= 0) {
            // Connections are handled one after another on this thread: while one is stalled, the
            // next waits in the backlog until the first client closes.
            handle(fd);
            close(fd);
        }
    }
}

void StallServer::handle(int fd)
{
    std::string req;
    char buf[4096];
    // The headers may arrive in several pieces, so the text is gathered until the blank line that
    // ends them.
    while (req.find("\r\n\r\n") == std::string::npos && !m_stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            return;
        }
        req.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t offset = 0;
    std::size_t at = req.find("Range: bytes=");
    if (at != std::string::npos) {
        // 13 is the length of the searched text, and strtoul stops at the dash: "Range:
        // bytes=400-" gives 400. Without the header the offset stays 0.
        offset = std::strtoul(req.c_str() + at + 13, nullptr, 10);
    }
    int nth;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_offsets.push_back(offset);
        nth = ++m_requests;
    }
    auto silence = [&] {
        // Silent until the client gives up and closes, or the test ends.
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            // poll also wakes for data, which is read and dropped; a recv result of 0 or less
            // means that the client has closed.
            if (poll(&p, 1, 100) > 0 && recv(fd, buf, sizeof buf, 0) <= 0) {
                return;
            }
        }
    };
    std::string head;
    // With no Content-Length the client can tell the end of the body just by the close of the
    // connection, which serve() does after the return.
    if (m_mode == Mode::NoLength) {
        head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
        if (SendAll(fd, head.data(), head.size())) {
            (void)SendAll(fd, m_body.data(), m_body.size());
        }
        return;
    }
    // With a body of 1000 bytes, offset 400 is answered by 206, length 600 and range 400-999/1000.
    // Offset 0, or one at or past the end, gets the whole body with 200.
    if (offset > 0 && offset < m_body.size()) {
        head = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(m_body.size() - offset) +
               "\r\nContent-Range: bytes " + std::to_string(offset) + "-" + std::to_string(m_body.size() - 1) + "/" +
               std::to_string(m_body.size()) + "\r\nConnection: close\r\n\r\n";
    } else {
        offset = 0;
        head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(m_body.size()) +
               "\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n";
    }
    if (!SendAll(fd, head.data(), head.size())) {
        return;
    }
    // The headers with the full length have gone out, but no byte of the body follows, on this
    // request or a later one.
    if (m_mode == Mode::StallBeforeFirst) {
        silence();
        return;
    }
    // The first request gets at most m_stallAt bytes and then silence, which makes the client give
    // up; a later one gets everything from its offset on.
    if (nth == 1) {
        (void)SendAll(fd, m_body.data(), std::min(m_stallAt, m_body.size()));
        silence();
        return;
    }
    (void)SendAll(fd, m_body.data() + offset, m_body.size() - offset);
}

void PEER_PrepareDownload(const SandboxBoard &board)
{
    // A proxy named in the environment would draw the requests away from the test servers.
    for (const char *v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        unsetenv(v);
    }
    UT_UseBoardInProcess(board);
    // Opened last, because UT_UseBoardInProcess closes the log and moves the process to the new
    // board.
    UPDATE_LogOpen();
}

// ---- the fault proxy ------------------------------------------------------------------

namespace
{

int ConnectLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// plan holds one cut for each connection, in the order they are accepted; connections past its end
// are relayed without a cut.
FaultProxy::FaultProxy(int upstreamPort, std::vector<CUT_S> plan) : m_upstream(upstreamPort), m_plan(std::move(plan)) {}

FaultProxy::~FaultProxy()
{
    m_stop = true;
    // The accepting thread is joined first because it adds to m_relays. Afterwards the vector no
    // longer changes and can be walked without the lock.
    if (m_thread.joinable()) {
        m_thread.join();
    }
    for (std::thread &t : m_relays) {
        t.join();
    }
    if (m_listen >= 0) {
        close(m_listen);
    }
}

std::string FaultProxy::start()
{
    m_listen = ListenLoopback(&m_port);
    if (m_listen < 0) {
        return std::string("fault proxy cannot listen: ") + std::strerror(errno);
    }
    m_thread = std::thread([this] { serve(); });
    return "";
}

void FaultProxy::serve()
{
    while (!m_stop) {
        pollfd p{m_listen, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        int fd = accept(m_listen, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        int n = m_accepted.fetch_add(1);
        std::lock_guard<std::mutex> g(m_lock);
        // A thread for each connection lets several be relayed at once. Finished threads stay in
        // the vector until the destructor joins them.
        m_relays.emplace_back([this, fd, n] { relay(fd, n); });
    }
}

// Passes bytes both ways until a side closes, the planned cut is reached or the proxy stops. Just
// the response counts towards the cut; what the client sends goes through unchanged. Both sockets
// belong to this thread, which closes them.
void FaultProxy::relay(int client, int n)
{
    int server = ConnectLoopback(m_upstream);
    if (server < 0) {
        close(client);
        return;
    }
    const CUT_S *cut = static_cast<std::size_t>(n) < m_plan.size() ? &m_plan[static_cast<std::size_t>(n)] : nullptr;
    constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);
    // Absolute response offset at which the connection is cut; for a body
    // count it is known once the end of the headers has passed.
    std::size_t limit = cut != nullptr && !cut->body ? cut->bytes : kNoLimit;
    std::string head;
    std::size_t sent = 0;
    bool cutNow = false;
    char buf[16384];
    while (!m_stop && !cutNow) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (poll(p, 2, 100) <= 0) {
            continue;
        }
        // A hang-up or error can be reported without POLLIN. recv then returns 0 or less and ends
        // the loop; if it were ignored, poll would return at once again and again.
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ssize_t r = recv(client, buf, sizeof buf, 0);
            if (r <= 0 || !SendAll(server, buf, static_cast<std::size_t>(r))) {
                break;
            }
        }
        if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ssize_t r = recv(server, buf, sizeof buf, 0);
            if (r <= 0) {
                break;
            }
            auto len = static_cast<std::size_t>(r);
            if (cut != nullptr && cut->body && limit == kNoLimit) {
                // The response is gathered from its first byte, as the end of the headers may be
                // split between two reads.
                head.append(buf, len);
                std::size_t end = head.find("\r\n\r\n");
                if (end != std::string::npos) {
                    // end + 4 is the size of the headers with their blank line: 200 bytes of
                    // headers and a body count of 1000 put the cut at offset 1200.
                    limit = end + 4 + cut->bytes;
                }
            }
            // Shortens the last piece to end exactly at the limit: with limit 1200, 1000 bytes
            // sent and 500 just read, 200 more go out. A read that ends right on the limit also
            // cuts, so the connection does not wait for further data.
            if (limit != kNoLimit && sent + len >= limit) {
                len = limit - sent;
                cutNow = true;
            }
            if (!SendAll(client, buf, len)) {
                break;
            }
            sent += len;
        }
    }
    if (cutNow) {
        // Called on this thread before the sockets are closed, so its work is done by the time the
        // client sees the connection end.
        if (m_onCut) {
            m_onCut(n);
        }
        // cut is not null here: cutNow needs a limit, and a limit comes from a cut.
        if (cut->reset) {
            // Lingering with a time of 0 makes close() send a reset and drop unsent data, where a
            // plain close would end the connection in order.
            linger l{1, 0};
            setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
    }
    close(client);
    close(server);
}

std::string PEER_StartTftpdOnPort69(PeerProcess &server, const std::string &root)
{
    std::string tftpd = PEER_Which("in.tftpd");
    if (tftpd.empty() || PEER_Which("busybox").empty() || PEER_Which("ip").empty()) {
        return "in.tftpd (tftpd-hpa), busybox or ip (iproute2) is not installed";
    }
    // Port 69 needs privileges and may be in use on the machine, so the calling thread moves into
    // a new network namespace with its own loopback. Threads and children started from then on
    // share it, and nothing here moves back, so servers outside are out of reach afterwards.
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        return std::string("no network namespace of our own here: ") + std::strerror(errno);
    }
    // A non-loopback address as well: tftpd resolves its listening address
    // with AI_ADDRCONFIG, which finds nothing on a bare loopback.
    if (RunShell("ip link set lo up && ip addr add 10.254.0.1/32 dev lo").status != 0 ||
        RunShell("chmod -R a+rX '" + root + "'").status != 0 ||
        !server.start({tftpd, "--foreground", "--address", "127.0.0.1:69", "--secure", "--user", "nobody", root},
                      root + "/tftpd.log")) {
        return "tftpd cannot be started on 127.0.0.1:69";
    }
    // The daemon binds its port some time after start() has returned; 0045 is 69 in hexadecimal.
    WaitUntil([] { return RunShell("grep -q ':0045 ' /proc/net/udp").status == 0; }, std::chrono::seconds(2));
    return "";
}
