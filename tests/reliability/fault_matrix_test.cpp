// SPDX-License-Identifier: Apache-2.0
// Faults of the server, the network and the local disk, one row each, against
// the scripted server and, where it can be made to misbehave the same way,
// vsftpd. A second table runs what vsftpd, ProFTPD and Pure-FTPd themselves
// refuse, plain and over TLS. Every row of the first table checks the same things: the record names the failure, the
// log shows each attempt (NA=1: two of them), local data survives, no
// descriptor stays open, the operation ends, and where the fault was a passing
// one the same session works again afterwards.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fs_util.h"
#include "ftp_curl_options.h"
#include "log_capture.h"
#include "plugin_host.h"
#include "server_matrix.h"
#include "test_servers.h"

namespace {

enum class Server {
    Scripted,        // plain pyftpdlib
    ScriptedTls,     // pyftpdlib offering TLS with a self-signed certificate
    ScriptedTlsLate, // pyftpdlib, trusted TLS, data handshakes only for an accepted command
    Vsftpd,          // plain vsftpd
    VsftpdForceTls,  // vsftpd requiring TLS, self-signed certificate
    VsftpdGone,      // a vsftpd that was stopped: its port is closed
    Nobody,          // a port nothing ever listened on
};

enum class Op { Upload, Download, Delete, List };

// The local side: an upload's source or a download's existing target.
enum class Local {
    File,       // a small regular file
    Big,        // 1 MiB, more than a dropped connection lets through
    Huge,       // 16 MiB, more than loopback socket buffers hold
    NoAccess,   // mode 000, read as user nobody
    Directory,  // the directory itself
    ProcMem,    // opens, but every read fails
    Symlink,    // a link to a regular file
};

struct Fault {
    const char *name;
    Server server;
    Op op;
    int code;                   // the record's code (never 0)
    int alt_code = 0;           // another that the same fault may give, timing decides
    const char *faults = "";    // the scripted server's faults JSON
    Local local = Local::File;
    const char *remote = nullptr;  // default "fm-<name>", which then exists for downloads and deletes
    bool tls = false;           // SS=1
    bool wrong_password = false;
    long stall_seconds = 0;     // shortened stall limit; 0: untouched
    bool small_disk = false;    // the download goes into a 1 MiB tmpfs
    bool attempts = true;       // false: refused before the first attempt, nothing logged
    bool passing = true;        // the request's fault or a passing one: the session works afterwards

    Fault or_code(int other) const { return set(&Fault::alt_code, other); }
    Fault with(const char *json) const { return set(&Fault::faults, json); }
    Fault with(Local l) const { return set(&Fault::local, l); }
    Fault at(const char *path) const { return set(&Fault::remote, path); }
    Fault stall(long seconds) const { return set(&Fault::stall_seconds, seconds); }
    Fault over_tls() const { return set(&Fault::tls, true); }
    Fault wrong_login() const { return set(&Fault::wrong_password, true); }
    Fault on_small_disk() const { return set(&Fault::small_disk, true); }
    Fault refused_locally() const { return set(&Fault::attempts, false); }
    Fault lasting() const { return set(&Fault::passing, false); }

