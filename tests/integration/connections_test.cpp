// SPDX-License-Identifier: Apache-2.0
// The connections the plug-in opens, as the networks between a backup host
// and its server see them: TCP keep-alive on every socket, no proxy but the
// one FTPD_PROXY names (a SOCKS5 one or an HTTP CONNECT tunnel, against the
// real proxies from Debian), and a TLS listing whose data connection is cut
// without close_notify.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ftp_curl_options.h"
#include "fs_util.h"
#include "log_capture.h"
#include "plugin_host.h"
#include "scripted_suite.h"
#include "test_servers.h"

using testing::Contains;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::SizeIs;

namespace {

// Long enough for a first TLS handshake under memcheck.
constexpr int kTlsSeconds = 30;

// Sets an environment variable for the scope, or removes it (value null).
class EnvVar {
  public:
    EnvVar(const char *name, const char *value) : name_(name) {
        if (const char *old = std::getenv(name)) old_ = old;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~EnvVar() {
        if (old_) {
            setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    EnvVar(const EnvVar &) = delete;
    EnvVar &operator=(const EnvVar &) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// A listening socket on 127.0.0.1 that nothing should ever connect to.
class Trap {
  public:
    Trap() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), n) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
        }
        port_ = ntohs(a.sin_port);
    }
    ~Trap() { close(fd_); }
    Trap(const Trap &) = delete;
    Trap &operator=(const Trap &) = delete;
    int port() const { return port_; }
    // The kernel completes a connection to a listener that never accepts.
    int connections() const {
        int n = 0;
        for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0; ++n) close(c);
        return n;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

bool accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The keep-alive settings of a TCP socket this process holds.
struct KeepAlive {
    int on = -1, idle = -1, interval = -1;
};

// This process's connected TCP sockets to 127.0.0.1 by the peer's port.
std::map<int, KeepAlive> connected_sockets() {
    std::map<int, KeepAlive> out;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return out;
    while (dirent *e = readdir(d)) {
        int fd = std::atoi(e->d_name);
        struct stat st {};
        if (fd <= 2 || fd == dirfd(d) || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_in peer {};
        socklen_t n = sizeof peer;
        int type = 0;
        socklen_t tn = sizeof type;
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &n) != 0 || peer.sin_family != AF_INET ||
            getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tn) != 0 || type != SOCK_STREAM) {
            continue;
        }
        KeepAlive k;
        socklen_t kn = sizeof(int);
        getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &k.on, &kn);
        getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idle, &kn);
        getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.interval, &kn);
        out[ntohs(peer.sin_port)] = k;
    }
    closedir(d);
    return out;
}

class Connections : public ScriptedSuite {};

