// SPDX-License-Identifier: Apache-2.0
// Real FTP servers on 127.0.0.1 for tests, run as child processes.
//
// ScriptedServer runs tests/servers/scripted_ftpd.py (pyftpdlib) whose replies and
// data connections can be scripted with a faults JSON (format in that script's top
// comment). Vsftpd runs the system's vsftpd with a generated configuration;
// Proftpd and PureFtpd run the servers scripts/install-deps.sh unpacks from
// Debian's packages. AnyServer and start_server() put all four behind one
// interface for suites that run over every kind. All serve a fresh writable temp directory to user "test" / password "secret", pick
// free ports (passive ports too), and are gone with every process, temp file and
// /etc/pam.d entry once the object is destroyed, also when a test fails. If the
// test process is killed instead, the servers die with it and the next run
// removes the files it left. Start-up waits at most 10 s; problems throw
// std::runtime_error carrying the server's output.
//
// Use from one thread. A server lives at most as long as the thread that started
// it (the kernel kills it when that thread ends), so start servers in the test
// body or fixture, not in a short-lived worker thread.
//
// Build: compile with TESTSRV_SCRIPT_DIR (directory of scripted_ftpd.py) and
// TESTSRV_SUPPORT_DIR (directory of with_test_ca.sh) defined as string literals;
// tests/support/CMakeLists.txt does this for the `testsrv` target.
#ifndef FTPD_TESTS_TEST_SERVERS_H
#define FTPD_TESTS_TEST_SERVERS_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testsrv {

// Paths of PEM files. combined_pem = certificate followed by its key.
struct Tls {
    std::string cert_pem, key_pem, combined_pem;
};

// Certificates are made once per process by `with_test_ca.sh --make-certs`, or
// taken from $FTPD_TEST_CA_DIR when the tests run under with_test_ca.sh.
const Tls &trusted_tls();    // server certificate for 127.0.0.1/localhost signed by the test CA
const Tls &untrusted_tls();  // self-signed: libcurl's default checks fail with 60
std::string ca_cert_path();
// True when libcurl's default CA bundle holds the test CA, i.e. under with_test_ca.sh.
bool ca_trusted_by_libcurl();

// Whether the servers can run here; `why` gets the reason when not (for GTEST_SKIP).
bool have_pyftpdlib(std::string *why = nullptr);
bool have_vsftpd(std::string *why = nullptr);
bool have_proftpd(std::string *why = nullptr);
bool have_pureftpd(std::string *why = nullptr);
// Where install-deps.sh unpacks ProFTPD and Pure-FTPd: $FTPD_TEST_SERVERS, or
// /opt/ftpd-test-servers.
std::string unpacked_servers_dir();

namespace detail {

class TempDir {
  public:
    TempDir();  // $TMPDIR or /tmp, named testsrv-<pid>-XXXXXX
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// A file that is removed on destruction (or by remove()).
class OwnedFile {
  public:
    OwnedFile() = default;
    OwnedFile(std::string path, const std::string &content);  // creates it
    ~OwnedFile() { remove(); }
    OwnedFile(OwnedFile &&other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    OwnedFile &operator=(OwnedFile &&other) noexcept {
        if (this != &other) {
            remove();
            path_ = std::move(other.path_);
            other.path_.clear();
        }
        return *this;
    }
    const std::string &path() const { return path_; }
    void remove();

  private:
    std::string path_;
};

// A child process that is killed and reaped on destruction. With pid_namespace the
// program runs under a small reaper that is pid 1 of a new PID namespace, so that
// killing it takes down every process the program forked (vsftpd's sessions).
class Process {
  public:
    struct Command {
        std::vector<std::string> argv;  // argv[0] is the program path
        std::string output_path;        // stderr (and stdout, unless stdout_fd >= 0)
        int stdout_fd = -1;             // becomes the child's stdout when >= 0
        bool output_on_stdin = false;   // for vsftpd, which reports start-up errors on fd 0
        bool pid_namespace = false;
    };
    Process() = default;
    explicit Process(const Command &command);
    ~Process() { stop(); }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    Process(Process &&other) noexcept;
    Process &operator=(Process &&other) noexcept;

    pid_t pid() const { return pid_; }
    bool running();                              // false once the child has exited (it is reaped then)
    void stop();                                 // SIGKILL and reap; no-op when not running
    int exit_status() const { return status_; }  // exit code or 128 + signal, once reaped