  private:
    template <typename T, typename V>
    Fault set(T Fault::*field, V value) const {
        Fault copy = *this;
        copy.*field = value;
        return copy;
    }
};

Fault row(const char *name, Server server, Op op, int code) { return Fault {name, server, op, code}; }

constexpr size_t kBigFile = 1 << 20;
constexpr size_t kHugeFile = 16 << 20;
constexpr size_t kDiskFile = 4 << 20;  // more than the small disk holds

// The codes are libcurl 7.88.1's, except 1000 (the plug-in's own refusal).
const Fault kFaults[] = {
    // Connecting and logging in.
    row("nothing_listening", Server::Nobody, Op::Upload, 7).lasting(),
    row("nothing_listening_vsftpd", Server::VsftpdGone, Op::Download, 7).lasting(),
    row("greeting_421", Server::Scripted, Op::Upload, 28).with(R"({"greeting": 421})"),
    row("login_530", Server::Scripted, Op::Upload, 67).with(R"({"refuse_logins": true})"),
    row("login_530_vsftpd", Server::Vsftpd, Op::Upload, 67).wrong_login().lasting(),
    row("close_after_login", Server::Scripted, Op::Upload, 56).with(R"({"close_after_login": true})"),
    row("tls_required_plain_login_vsftpd", Server::VsftpdForceTls, Op::Upload, 67).lasting(),
    row("no_tls_offered_vsftpd", Server::Vsftpd, Op::Upload, 64).over_tls().lasting(),
    row("untrusted_certificate", Server::ScriptedTls, Op::Upload, 60).over_tls().lasting(),
    row("untrusted_certificate_vsftpd", Server::VsftpdForceTls, Op::Download, 60).over_tls().lasting(),
    // Data connections that break or stall.
    // Partial file, or failed sending when the reset comes before the reply;
    // the retry's APPE of the rest is cut too.
    row("drop_data_upload", Server::Scripted, Op::Upload, 18)
        .or_code(55)
        .with(R"({"drop_data_after": {"bytes": 100000, "cmds": ["STOR", "APPE"]}})")
        .with(Local::Big),
    row("drop_data_download", Server::Scripted, Op::Download, 18)
        .with(R"({"drop_data_after": {"bytes": 100000, "cmds": ["RETR"]}})"),
    // The server cuts the file short and still reports success.
    row("short_download_226", Server::Scripted, Op::Download, 18)
        .with(R"({"drop_data_after": {"bytes": 100000, "cmds": ["RETR"], "reply": 226}})"),
    row("stall_upload", Server::Scripted, Op::Upload, 28)
        .with(R"({"stall_data_after": {"bytes": 65536, "cmds": ["STOR", "APPE"]}})")
        .with(Local::Huge)
        .stall(1),
    row("stall_download", Server::Scripted, Op::Download, 28)
        .with(R"({"stall_data_after": {"bytes": 65536, "cmds": ["RETR"]}})")
        .stall(1),
    row("stall_reply", Server::Scripted, Op::Download, 28)
        .with(R"({"replies": [{"cmd": "RETR", "delay": 30}]})")
        .stall(1),
    // Refusals of the server.
    row("stor_550", Server::Scripted, Op::Upload, 25).with(R"({"replies": [{"cmd": "STOR", "code": 550}]})"),
    row("stor_on_directory_vsftpd", Server::Vsftpd, Op::Upload, 25).at("fm-dir"),
    row("stor_552", Server::Scripted, Op::Upload, 25).with(R"({"replies": [{"cmd": "STOR", "code": 552}]})"),
    row("stor_end_552", Server::Scripted, Op::Upload, 70).with(R"({"end_reply": {"code": 552, "cmds": ["STOR"]}})"),
    row("retr_550", Server::Scripted, Op::Download, 78).with(R"({"replies": [{"cmd": "RETR", "code": 550}]})"),
    row("missing_file_vsftpd", Server::Vsftpd, Op::Download, 78).at("fm-nosuch"),
    row("download_missing_dir_vsftpd", Server::Vsftpd, Op::Download, 9).at("fm-nosuch/file"),
    row("nlst_550", Server::Scripted, Op::List, 19).with(R"({"replies": [{"cmd": "NLST", "code": 550}]})"),
    row("nlst_450_busy", Server::Scripted, Op::List, 450)
        .with(R"({"replies": [{"cmd": "NLST", "code": 450, "text": "Directory locked, try later"}]})"),
    // A busy or locked server whose words speak of nothing or of empty.
    row("nlst_450_nothing_busy", Server::Scripted, Op::List, 450)
        .with(R"({"replies": [{"cmd": "NLST", "code": 450,
                  "text": "Nothing can be listed now: the server is busy, try later"}]})"),
    row("nlst_450_not_empty_locked", Server::Scripted, Op::List, 450)
        .with(R"({"replies": [{"cmd": "NLST", "code": 450,
                  "text": "Directory not empty but locked by another session"}]})"),
    // Refusals that no directory explains: no MKD, no second STOR.
    row("stor_553_not_allowed", Server::Scripted, Op::Upload, 25)
        .with(R"({"replies": [{"cmd": "STOR", "code": 553, "text": "File name not allowed"}]})")
        .at("fm-sub/fm-553"),
    row("stor_552_quota_in_new_dir", Server::Scripted, Op::Upload, 25)
        .with(R"({"replies": [{"cmd": "STOR", "code": 552, "text": "Quota exceeded"}]})")
        .at("fm-sub/fm-552"),
    // A refusal that libcurl reads as the reply to a PASV of its own.
    row("stor_550_tls_late", Server::ScriptedTlsLate, Op::Upload, 25)
        .with(R"({"late_data_handshake": true, "replies": [{"cmd": "STOR", "code": 550}]})")
        .over_tls(),
    row("retr_550_tls_late", Server::ScriptedTlsLate, Op::Download, 78)
        .with(R"({"late_data_handshake": true, "replies": [{"cmd": "RETR", "code": 550}]})")
        .over_tls(),
    row("list_missing_dir", Server::Scripted, Op::List, 9).at("fm-nosuch"),
    row("list_missing_dir_vsftpd", Server::Vsftpd, Op::List, 9).at("fm-nosuch"),
    row("dele_550", Server::Scripted, Op::Delete, 21).with(R"({"replies": [{"cmd": "DELE", "code": 550}]})"),
    row("dele_missing_vsftpd", Server::Vsftpd, Op::Delete, 21).at("fm-nosuch"),
    row("dele_missing_dir_vsftpd", Server::Vsftpd, Op::Delete, 9).at("fm-nosuch/file"),
    // The local side.
    row("local_disk_full", Server::Scripted, Op::Download, 23).on_small_disk(),
    row("local_disk_full_vsftpd", Server::Vsftpd, Op::Download, 23).on_small_disk(),
    row("download_onto_symlink", Server::Scripted, Op::Download, 78)
        .with(R"({"replies": [{"cmd": "RETR", "code": 550}]})")
        .with(Local::Symlink),
    row("source_no_access", Server::Scripted, Op::Upload, 1000).with(Local::NoAccess).refused_locally(),
    row("source_directory", Server::Scripted, Op::Upload, 1000).with(Local::Directory).refused_locally(),
    row("source_read_fails", Server::Scripted, Op::Upload, 42).with(Local::ProcMem),
};