// A NAT forgets a control connection that stays idle through a long transfer:
// both the control and the data connection probe well inside 30 s.
TEST_F(Connections, EverySocketKeepsAlive) {
    for (bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        server_->set_faults(R"({"throttle": 200000})");
        fsu::write(server_->root() + "/slow.bin", fsu::pattern(500000));
        auth_.passive = passive;
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        std::atomic<bool> done {false};
        std::map<int, KeepAlive> seen;
        std::thread watch([&] {
            while (!done) {
                for (const auto &[port, k] : connected_sockets()) seen[port] = k;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        host::Result r = session.download("slow.bin", local_.file("slow.bin"));
        done = true;
        watch.join();
        ASSERT_EQ(0, r.code) << r.msg;
        ASSERT_TRUE(seen.count(server_->port())) << "the control connection was not seen";
        ASSERT_THAT(seen, SizeIs(2)) << "control and data connection";
        for (const auto &[port, k] : seen) {
            SCOPED_TRACE(port == server_->port() ? "control" : "data");
            EXPECT_EQ(1, k.on);
            EXPECT_GT(k.idle, 0);
            EXPECT_LE(k.idle, 20);
            EXPECT_GT(k.interval, 0);
            EXPECT_LE(k.interval, 20);
        }
    }
}

// The host's proxy variables are for its other destinations; through an HTTP
// proxy libcurl would send the password in the request.
TEST_F(Connections, ProxyVariablesOfTheEnvironmentAreIgnored) {
    Trap trap;
    const std::string url = "http://127.0.0.1:" + std::to_string(trap.port());
    std::vector<std::unique_ptr<EnvVar>> env;
    for (const char *name : {"ALL_PROXY", "all_proxy", "ftp_proxy", "FTP_PROXY", "ftps_proxy", "FTPS_PROXY",
                             "HTTPS_PROXY", "https_proxy", "http_proxy", "HTTP_PROXY", "socks_proxy"}) {
        env.push_back(std::make_unique<EnvVar>(name, url.c_str()));
    }
    env.push_back(std::make_unique<EnvVar>("NO_PROXY", nullptr));
    env.push_back(std::make_unique<EnvVar>("no_proxy", nullptr));
    env.push_back(std::make_unique<EnvVar>("FTPD_PROXY", nullptr));

    testsrv::ScriptedServer::Options o;
    o.tls = &testsrv::trusted_tls();
    testsrv::ScriptedServer tls_server(o);
    for (bool tls : {false, true}) {
        if (tls && !testsrv::ca_trusted_by_libcurl()) continue;
        SCOPED_TRACE(tls ? "TLS" : "plain");
        auth_.tls = tls;
        auth_.timeout = kTlsSeconds;
        auth_.port = tls ? tls_server.port() : server_->port();
        const std::string &root = tls ? tls_server.root() : server_->root();
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        fsu::write(local_.file("up"), "direct");
        EXPECT_EQ(0, session.upload(local_.file("up"), "direct.bin").code);
        EXPECT_EQ("direct", fsu::read(root + "/direct.bin"));
        EXPECT_EQ(0, plugin.list(".").code);
        EXPECT_EQ(0, session.download("direct.bin", local_.file("down")).code);
        EXPECT_EQ(0, session.remove("direct.bin").code);
    }
    EXPECT_EQ(0, trap.connections());
}

// FTPD_PROXY names nothing but a SOCKS5 proxy or an HTTP tunnel, and only
// passive mode goes through it; anything else is refused before connecting,
// and a proxy that is down is never bypassed.
TEST_F(Connections, OwnProxyIsCheckedBeforeConnecting) {
    const std::string down = "127.0.0.1:" + std::to_string(fsu::unused_port());
    const std::string kind_msg =
        "FTPD_PROXY must name a SOCKS5 proxy (socks5h://HOST:PORT) or an HTTP proxy that tunnels (http://HOST:PORT)";
    const std::string active_msg =
        "active mode (PF 0) cannot go through the proxy in FTPD_PROXY: use passive mode (PF 1)";
    struct Case {
        std::string proxy;
        bool passive;
        int code;
        std::string msg;
    } cases[] = {
        {"https://" + down, true, 1000, kind_msg},
        {"socks5://" + down, true, 1000, kind_msg},
        {"socks4://" + down, true, 1000, kind_msg},
        {"ftp://" + down, true, 1000, kind_msg},
        {down, true, 1000, kind_msg},
        {"http://", true, 1000, kind_msg},
        {"http://user:pass word@" + down, true, 1000, kind_msg},
        {"http://" + down, false, 1000, active_msg},
        {"socks5h://" + down, false, 1000, active_msg},
        {"socks5h://" + down, true, 7, ""},
        {"HTTP://" + down, true, 7, ""},
        // libcurl would take 1080 for the missing port, fail on 99999 and
        // drop the path: none of them is what the host meant.
        {"socks5h://127.0.0.1", true, 1000, "FTPD_PROXY names its proxy with no port: give HOST:PORT alone"},
        {"socks5h://127.0.0.1:99999", true, 1000,
         "FTPD_PROXY names its proxy with a port that is not a number from 1 to 65535: give HOST:PORT alone"},
        {"http://" + down + "/proxy", true, 1000,
         "FTPD_PROXY names its proxy with a path after the port: give HOST:PORT alone"},
        {"http://[::1]", true, 1000, "FTPD_PROXY names its proxy with no port: give HOST:PORT alone"},
        {"http://" + down + "/", true, 7, ""},
    };
    fsu::write(local_.file("up"), "x");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.proxy + (c.passive ? " passive" : " active"));
        EnvVar proxy("FTPD_PROXY", c.proxy.c_str());
        auth_.passive = c.passive;
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        host::Result r = session.upload(local_.file("up"), "p.bin");
        EXPECT_EQ(c.code, r.code);
        if (!c.msg.empty()) {
            EXPECT_EQ(c.msg, r.msg);
        }
        EXPECT_EQ(c.code, plugin.list(".").code);
    }
    EXPECT_THAT(server_->commands(), IsEmpty());
    EXPECT_THAT(log_.lines(), Contains("Error: ftp_send_req_retry - " + kind_msg));
    for (const std::string &l : log_.lines()) EXPECT_THAT(l, testing::Not(HasSubstr("pass word")));
}

// A real proxy from Debian, on a free port of 127.0.0.1.
class RealProxy {
  public:
    // "socks5h": microsocks; "http": tinyproxy, which allows CONNECT to any
    // port when its configuration names none.
    explicit RealProxy(const std::string &scheme) : scheme_(scheme) {
        port_ = fsu::unused_port();
        log_ = dir_.file("proxy.log");
        testsrv::detail::Process::Command c;
        c.output_path = log_;
        if (scheme == "socks5h") {
            // Line-buffered: it logs each connection it makes on stdout.
            c.argv = {"/usr/bin/stdbuf", "-oL", "microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
        } else {
            fsu::write(dir_.file("tinyproxy.conf"), "Port " + std::to_string(port_) +
                                                        "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\n"
                                                        "LogLevel Connect\nAllow 127.0.0.1\n");
            c.argv = {"/usr/bin/tinyproxy", "-d", "-c", dir_.file("tinyproxy.conf")};
        }
        process_ = testsrv::detail::Process(c);
        for (int i = 0; i < 100 && !accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
    // The ports of 127.0.0.1 the proxy connected to, one per connection.
    std::vector<int> targets() const {
        std::vector<int> out;
        std::ifstream in(log_);
        const std::string mark = scheme_ == "socks5h" ? "connected to 127.0.0.1:" : "CONNECT 127.0.0.1:";
        for (std::string line; std::getline(in, line);) {
            size_t at = line.find(mark);
            if (at != std::string::npos) out.push_back(std::atoi(line.c_str() + at + mark.size()));
        }
        return out;
    }

  private:
    std::string scheme_;
    fsu::TempDir dir_;
    std::string log_;
    int port_ = 0;
    testsrv::detail::Process process_;
};

bool have_program(const char *path) { return access(path, X_OK) == 0; }

// Upload, listing, download and delete through each proxy, plain and over
// TLS: the control and every data connection go through it.
TEST(RealProxies, CarryRoundTrips) {
    testlog::ensure_fixed_log_dir();
    std::string why;
    if (!testsrv::have_vsftpd(&why)) GTEST_SKIP() << why;
    if (!testsrv::ca_trusted_by_libcurl()) GTEST_SKIP() << "run under with_test_ca.sh to trust the test CA";
    testsrv::Vsftpd::Options vo;
    vo.tls = &testsrv::trusted_tls();
    testsrv::Vsftpd server(vo);
    fsu::TempDir local;
    for (const char *scheme : {"socks5h", "http"}) {
        if (!have_program(std::string(scheme) == "http" ? "/usr/bin/tinyproxy" : "/usr/bin/microsocks")) {
            ADD_FAILURE() << scheme << ": scripts/install-deps.sh installs microsocks and tinyproxy";
            continue;
        }
        RealProxy proxy(scheme);
        EnvVar own("FTPD_PROXY", proxy.url().c_str());
        EnvVar all("ALL_PROXY", nullptr);
        for (bool tls : {false, true}) {
            SCOPED_TRACE(std::string(scheme) + (tls ? " TLS" : " plain"));
            host::Auth auth;
            auth.port = server.port();
            auth.tls = tls;
            auth.timeout = kTlsSeconds;
            host::Plugin plugin(auth);
            host::Session session(plugin);
            std::string content = fsu::pattern(3 << 20, tls ? 7 : 3);
            fsu::write(local.file("up"), content);
            host::Result up = session.upload(local.file("up"), "via/proxy.bin");
            ASSERT_EQ(0, up.code) << up.msg;
            EXPECT_TRUE(fsu::read(server.root() + "/via/proxy.bin") == content);
            host::Result listing = plugin.list("via");
            EXPECT_EQ(0, listing.code) << listing.msg;
            EXPECT_THAT(listing.names(), testing::ElementsAre("proxy.bin"));
            host::Result down = session.download("via/proxy.bin", local.file("down"));
            EXPECT_EQ(0, down.code) << down.msg;
            EXPECT_TRUE(fsu::read(local.file("down")) == content);
            EXPECT_EQ(0, session.remove("via/proxy.bin").code);
        }
        std::vector<int> to = proxy.targets();
        size_t control = 0;
        for (int port : to) control += port == server.port();
        // Each side: a session and the listing's own, at least; the rest
        // are data connections (upload, MKD's retry, listing, download).
        EXPECT_GE(control, 4u) << scheme;
        EXPECT_GE(to.size() - control, 6u) << scheme;
    }
}

// Over TLS a data connection that ends without close_notify has been cut:
// the listing is a failed attempt, which the retry makes whole.
TEST_F(Connections, TlsListingCutWithoutCloseNotifyIsRetried) {
    if (!testsrv::ca_trusted_by_libcurl()) GTEST_SKIP() << "run under with_test_ca.sh to trust the test CA";
    testsrv::ScriptedServer::Options o;
    o.tls = &testsrv::trusted_tls();
    testsrv::ScriptedServer tls_server(o);
    for (int i = 0; i < 2000; ++i) fsu::write(tls_server.root() + "/name-" + std::to_string(i), "");
    auth_.port = tls_server.port();
    auth_.tls = true;
    auth_.timeout = kTlsSeconds;
    const char *cut = R"({"drop_data_after": {"bytes": 5000, "cmds": ["NLST"], "reply": "226 Transfer complete.",
                          "count": 1}})";
    for (int retries : {0, 1}) {
        SCOPED_TRACE(retries);
        tls_server.set_faults(cut);
        auth_.retries = retries;
        host::Plugin plugin(auth_);
        host::Result r = plugin.list(".");
        if (retries == 0) {
            EXPECT_EQ(56, r.code) << r.msg;
            EXPECT_FALSE(r.has_data);
        } else {
            EXPECT_EQ(0, r.code) << r.msg;
            EXPECT_THAT(r.names(), SizeIs(2000));
        }
    }
    EXPECT_THAT(tls_server.commands(), Contains("# FAULT drop_data_after 5000 NLST"));
}

}  // namespace