  private:
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace detail

class ScriptedServer {
  public:
    struct Options {
        const Tls *tls = nullptr;   // explicit TLS (AUTH TLS) offered when set
        bool tls_required = false;  // refuse plain logins and data connections
        int tls_seclevel = -1;      // OpenSSL's security level of the server (0 takes a 1024-bit key); -1: default
        std::string user = "test", password = "secret";
        std::string address = "127.0.0.1";  // or "::1"
    };
    ScriptedServer();
    explicit ScriptedServer(const Options &options);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    int port() const { return port_; }
    const std::string &root() const { return root_; }      // served directory, writable
    std::string url(const std::string &path = "/") const;  // ftp://ADDRESS:PORT + path
    pid_t pid() const { return process_.pid(); }
    const std::string &address() const { return address_; }

    // Validates the JSON (throws std::runtime_error with the reason) and replaces
    // the faults; the server applies it from its next command on and restarts all
    // fault counters, also when the same JSON is set again.
    void set_faults(const std::string &json);
    void clear_faults() { set_faults(""); }

    // commands.log: every command line as received, plus event lines starting with
    // "# " (# CONNECT, # LOGIN user, # LOGIN-FAILED user, # FAULT ..., # DISCONNECT).
    // A command is logged before it is answered; "# DISCONNECT" can lag a little.
    std::vector<std::string> commands() const;
    std::vector<std::string> command_lines() const;  // commands() without the event lines
    void clear_commands();
    std::string log() const;  // the server's own stderr, for diagnostics

    void stop() { process_.stop(); }  // kill now, e.g. to test a vanishing server

  private:
    detail::TempDir dir_;
    std::string root_, control_, address_;
    int port_ = 0;
    unsigned generation_ = 0;
    detail::Process process_;  // declared last: killed before the directory goes
};

class Vsftpd {
  public:
    struct Options {
        const Tls *tls = nullptr;  // explicit TLS offered when set
        bool force_tls = false;    // plain logins get 530, data must be protected
        // Data connections must resume the control connection's TLS session
        // (vsftpd's default); false: require_ssl_reuse=NO.
        bool require_ssl_reuse = true;
        std::string user = "test", password = "secret";
        std::string extra_config;  // appended to vsftpd.conf, e.g. "write_enable=NO\n"
        // Sessions run as the system user "daemon" instead of root, so that file
        // modes limit them; root() is then daemon's.
        bool unprivileged = false;
    };
    Vsftpd();
    explicit Vsftpd(const Options &options);
    ~Vsftpd();
    Vsftpd(const Vsftpd &) = delete;
    Vsftpd &operator=(const Vsftpd &) = delete;

    int port() const { return port_; }
    const std::string &root() const { return root_; }
    std::string url(const std::string &path = "/") const;
    pid_t pid() const { return process_.pid(); }  // the namespace's reaper
    const std::string &pam_file() const { return pam_.path(); }
    uid_t session_uid() const { return session_uid_; }
    std::string log() const;  // vsftpd's protocol and transfer log plus its stderr

    void stop();  // kill vsftpd and all its sessions now; the PAM file goes too

  private:
    detail::TempDir dir_;
    std::string root_;
    int port_ = 0;
    uid_t session_uid_ = 0;
    detail::OwnedFile pam_;
    detail::Process process_;
};


// ProFTPD 1.3.8 with mod_tls, sessions running as uid/gid 65534 (so that file
// modes and owners limit them as they limit a real account). Its default
// TLSOptions apply: data connections must reuse the control connection's TLS
// session. Back-to-back logins cost about 0.45 s each: reuse sessions.
class Proftpd {
  public:
    struct Options {
        const Tls *tls = nullptr;     // mod_tls offered when set
        bool tls_required = false;    // TLSRequired on: a plain login gets 550
        bool allow_overwrite = true;  // false: STOR over an existing file gets 550
        bool deny_size = false;       // <Limit SIZE> DenyAll: SIZE gets 550
        std::string user = "test", password = "secret";
        std::string extra_config;     // appended to proftpd.conf
    };
    Proftpd();
    explicit Proftpd(const Options &options);
    ~Proftpd();
    Proftpd(const Proftpd &) = delete;
    Proftpd &operator=(const Proftpd &) = delete;

    int port() const { return port_; }
    const std::string &root() const { return root_; }  // owned by the session user
    std::string url(const std::string &path = "/") const;
    pid_t pid() const { return process_.pid(); }  // the namespace's reaper
    std::string log() const;                      // system, TLS and command logs plus stderr
    void stop() { process_.stop(); }