void PrintTo(const Fault &f, std::ostream *os) { *os << f.name; }

bool on_vsftpd(Server s) { return s == Server::Vsftpd || s == Server::VsftpdForceTls || s == Server::VsftpdGone; }

const char *type_name(Op op) {
    switch (op) {
        case Op::Upload: return "UPLOAD";
        case Op::Download: return "DOWNLOAD";
        case Op::Delete: return "DELETE";
        case Op::List: return "LIST";
    }
    return "";
}


std::string entries_of(const std::string &dir) {
    std::string out;
    for (const auto &n : fsu::entries(dir)) out += (out.empty() ? "" : "|") + n;
    return out;
}

std::string regex_escape(const std::string &s) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, special, R"(\$&)");
}

// Ends the process naming the row when it hangs; ctest's time-out alone
// would not say where.
class Watchdog {
  public:
    Watchdog(const char *what, unsigned seconds) {
        std::snprintf(message_, sizeof message_, "\nfault_matrix_test: %s still running after %u s\n", what, seconds);
        struct sigaction sa {};
        sa.sa_handler = [](int) {
            ssize_t ignored = write(2, message_, std::strlen(message_));
            (void)ignored;
            _exit(3);
        };
        sigaction(SIGALRM, &sa, nullptr);
        alarm(seconds);
    }
    ~Watchdog() { alarm(0); }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

  private:
    static char message_[256];
};
char Watchdog::message_[256];

// Another user for a moment: root reads any file whatever its mode.
class AsNobody {
  public:
    AsNobody() : ok_(seteuid(65534) == 0) {}
    ~AsNobody() {
        if (ok_ && seteuid(0) != 0) std::abort();
    }
    AsNobody(const AsNobody &) = delete;
    AsNobody &operator=(const AsNobody &) = delete;
    bool ok() const { return ok_; }

  private:
    bool ok_;
};

// What a row did, as plain values, so that it can also come from a child.
struct Outcome {
    std::string error;  // the row could not be run as planned
    int code = -1;
    std::string msg;
    std::string local_path;  // as it appears in the log
    bool local_kept = false;
    std::string entries_before, entries_after;  // the local directory
    int after_code = -1;                        // the same session's next upload, when run
    int fds_before = 0, fds_after = 0;

    static Outcome failed(const std::string &why) {
        Outcome o;
        o.error = why;
        return o;
    }
    std::string encode() const {
        std::ostringstream out;
        out << code << '\n' << after_code << '\n' << fds_before << '\n' << fds_after << '\n' << local_kept << '\n'
            << msg << '\n' << local_path << '\n' << entries_before << '\n' << entries_after << '\n' << error << '\n';
        return out.str();
    }
    static Outcome decode(const std::string &text) {
        Outcome o;
        std::istringstream in(text);
        auto next = [&] {
            std::string line;
            std::getline(in, line);
            return line;
        };
        try {
            o.code = std::stoi(next());
            o.after_code = std::stoi(next());
            o.fds_before = std::stoi(next());
            o.fds_after = std::stoi(next());
        } catch (const std::exception &) {
            return failed("the child reported nothing readable: " + text);
        }
        o.local_kept = next() == "1";
        o.msg = next();
        o.local_path = next();
        o.entries_before = next();
        o.entries_after = next();
        o.error = next();
        return o;
    }
};

// Runs fn in a child with a mount namespace of its own in which dir is a
// 1 MiB tmpfs; the mount goes with the child.
Outcome on_small_disk(const std::string &dir, const std::function<Outcome()> &fn) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return Outcome::failed("pipe failed");
    pid_t pid = fork();
    if (pid < 0) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return Outcome::failed("fork failed");
    }
    if (pid == 0) {
        close(pipe_fds[0]);
        Outcome o;
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) {
            o.error = std::string("cannot mount a tmpfs in a private mount namespace: ") + std::strerror(errno);
        } else {
            o = fn();
        }
        std::string text = o.encode();
        ssize_t ignored = write(pipe_fds[1], text.data(), text.size());
        (void)ignored;
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    Outcome o = Outcome::decode(text);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) o.error += " (child status " + std::to_string(status) + ")";
    return o;
}

class FaultMatrix : public testing::TestWithParam<Fault> {
  protected:
    static void SetUpTestSuite() {
        testlog::ensure_fixed_log_dir();
        spare_ = new fsu::TempDir();
        fsu::write(spare_->file("after"), "after the fault");
    }
    static void TearDownTestSuite() {
        scripted_.reset();
        scripted_tls_.reset();
        scripted_tls_late_.reset();
        vsftpd_.reset();
        vsftpd_tls_.reset();
        vsftpd_gone_.reset();
        delete spare_;
        spare_ = nullptr;
    }

    // The row's server, started on first use and kept for later rows.
    void start(Server s) {
        testsrv::ScriptedServer *scripted = nullptr;
        testsrv::Vsftpd *vsftpd = nullptr;
        switch (s) {
            case Server::Scripted:
                if (!scripted_) scripted_ = std::make_unique<testsrv::ScriptedServer>();
                scripted = scripted_.get();
                break;
            case Server::ScriptedTls:
                if (!scripted_tls_) {
                    testsrv::ScriptedServer::Options o;
                    o.tls = &testsrv::untrusted_tls();
                    scripted_tls_ = std::make_unique<testsrv::ScriptedServer>(o);
                }
                scripted = scripted_tls_.get();
                break;
            case Server::ScriptedTlsLate:
                if (!scripted_tls_late_) {
                    testsrv::ScriptedServer::Options o;
                    o.tls = &testsrv::trusted_tls();
                    scripted_tls_late_ = std::make_unique<testsrv::ScriptedServer>(o);
                }
                scripted = scripted_tls_late_.get();
                break;
            case Server::Vsftpd:
                if (!vsftpd_) vsftpd_ = std::make_unique<testsrv::Vsftpd>();
                vsftpd = vsftpd_.get();
                break;
            case Server::VsftpdForceTls:
                if (!vsftpd_tls_) {
                    testsrv::Vsftpd::Options o;
                    o.tls = &testsrv::untrusted_tls();
                    o.force_tls = true;
                    vsftpd_tls_ = std::make_unique<testsrv::Vsftpd>(o);
                }
                vsftpd = vsftpd_tls_.get();
                break;
            case Server::VsftpdGone:
                if (!vsftpd_gone_) {
                    vsftpd_gone_ = std::make_unique<testsrv::Vsftpd>();
                    vsftpd_gone_->stop();
                }
                vsftpd = vsftpd_gone_.get();
                break;
            case Server::Nobody: port_ = fsu::unused_port(); break;
        }
        scripted_now_ = scripted;
        if (scripted) {
            scripted->clear_faults();
            port_ = scripted->port();
            root_ = scripted->root();
        }
        if (vsftpd) {
            port_ = vsftpd->port();
            root_ = vsftpd->root();
        }
    }

    // Prepares the local side, runs the operation between two descriptor
    // counts and, for a passing fault, the same session's next upload.
    Outcome run(const Fault &f, const std::string &remote, const std::string &dir) const {
        Outcome o;
        bool transfer = f.op == Op::Upload || f.op == Op::Download;
        std::string local = dir + "/" + (f.op == Op::Upload ? "source" : "target");
        std::string content = "precious local data";
        switch (f.local) {
            case Local::File: break;
            case Local::Big: content = fsu::pattern(kBigFile, 7); break;
            case Local::Huge: content = fsu::pattern(kHugeFile, 8); break;
            case Local::NoAccess: break;
            case Local::Directory: local = dir; break;
            case Local::ProcMem: local = "/proc/self/mem"; break;
            case Local::Symlink:
                fsu::write(dir + "/real", content);
                if (symlink("real", local.c_str()) != 0) return Outcome::failed("symlink failed");
                break;
        }
        bool checked = transfer && f.local != Local::Directory && f.local != Local::ProcMem;
        if (checked && f.local != Local::Symlink) fsu::write(local, content);
        if (f.local == Local::NoAccess) chmod(local.c_str(), 0);
        o.local_path = transfer ? local : "";
        o.entries_before = entries_of(dir);

        host::Auth auth;
        auth.port = port_;
        auth.retries = 1;
        auth.tls = f.tls;
        if (f.wrong_password) auth.password = "wrong";
        o.fds_before = fsu::open_fds();
        {
            host::Plugin plugin(auth);
            if (!plugin.ok()) return Outcome::failed("init_v2 refused " + auth.str());
            host::Session session(plugin);
            host::Result r;
            switch (f.op) {
                case Op::Upload:
                    if (f.local == Local::NoAccess) {
                        AsNobody nobody;
                        if (!nobody.ok()) o.error = "seteuid(nobody) failed";
                        r = session.upload(local, remote);
                    } else {
                        r = session.upload(local, remote);
                    }
                    break;
                case Op::Download: r = session.download(remote, local); break;
                case Op::Delete: r = session.remove(remote); break;
                case Op::List: r = plugin.list(remote); break;
            }
            if (!r.block) o.error += " the operation returned no block";
            o.code = r.code;
            o.msg = r.msg;
            if (f.passing) {
                if (scripted_now_) scripted_now_->clear_faults();
                o.after_code = session.upload(spare_->file("after"), "fm-after/" + std::string(f.name)).code;
            }
        }
        o.fds_after = fsu::open_fds();
        if (f.local == Local::NoAccess) chmod(local.c_str(), 0600);
        o.local_kept = !checked || fsu::read(local) == content;
        o.entries_after = entries_of(dir);
        return o;
    }