  private:
    detail::TempDir dir_;
    std::string root_;
    int port_ = 0;
    detail::Process process_;
};

// Pure-FTPd 1.0.50 with a PureDB user file, sessions chrooted and running as
// uid/gid 65534. Answers a wrong password after 3-5 s.
class PureFtpd {
  public:
    struct Options {
        const Tls *tls = nullptr;   // -Y 1: TLS offered when set, else -Y 0
        bool tls_required = false;  // -Y 2: a plain login gets 421
        std::string user = "test", password = "secret";
        std::vector<std::string> extra_args;
    };
    PureFtpd();
    explicit PureFtpd(const Options &options);
    ~PureFtpd();
    PureFtpd(const PureFtpd &) = delete;
    PureFtpd &operator=(const PureFtpd &) = delete;

    int port() const { return port_; }
    const std::string &root() const { return root_; }  // owned by the session user
    std::string url(const std::string &path = "/") const;
    pid_t pid() const { return process_.pid(); }
    std::string log() const;  // its stderr (it logs only to syslog)
    void stop() { process_.stop(); }

  private:
    detail::TempDir dir_;
    std::string root_;
    int port_ = 0;
    detail::Process process_;
};

// --- a network that cuts connections --------------------------------------------

// A SOCKS5 proxy (tests/servers/cutting_proxy.py) that resets the first count
// connections on which the client sends more than cut_after bytes, on both
// sides, as a network that drops a connection does. The plug-in goes through
// it when FTPD_PROXY names url().
class CuttingProxy {
  public:
    CuttingProxy(long long cut_after, int count = 1);
    int port() const { return port_; }
    std::string url() const { return "socks5h://127.0.0.1:" + std::to_string(port_); }
    int cuts() const;  // the connections cut so far

  private:
    detail::TempDir dir_;
    int port_ = 0;
    detail::Process process_;
};

// aioftp's own server (Debian's python3-aioftp; tests/servers/aioftp_ftpd.py),
// user test / secret, plain FTP only.
class Aioftp {
  public:
    Aioftp();
    int port() const { return port_; }
    const std::string &root() const { return root_; }

  private:
    detail::TempDir dir_;
    std::string root_;
    int port_ = 0;
    detail::Process process_;
};
bool have_aioftp(std::string *why = nullptr);

// --- every server behind one interface ---------------------------------------

enum class Kind { Pyftpdlib, Vsftpd, Proftpd, PureFtpd };
constexpr Kind kAllKinds[] = {Kind::Pyftpdlib, Kind::Vsftpd, Kind::Proftpd, Kind::PureFtpd};
const char *kind_name(Kind kind);  // "pyftpdlib", "vsftpd", "proftpd", "pureftpd"
bool have(Kind kind, std::string *why = nullptr);

// What every kind can be asked for.
struct ServerOptions {
    const Tls *tls = nullptr;
    // A plain login is refused: pyftpdlib and vsftpd answer 530, ProFTPD 550,
    // Pure-FTPd 421. vsftpd and ProFTPD also require, as by their defaults,
    // that data connections resume the control connection's TLS session.
    bool tls_required = false;
};

class AnyServer {
  public:
    virtual ~AnyServer() = default;
    virtual Kind kind() const = 0;
    virtual int port() const = 0;
    virtual const std::string &root() const = 0;
    virtual std::string log() const = 0;
    virtual void stop() = 0;
    std::string url(const std::string &path = "/") const;
    // The user the server's sessions run as; what the test creates under
    // root() should belong to it (put()/make_dirs() see to it).
    virtual uid_t session_uid() const = 0;
    // Writes root()/path (parents made as by make_dirs) as the session user's.
    void put(const std::string &path, const std::string &content) const;
    void make_dirs(const std::string &path) const;
};

std::unique_ptr<AnyServer> start_server(Kind kind, const ServerOptions &options = {});
// One kind with all of its own options.
std::unique_ptr<AnyServer> start_server(const ScriptedServer::Options &options);
std::unique_ptr<AnyServer> start_server(const Vsftpd::Options &options);
std::unique_ptr<AnyServer> start_server(const Proftpd::Options &options);
std::unique_ptr<AnyServer> start_server(const PureFtpd::Options &options);

}  // namespace testsrv

#endif  // FTPD_TESTS_TEST_SERVERS_H