    static std::unique_ptr<testsrv::ScriptedServer> scripted_, scripted_tls_, scripted_tls_late_;
    static std::unique_ptr<testsrv::Vsftpd> vsftpd_, vsftpd_tls_, vsftpd_gone_;
    static fsu::TempDir *spare_;
    int port_ = 0;
    std::string root_;
    testsrv::ScriptedServer *scripted_now_ = nullptr;  // the row's, when it is a scripted server
};

std::unique_ptr<testsrv::ScriptedServer> FaultMatrix::scripted_, FaultMatrix::scripted_tls_,
    FaultMatrix::scripted_tls_late_;
std::unique_ptr<testsrv::Vsftpd> FaultMatrix::vsftpd_, FaultMatrix::vsftpd_tls_, FaultMatrix::vsftpd_gone_;
fsu::TempDir *FaultMatrix::spare_ = nullptr;

TEST_P(FaultMatrix, FailsCleanly) {
    const Fault &f = GetParam();
    if (on_vsftpd(f.server) && !testsrv::have_vsftpd()) GTEST_SKIP() << "vsftpd is not installed";
    Watchdog watchdog(f.name, 120);
    start(f.server);
    std::string remote = f.remote ? f.remote : std::string("fm-") + f.name;
    if (!root_.empty()) {
        if (!f.remote && (f.op == Op::Download || f.op == Op::Delete)) {
            fsu::write(root_ + "/" + remote, fsu::pattern(f.small_disk ? kDiskFile : kBigFile, 3));
        }
        if (!f.remote && f.op == Op::List) mkdir((root_ + "/" + remote).c_str(), 0755);
        mkdir((root_ + "/fm-dir").c_str(), 0755);
    }
    if (f.server == Server::ScriptedTlsLate && !testsrv::ca_trusted_by_libcurl()) {
        GTEST_SKIP() << "run under with_test_ca.sh to trust the test CA";
    }
    if (f.faults[0] != '\0') scripted_now_->set_faults(f.faults);
    long saved_stall = g_ftp_stall_seconds, saved_reply = g_ftp_reply_seconds;
    if (f.stall_seconds > 0) g_ftp_stall_seconds = g_ftp_reply_seconds = f.stall_seconds;

    fsu::TempDir local;
    testlog::FixedLogWatch log;
    auto body = [&] { return run(f, remote, local.path()); };
    Outcome o = f.small_disk ? on_small_disk(local.path(), body) : body();
    g_ftp_stall_seconds = saved_stall;
    g_ftp_reply_seconds = saved_reply;
    if (scripted_now_) scripted_now_->clear_faults();

    ASSERT_EQ("", o.error);
    EXPECT_TRUE(o.code == f.code || (f.alt_code != 0 && o.code == f.alt_code))
        << "code " << o.code << " (" << o.msg << "), expected " << f.code;
    EXPECT_NE(0, o.code);
    if (o.code >= 1 && o.code <= 99) {
        EXPECT_EQ(std::string("curl_easy_perform: ") + curl_easy_strerror(static_cast<CURLcode>(o.code)), o.msg);
    }
    EXPECT_TRUE(o.local_kept) << "the local file changed";
    // A refused upload below a new directory makes it only when the refusal may mean it is missing.
    size_t slash = remote.rfind('/');
    if (f.op == Op::Upload && slash != std::string::npos && !root_.empty() && remote.rfind("fm-sub/", 0) == 0) {
        EXPECT_FALSE(fsu::exists(root_ + "/" + remote.substr(0, slash))) << "a directory was made";
    }
    EXPECT_EQ(o.entries_before, o.entries_after) << "local files appeared or went";
    EXPECT_EQ(o.fds_before, o.fds_after) << "descriptors leaked";
    if (f.passing) {
        EXPECT_EQ(0, o.after_code) << "the session does not work after the fault";
    }

    // Each attempt's line, preceded by the server's last reply when there was one.
    std::vector<std::string> tries, replies;
    for (const auto &line : log.lines()) {
        if (line.find(" " + remote + " ") == std::string::npos || line.find("Try ") == std::string::npos) continue;
        bool reply = line.find(" server reply: ") != std::string::npos;
        if (reply) {
            EXPECT_EQ(tries.size(), replies.size()) << "a second reply line before " << line;
        }
        (reply ? replies : tries).push_back(line);
    }
    if (!f.attempts) {
        EXPECT_TRUE(tries.empty() && replies.empty()) << (tries.empty() ? replies : tries).front();
        return;
    }
    // Each attempt with its own code; the last one is the record's.
    auto attempt = [&](int code) {
        std::string msg = code == 1000 ? "" : code >= 100 ? "Error response"
                                                           : std::string("curl_easy_perform: ") +
                                                                 curl_easy_strerror(static_cast<CURLcode>(code));
        return std::to_string(code) + " " + regex_escape(msg);
    };
    std::string codes = "(" + attempt(f.code) + (f.alt_code ? "|" + attempt(f.alt_code) : "") + ")";
    std::string head = std::string(type_name(f.op)) + " " + regex_escape(o.local_path) + " " + regex_escape(remote) + " ";
    ASSERT_EQ(2u, tries.size()) << testing::PrintToString(tries);
    EXPECT_TRUE(std::regex_match(tries[0], std::regex("Notice: Try 1 / 2 " + head + codes + ", delay: [0-9]+")))
        << tries[0];
    EXPECT_TRUE(std::regex_match(tries[1], std::regex("Error: Try 2 / 2 " + head + attempt(o.code)))) << tries[1];
    bool server_replied = f.server != Server::Nobody && f.server != Server::VsftpdGone;
    ASSERT_EQ(server_replied ? 2u : 0u, replies.size());
    for (size_t i = 0; i < replies.size(); ++i) {
        std::string expected = "Notice: Try " + std::to_string(i + 1) + " / 2 " + head + "server reply: ";
        EXPECT_TRUE(std::regex_match(replies[i], std::regex(expected + "[1-5][0-9]{2}( .*)?"))) << replies[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<Fault> &p) { return std::string(p.param.name); });

// --- what the servers users run refuse ---------------------------------------
//
// Each situation on vsftpd, ProFTPD and Pure-FTPd as each can be made to show
// it: by file modes and owners where sessions run unprivileged (ProFTPD,
// Pure-FTPd), by settings where they do not (vsftpd runs them as root) or where
// the server has one (ProFTPD's AllowOverwrite off, SIZE denied). One retry
// (NA=1): the record's code is the second attempt's, so an attempt harmed by
// the first shows; the same session's next operation must work too.

enum class Situation {
    MissingFile,       // RETR of a file that is not there
    MissingDirectory,  // RETR under a directory that is not there
    MissingDirList,    // listing of a directory that is not there
    DeleteMissing,     // DELE of a file that is not there
    RefusedStor,       // STOR where the account may not write
    RefusedOverwrite,  // STOR over a file the account may not replace
    RefusedDele,       // DELE where the account may not delete
    RefusedRetr,       // RETR of a file the account may not read
    SizeDenied,        // SIZE answered 550: the download still works
    WrongPassword,     // plain only
    TlsRequired,       // a plain client, a server that requires TLS
    TlsAbsent,         // SS=1, a server that offers no TLS
    Untrusted,         // SS=1, a self-signed server certificate
};

// How a server is set up for a situation.
enum class ServerSetup { Normal, ReadOnly, NoDownload, NoOverwrite, NoSize, TlsRequired, NoTls, Untrusted };

struct ServerFault {
    const char *name;
    Situation situation;
    Op op;
    int code;  // 0: the operation succeeds
    enum Transports { Both, PlainOnly, TlsOnly } transports = Both;
    int pure_code = -1;  // where Pure-FTPd answers otherwise
};

const ServerFault kServerFaults[] = {
    {"missing_file", Situation::MissingFile, Op::Download, 78},
    {"missing_dir", Situation::MissingDirectory, Op::Download, 9},
    {"missing_dir_list", Situation::MissingDirList, Op::List, 9},
    {"dele_missing", Situation::DeleteMissing, Op::Delete, 21},
    {"refused_stor", Situation::RefusedStor, Op::Upload, 25},
    {"refused_overwrite", Situation::RefusedOverwrite, Op::Upload, 25},
    {"refused_dele", Situation::RefusedDele, Op::Delete, 21},
    {"refused_retr", Situation::RefusedRetr, Op::Download, 78},
    {"size_denied", Situation::SizeDenied, Op::Download, 0},
    {"wrong_password", Situation::WrongPassword, Op::Upload, 67, ServerFault::PlainOnly},
    // Pure-FTPd answers 421, which libcurl reports as a time-out
    {"tls_required", Situation::TlsRequired, Op::Upload, 67, ServerFault::PlainOnly, 28},
    {"tls_absent", Situation::TlsAbsent, Op::Upload, 64, ServerFault::TlsOnly},
    {"untrusted_certificate", Situation::Untrusted, Op::Download, 60, ServerFault::TlsOnly},
};

struct ServerRow {
    testsrv::Kind kind;
    bool tls;
    ServerFault fault;
    ServerSetup setup;
    std::string remote;  // under the login directory
    std::string name() const {
        return std::string(testsrv::kind_name(kind)) + (tls ? "_tls_" : "_plain_") + fault.name;
    }
    int code() const { return kind == testsrv::Kind::PureFtpd && fault.pure_code >= 0 ? fault.pure_code : fault.code; }
    bool lasting() const { return fault.situation >= Situation::WrongPassword; }
};

void PrintTo(const ServerRow &r, std::ostream *os) { *os << r.name(); }

// The setup and remote path that make `kind` show the situation; false when it cannot.
bool realise(testsrv::Kind kind, Situation s, ServerSetup *setup, std::string *remote) {
    const bool unprivileged = kind == testsrv::Kind::Proftpd || kind == testsrv::Kind::PureFtpd;
    const bool vsftpd = kind == testsrv::Kind::Vsftpd;
    *setup = ServerSetup::Normal;
    switch (s) {
        case Situation::MissingFile: *remote = "sf-nosuch.bin"; return true;
        case Situation::MissingDirectory: *remote = "sf-nodir/x.bin"; return true;
        case Situation::MissingDirList: *remote = "sf-nodir"; return true;
        case Situation::DeleteMissing: *remote = "sf-nosuch.bin"; return true;
        case Situation::RefusedStor:
            if (vsftpd) *setup = ServerSetup::ReadOnly;
            *remote = unprivileged ? "sf-locked/new.bin" : "sf-new.bin";
            return unprivileged || vsftpd;
        case Situation::RefusedOverwrite:
            if (kind == testsrv::Kind::Proftpd) *setup = ServerSetup::NoOverwrite;
            *remote = kind == testsrv::Kind::PureFtpd ? "sf-rootowned.bin" : "sf-kept.bin";
            return unprivileged;
        case Situation::RefusedDele:
            if (vsftpd) *setup = ServerSetup::ReadOnly;
            *remote = unprivileged ? "sf-locked/kept.bin" : "sf-kept.bin";
            return unprivileged || vsftpd;
        case Situation::RefusedRetr:
            if (vsftpd) *setup = ServerSetup::NoDownload;
            *remote = unprivileged ? "sf-unreadable.bin" : "sf-kept.bin";
            return unprivileged || vsftpd;
        case Situation::SizeDenied:
            *setup = ServerSetup::NoSize;
            *remote = "sf-kept.bin";
            return kind != testsrv::Kind::PureFtpd;
        case Situation::WrongPassword: *remote = "sf-new.bin"; return true;
        case Situation::TlsRequired: *setup = ServerSetup::TlsRequired; *remote = "sf-new.bin"; return true;
        case Situation::TlsAbsent: *setup = ServerSetup::NoTls; *remote = "sf-new.bin"; return true;
        case Situation::Untrusted: *setup = ServerSetup::Untrusted; *remote = "sf-kept.bin"; return true;
    }
    return false;
}

std::vector<ServerRow> server_rows() {
    std::vector<ServerRow> rows;
    for (testsrv::Kind kind : {testsrv::Kind::Vsftpd, testsrv::Kind::Proftpd, testsrv::Kind::PureFtpd}) {
        for (bool tls : {false, true}) {
            for (const ServerFault &f : kServerFaults) {
                if ((tls && f.transports == ServerFault::PlainOnly) || (!tls && f.transports == ServerFault::TlsOnly))
                    continue;
                ServerRow r{kind, tls, f, ServerSetup::Normal, ""};
                if (realise(kind, f.situation, &r.setup, &r.remote)) rows.push_back(r);
            }
        }
    }
    return rows;
}

std::unique_ptr<testsrv::AnyServer> start_setup(testsrv::Kind kind, ServerSetup setup) {
    const testsrv::Tls *tls = setup == ServerSetup::NoTls       ? nullptr
                              : setup == ServerSetup::Untrusted ? &testsrv::untrusted_tls()
                                                          : &testsrv::trusted_tls();
    const bool required = setup == ServerSetup::TlsRequired;
    switch (kind) {
        case testsrv::Kind::Vsftpd: {
            testsrv::Vsftpd::Options o;
            o.tls = tls;
            o.force_tls = required;
            if (setup == ServerSetup::ReadOnly) o.extra_config = "write_enable=NO\n";
            if (setup == ServerSetup::NoDownload) o.extra_config = "download_enable=NO\n";
            if (setup == ServerSetup::NoSize) o.extra_config = "cmds_denied=SIZE\n";
            return testsrv::start_server(o);
        }
        case testsrv::Kind::Proftpd: {
            testsrv::Proftpd::Options o;
            o.tls = tls;
            o.tls_required = required;
            o.allow_overwrite = setup != ServerSetup::NoOverwrite;
            o.deny_size = setup == ServerSetup::NoSize;
            return testsrv::start_server(o);
        }
        case testsrv::Kind::PureFtpd: {
            testsrv::PureFtpd::Options o;
            o.tls = tls;
            o.tls_required = required;
            return testsrv::start_server(o);
        }
        case testsrv::Kind::Pyftpdlib: break;
    }
    return nullptr;
}

class ServerFaultMatrix : public testing::TestWithParam<ServerRow> {
  protected:
    static void SetUpTestSuite() { testlog::ensure_fixed_log_dir(); }
    static void TearDownTestSuite() { servers_.clear(); }

    // Started on first use and kept: ProFTPD's logins are slow enough as it is.
    testsrv::AnyServer &server(testsrv::Kind kind, ServerSetup setup) {
        auto &slot = servers_[{kind, setup}];
        if (!slot) slot = start_setup(kind, setup);
        return *slot;
    }

    static std::map<std::pair<testsrv::Kind, ServerSetup>, std::unique_ptr<testsrv::AnyServer>> servers_;
};

std::map<std::pair<testsrv::Kind, ServerSetup>, std::unique_ptr<testsrv::AnyServer>> ServerFaultMatrix::servers_;

const char kKept[] = "what the server holds";
const char kPrecious[] = "precious local data";

TEST_P(ServerFaultMatrix, AnswersWithTheCodeThatNamesIt) {
    const ServerRow &row = GetParam();
    std::string why;
    if (!testsrv::have(row.kind, &why)) GTEST_SKIP() << why;
    if ((row.tls || row.setup == ServerSetup::TlsRequired) && !testsrv::ca_trusted_by_libcurl())
        GTEST_SKIP() << "run under with_test_ca.sh to trust the test CA";
    Watchdog watchdog(row.fault.name, 120);
    testsrv::AnyServer &srv = server(row.kind, row.setup);
    const std::string &root = srv.root();

    // The remote side, as the account would have it, plus what the server
    // itself may not touch (made by root, mode 0755 / 0644 / 0000).
    srv.put("sf-kept.bin", kKept);
    srv.put("sf-present.bin", kKept);
    mkdir((root + "/sf-locked").c_str(), 0755);
    fsu::write(root + "/sf-locked/kept.bin", kKept);
    fsu::write(root + "/sf-rootowned.bin", kKept);
    fsu::write(root + "/sf-unreadable.bin", kKept);
    chmod((root + "/sf-unreadable.bin").c_str(), 0);

    fsu::TempDir local;
    const std::string target = local.file("target"), source = local.file("source");
    fsu::write(target, kPrecious);
    fsu::write(source, "new content");
    host::Auth auth;
    auth.port = srv.port();
    auth.tls = row.tls;
    auth.retries = 1;
    // Pure-FTPd answers a wrong password after 3-5 s; within a shorter CT that reads as a time-out (28).
    auth.timeout = 30;
    if (row.fault.situation == Situation::WrongPassword) auth.password = "wrong";

    int fds_before = fsu::open_fds();
    host::Result r, after;
    {
        host::Plugin plugin(auth);
        ASSERT_TRUE(plugin.ok());
        host::Session session(plugin);
        switch (row.fault.op) {
            case Op::Upload: r = session.upload(source, row.remote); break;
            case Op::Download: r = session.download(row.remote, target); break;
            case Op::Delete: r = session.remove(row.remote); break;
            case Op::List: r = plugin.list(row.remote); break;
        }
        if (!row.lasting()) {
            // the other direction, which this server allows
            if (row.fault.op == Op::Download) {
                after = session.upload(source, "sf-after/" + row.name() + ".bin");
            } else {
                after = session.download("sf-present.bin", local.file("after"));
                EXPECT_EQ(kKept, fsu::read(local.file("after")));
            }
        }
    }
    EXPECT_EQ(fds_before, fsu::open_fds()) << "descriptors leaked";

    EXPECT_EQ(row.code(), r.code) << r.msg << "\n" << srv.log();
    if (r.code >= 1 && r.code <= 99) {
        EXPECT_EQ(std::string("curl_easy_perform: ") + curl_easy_strerror(static_cast<CURLcode>(r.code)), r.msg);
    }
    if (!row.lasting()) {
        EXPECT_EQ(0, after.code) << "the session's next operation: " << after.msg;
    }
    // Nothing that was there is harmed, here or there.
    const bool restored = row.code() == 0 && row.fault.op == Op::Download;
    EXPECT_EQ(restored ? std::string(kKept) : kPrecious, fsu::read(target));
    EXPECT_EQ(kKept, fsu::read(root + "/sf-kept.bin"));
    EXPECT_EQ(kKept, fsu::read(root + "/sf-locked/kept.bin"));
    EXPECT_EQ(kKept, fsu::read(root + "/sf-rootowned.bin"));
    EXPECT_FALSE(fsu::exists(root + "/sf-locked/new.bin"));
    const std::string entries = entries_of(local.path());
    EXPECT_TRUE(entries == "source|target" || entries == "after|source|target") << "local files: " << entries;
}

INSTANTIATE_TEST_SUITE_P(ServerFaults, ServerFaultMatrix, testing::ValuesIn(server_rows()),
                         [](const testing::TestParamInfo<ServerRow> &p) { return p.param.name(); });

// FM_PAUSE_PROBE=<remote>: this process only makes one failing upload with a
// retry (so one pause is logged) and exits.
const bool kPauseProbe = [] {
    const char *remote = std::getenv("FM_PAUSE_PROBE");
    if (remote == nullptr) return false;
    host::Auth auth;
    auth.port = fsu::unused_port();
    auth.retries = 1;
    {
        host::Plugin plugin(auth);
        host::Session session(plugin);
        session.upload("/proc/self/status", remote);
    }
    _exit(0);
}();

}  // namespace
