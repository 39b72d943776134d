// SPDX-License-Identifier: Apache-2.0
#include "test_servers.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <type_traits>

#ifndef TESTSRV_SCRIPT_DIR
#error "TESTSRV_SCRIPT_DIR must name the directory of scripted_ftpd.py"
#endif
#ifndef TESTSRV_SUPPORT_DIR
#error "TESTSRV_SUPPORT_DIR must name the directory of with_test_ca.sh"
#endif
#ifndef TESTSRV_PYTHON
#define TESTSRV_PYTHON "/usr/bin/python3"  // Debian's: it has pyftpdlib and OpenSSL
#endif
#ifndef TESTSRV_VSFTPD
#define TESTSRV_VSFTPD "/usr/sbin/vsftpd"
#endif
#ifndef TESTSRV_UNPACKED_DIR
#define TESTSRV_UNPACKED_DIR "/opt/ftpd-test-servers"  // where scripts/install-deps.sh unpacks
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace testsrv {
namespace {

// Every wait for a server to start uses this limit. The failure messages spell out "10 s" as plain
// text, so change them together with this value.
constexpr auto kStartTimeout = std::chrono::seconds(10);
const char *const kPamDir = "/etc/pam.d";
// sweep_dead() expects the pid and a dash right after this prefix. The Vsftpd constructor appends
// "<pid>-<n>", which gives names such as vsftpd-test-4321-1; with another shape, the leftovers of
// killed runs would no longer be found.
const char *const kPamPrefix = "vsftpd-test-";
// ProFTPD and Pure-FTPd sessions run as this user and group (Debian's nobody/nogroup).
constexpr uid_t kSessionUid = 65534;
constexpr gid_t kSessionGid = 65534;

// Being noreturn lets functions such as start_server(Kind) end in a call to this without a return
// value. It throws, so it belongs in the parent process; code between fork and exec has to leave
// through _exit instead.
[[noreturn]] void fail(const std::string &what) {
    throw std::runtime_error("testsrv: " + what);
}

// Reads errno when it is called, so nothing that may change errno can come between the failed call
// and this one.
std::string errno_text(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

// A file that is missing or cannot be opened reads as an empty string, without an error. The log()
// methods rely on this, since some of their files exist only in certain configurations.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The mode counts only when the file is created, and the umask still applies to it; an existing
// file is truncated and keeps its mode. Files with passwords or hashes in them pass 0600.
void write_file(const std::string &path, const std::string &content, mode_t mode = 0644) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) fail(errno_text("cannot create " + path));
    size_t done = 0;
    // write() may take fewer bytes than it was offered. If 4096 of 10000 bytes go out, done
    // becomes 4096 and the next call offers the remaining 5904.
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close() may set errno itself, so the value from the failed write is kept for the
            // message.
            int saved = errno;
            ::close(fd);
            errno = saved;
            fail(errno_text("cannot write " + path));
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so this result counts as a write
    // error too.
    if (::close(fd) != 0) fail(errno_text("cannot write " + path));
}

// Keeps fds a child gets away from 0-2, which are free when the test runs with
// stdin closed; a dup2 onto 0 would otherwise clobber them.
int above_stdio(int fd) {
    // A negative value comes back without any system call, so after a failed open() or socket()
    // the caller still finds the reason in errno.
    if (fd < 0 || fd > 2) return fd;
    // Takes the lowest free descriptor from 3 up: with stdin closed, open() may return 0, which
    // becomes 3 here, and then 0 is closed again. The duplicate needs its own close-on-exec flag,
    // because dup does not carry that over.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

// Owns one descriptor and closes it on destruction. It cannot be copied, because two owners would
// close the same number twice, and the second close could hit a descriptor opened in between.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(above_stdio(fd)) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    // Closes the descriptor held so far and then takes over the new one. Without an argument the
    // object ends up empty (-1), so the destructor has nothing left to close.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = above_stdio(fd);
    }

  private:
    int fd_;
};

// Signal 0 only tests whether the process exists. EPERM means that it lives under another user, so
// ESRCH alone counts as dead. Values of 0 and below are ruled out first because kill() takes them
// as process groups.
bool pid_is_dead(pid_t pid) {
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Leftovers of test processes that were killed before their destructors ran:
// names PREFIX<pid>-<something>; only entries of dead processes are removed.
void sweep_dead(const std::string &dir, const std::string &prefix) {
    // With the error code passed in, a directory that cannot be opened gives an empty loop instead
    // of an exception.
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        // For "testsrv-4321-aB3xYz" the prefix has 8 characters and end is 12, where the dash
        // stands, so the pid is 4321. Names without digits, without the dash or with nothing after
        // it are skipped. So are pids of more than nine digits, which keeps the number within the
        // range of pid_t.
        size_t end = name.find_first_not_of("0123456789", prefix.size());
        if (end == prefix.size() || end > prefix.size() + 9 || end == std::string::npos || name[end] != '-' ||
            end + 1 == name.size())
            continue;
        pid_t pid = static_cast<pid_t>(std::stol(name.substr(prefix.size(), end - prefix.size())));
        // Entries with our own pid are in use by this process. A failed removal is ignored, as
        // another test program may be sweeping the same entry.
        if (pid != ::getpid() && pid_is_dead(pid)) fs::remove_all(entry.path(), ec);
    }
}

std::string temp_root() {
    // An empty TMPDIR is treated like an unset one; otherwise the temporary directories would be
    // created in the root directory.
    const char *t = std::getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

// --- child processes -------------------------------------------------------

struct ChildSetup {
    // Pointers into strings that the Process constructor owns, ending in a null pointer as execv()
    // requires.
    std::vector<char *> argv;
    // Receives stderr, and stdout as well when stdout_fd is negative.
    int out_fd;
    int stdout_fd;
    int stdin_fd;
    // Pid of the process that forks, taken before the fork so that the child can tell whether its
    // parent is still the same one.
    pid_t parent;
};

// Runs between fork/clone and exec: async-signal-safe calls only.
void setup_child_fds(const ChildSetup &c) {
    ::dup2(c.stdin_fd, 0);
    ::dup2(c.stdout_fd >= 0 ? c.stdout_fd : c.out_fd, 1);
    ::dup2(c.out_fd, 2);
    // Drops whatever else the child inherited, once the three dup2 calls are done with their
    // sources. On a kernel without close_range the call fails, and the loop closes 3 to 1023 one
    // by one.
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    }
    // A blocked signal stays blocked across exec, and so does an ignored SIGPIPE. Both are put
    // back to defaults so that the program does not depend on what the test process had set.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
}

// execv() comes back only when it failed. It does not search PATH, so argv[0] must be a path to
// the program. The message goes out with a bare write() because stdio is not allowed here, and 127
// is the shell's status for a command that could not be run.
[[noreturn]] void exec_child(const ChildSetup &c) {
    ::execv(c.argv[0], c.argv.data());
    static const char msg[] = "testsrv: exec failed\n";
    ssize_t ignored = ::write(2, msg, sizeof msg - 1);
    (void)ignored;
    ::_exit(127);
}

// pid 1 of a fresh PID namespace: starts the program and reaps whatever it
// orphans. When this process dies the kernel kills the whole namespace and
// waits for it, so reaping this one pid means everything is gone.
int namespace_init(void *arg) {
    // The clone call does not share memory, so this points into the child's own copy and stays
    // valid whatever the parent does with its original.
    const ChildSetup &c = *static_cast<const ChildSetup *>(arg);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    setup_child_fds(c);
    // raw fork: no libc fork handlers run in this cloned copy
    long child = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (child < 0) ::_exit(127);
    if (child == 0) exec_child(c);
    // Any child may turn up here, because orphaned server sessions are handed to pid 1. They are
    // reaped and the loop goes on; only the end of the started program ends it, and with it the
    // namespace.
    for (;;) {
        int status = 0;
        pid_t p = ::waitpid(-1, &status, 0);
        // Passes the result on in the shell's form: exit code 3 stays 3, death by signal 9 becomes
        // 137. Process::running() and stop() use the same encoding, so callers see the same status
        // with or without a namespace.
        if (p == child) ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        if (p < 0 && errno != EINTR) ::_exit(127);
    }
}

struct RunResult {
    int status;  // exit code, or 128 + signal
    std::string output;
};

// Runs a helper command to completion (stdout and stderr together).
RunResult run(const std::vector<std::string> &argv);

std::once_flag sweep_once;

void sweep_stale_leftovers() {
    // TempDir's constructor calls this each time, and run() makes a TempDir too, so the sweep is
    // held to once per process. The sweep itself must not create a TempDir or call run(), as that
    // would re-enter call_once.
    std::call_once(sweep_once, [] {
        sweep_dead(temp_root(), "testsrv-");
        if (::access(kPamDir, W_OK) == 0) sweep_dead(kPamDir, kPamPrefix);
    });
}

// Binds to port 0 on loopback, so the kernel picks a port, and reads back which one. The socket
// closes on return, so another process can take the port before the server binds it; the callers
// therefore try again with a new one.
int free_port() {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) fail(errno_text("socket"));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(s.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::getsockname(s.get(), reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        fail(errno_text("cannot find a free port"));
    return ntohs(addr.sin_port);
}

// Connects and reads the greeting (all of its lines); true when it carries `banner`.
bool greets_with(int port, const std::string &banner) {
    // Each call makes a connection of its own. A refused connection is the normal answer while a
    // server is still starting, so it gives false rather than an exception, and the caller polls
    // again.
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s.get() < 0 || ::connect(s.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return false;
    // Limits each recv() to one second, so a peer that accepts but stays silent cannot hold up the
    // caller's deadline for long.
    timeval tv{1, 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string text;
    char buf[256];
    // For "220-Welcome\r\n220 ready\r\n" the search starts before the final newline and finds the
    // one at index 12, so the last line starts at 13 with "220 ". A continuation line has "220-"
    // there and means that more is to come.
    auto complete = [&] {  // the last line read is "220 ..."
        if (text.empty() || text.back() != '\n') return false;
        size_t start = text.rfind('\n', text.size() - 2);
        start = start == std::string::npos ? 0 : start + 1;
        return text.compare(start, 4, "220 ") == 0;
    };
    // The size limit ends the loop for a peer that keeps sending without ever finishing a
    // greeting.
    while (!complete() && text.size() < 4096) {
        ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    // The banner carries this instance's tag, so an unrelated server that happens to hold the port
    // is not mistaken for the one just started.
    return text.compare(0, 3, "220") == 0 && complete() && text.find(banner) != std::string::npos;
}

struct CertSet {
    // Held inside the static set so that the directory lasts as long as the paths below that point
    // into it.
    std::unique_ptr<detail::TempDir> owned;  // when made here rather than by the wrapper
    std::string dir;
    Tls trusted, untrusted;
};

const CertSet &certs() {
    // Built on first use and kept until the program ends, so the references handed out by
    // trusted_tls() and untrusted_tls() stay valid. If the setup throws, the static remains
    // uninitialised and the next call tries again.
    static const CertSet set = [] {
        CertSet s;
        const char *env = std::getenv("FTPD_TEST_CA_DIR");
        // A directory named by the environment is used as it is and belongs to whoever set it.
        // Otherwise a new set is made in a directory that this process owns and removes.
        if (env && *env) {
            s.dir = env;
        } else {
            s.owned = std::make_unique<detail::TempDir>();
            s.dir = s.owned->path();
            RunResult r = run({"/bin/sh", TESTSRV_SUPPORT_DIR "/with_test_ca.sh", "--make-certs", s.dir});
            if (r.status != 0) fail("creating test certificates failed:\n" + r.output);
        }
        s.trusted = {s.dir + "/server-cert.pem", s.dir + "/server-key.pem", s.dir + "/server-combined.pem"};
        s.untrusted = {s.dir + "/untrusted-cert.pem", s.dir + "/untrusted-key.pem", s.dir + "/untrusted-combined.pem"};
        // Checked here so that an incomplete directory is reported by file name, rather than later
        // as a server that fails to start.
        for (const std::string &f : {s.dir + "/ca.pem", s.trusted.combined_pem, s.untrusted.combined_pem})
            if (!fs::exists(f)) fail("certificate file missing: " + f);
        return s;
    }();
    return set;
}

// Strips line ends and spaces at the end only; leading blanks stay.
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// Output goes to a file rather than a pipe, so a command that prints a lot cannot block on a full
// pipe while this loop merely polls. A non-zero status is returned for the caller to judge; only a
// command still running after 60 s throws.
RunResult run(const std::vector<std::string> &argv) {
    detail::TempDir tmp;
    const std::string out = tmp.path() + "/output";
    detail::Process::Command cmd;
    cmd.argv = argv;
    cmd.output_path = out;
    detail::Process p(cmd);
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (p.running()) {
        if (Clock::now() > deadline) {
            p.stop();
            fail("command timed out: " + argv.front());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The output is read while the return value is built, before tmp is destroyed and takes the
    // file with it.
    return {p.exit_status(), read_file(out)};
}

}  // namespace

namespace detail {

TempDir::TempDir() {
    sweep_stale_leftovers();
    // The pid sits where sweep_dead() looks for it, so a later test program can remove the
    // directory if this process is killed. mkdtemp() replaces the six X's in place, which is why
    // the name is copied to a writable buffer ending in a zero byte.
    std::string tmpl = temp_root() + "/testsrv-" + std::to_string(::getpid()) + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) fail(errno_text("mkdtemp " + tmpl));
    path_ = buf.data();
}

TempDir::~TempDir() {
    // The error code keeps remove_all from throwing out of a destructor. What cannot be removed is
    // left for the sweep of a later process.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

OwnedFile::OwnedFile(std::string path, const std::string &content) : path_(std::move(path)) {
    try {
        write_file(path_, content);
    } catch (...) {
        ::unlink(path_.c_str());  // no destructor runs for a half-made object
        throw;
    }
}

// Clearing the path makes a second call do nothing, so a file that was created later under the
// same name is not deleted by mistake.
void OwnedFile::remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

// Starts the child and returns without waiting for it. Failures up to the fork throw here; a
// failed exec shows only as exit status 127 and a line in the output file.
Process::Process(const Command &cmd) {
    if (cmd.argv.empty()) fail("empty command");
    // Everything the child needs is prepared before forking.
    std::vector<std::string> args = cmd.argv;
    ChildSetup c{};
    for (auto &a : args) c.argv.push_back(a.data());
    c.argv.push_back(nullptr);
    // O_APPEND lets stdout, stderr and any sessions write to the file without overwriting each
    // other, and text from an earlier start is kept. It is opened for reading too, because the
    // same descriptor can become the child's stdin.
    Fd out(::open(cmd.output_path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (out.get() < 0 || null.get() < 0) fail(errno_text("cannot open " + cmd.output_path));
    c.out_fd = out.get();
    c.stdin_fd = cmd.output_on_stdin ? out.get() : null.get();
    c.stdout_fd = cmd.stdout_fd;
    c.parent = ::getpid();

    if (cmd.pid_namespace) {
        // The stack grows downwards, so clone() gets the address of its end. The buffer can be
        // freed when this function returns, because the child runs on its own copy of the memory.
        std::vector<char> stack(256 * 1024);
        pid_ = ::clone(namespace_init, stack.data() + stack.size(), CLONE_NEWPID | SIGCHLD, &c);
        // Creating a PID namespace needs privileges. When it fails, the code falls through to a
        // plain fork, where stop() kills the started process but not the sessions that it forked.
        if (pid_ > 0) return;
        static std::once_flag warned;
        std::call_once(warned, [] {
            std::fprintf(stderr,
                         "testsrv: no PID namespace (%s); sessions of a stopped server may "
                         "outlive it\n",
                         std::strerror(errno));
        });
    }
    pid_ = ::fork();
    if (pid_ < 0) fail(errno_text("fork"));
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl() took effect, and then its death signal would
        // never arrive. The child has a different parent by then and gives up here instead of
        // running on unattended.
        if (::getppid() != c.parent) ::_exit(127);
        ::setsid();
        setup_child_fds(c);
        exec_child(c);
    }
}

// The source gives up its pid, so that exactly one object signals and reaps the child.
Process::Process(Process &&other) noexcept : pid_(other.pid_), status_(other.status_) {
    other.pid_ = -1;
}

Process &Process::operator=(Process &&other) noexcept {
    // The child held so far is killed and reaped before the new one is taken over; the start loops
    // rely on this when they assign a new attempt. Without the self-assignment check, an object
    // would kill its own child.
    if (this != &other) {
        stop();
        pid_ = other.pid_;
        status_ = other.status_;
        other.pid_ = -1;
    }
    return *this;
}

// Besides asking, this reaps a child that has ended and stores its status. Callers that need
// exit_status() poll this until it gives false.
bool Process::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    if (r == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Once reaped, the pid may be given to an unrelated process, so it is forgotten here; a later
    // stop() then sends no signal. This also happens when waitpid() fails, in which case status_
    // keeps its earlier value.
    pid_ = -1;
    return false;
}

void Process::stop() {
    // Nothing to do if running() has already reaped the child; the exit status stored then is
    // kept.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t r;
    // A signal handled by the test process can interrupt the wait. Giving up at that point would
    // leave a zombie and no status.
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
}

}  // namespace detail

// --- certificates and capabilities -----------------------------------------

const Tls &trusted_tls() {
    return certs().trusted;
}
const Tls &untrusted_tls() {
    return certs().untrusted;
}
std::string ca_cert_path() {
    return certs().dir + "/ca.pem";
}

bool ca_trusted_by_libcurl() {
    // Worked out once per process, as it reads the whole bundle.
    static const bool trusted = [] {
        const char *env = std::getenv("FTPD_TEST_CA_DIR");
        if (!env || !*env) return false;  // a CA made by this process is in no bundle
        std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
        if (CURL *h = curl_easy_init()) {
            char *path = nullptr;
            // Asks libcurl for its built-in bundle path; the Debian path above stays in force when
            // libcurl is too old to answer or has none.
            if (curl_easy_getinfo(h, CURLINFO_CAINFO, &path) == CURLE_OK && path) bundle = path;
            curl_easy_cleanup(h);
        }
        // The comparison is textual: the certificate has to appear in the bundle exactly as in
        // ca.pem, apart from line ends after it. An empty text is ruled out, since find() would
        // report it in any bundle.
        std::string ca = trim(read_file(ca_cert_path()));
        return !ca.empty() && read_file(bundle).find(ca) != std::string::npos;
    }();
    return trusted;
}

bool have_pyftpdlib(std::string *why) {
    // The probe starts a Python interpreter, so its result is kept for later calls. A missing
    // interpreter is caught first and gets a message of its own.
    static const RunResult probe = [] {
        if (::access(TESTSRV_PYTHON, X_OK) != 0) return RunResult{127, TESTSRV_PYTHON " not found"};
        return run({TESTSRV_PYTHON, "-c", "import pyftpdlib, OpenSSL"});
    }();
    // The reason is written only on failure; on success *why is left alone, unlike in
    // have_vsftpd(), which sets it to an empty string.
    if (probe.status != 0 && why)
        *why = "pyftpdlib or pyOpenSSL missing for " TESTSRV_PYTHON
               " (apt-get install python3-pyftpdlib python3-openssl): " +
               trim(probe.output);
    return probe.status == 0;
}

bool have_vsftpd(std::string *why) {
    std::string reason;
    if (::access(TESTSRV_VSFTPD, X_OK) != 0) {
        reason = TESTSRV_VSFTPD " not found (apt-get install vsftpd)";
    } else if (::geteuid() != 0 || ::access(kPamDir, W_OK) != 0) {
        reason = "vsftpd tests need root: they add a PAM service file to /etc/pam.d";
    } else {
        // The module's directory depends on the distribution and the architecture; finding it in
        // one of them is enough.
        bool userdb = false;
        for (const char *dir :
             {"/lib/x86_64-linux-gnu/security", "/usr/lib/x86_64-linux-gnu/security", "/lib/aarch64-linux-gnu/security",
              "/usr/lib/aarch64-linux-gnu/security", "/lib/security", "/usr/lib/security"})
            userdb = userdb || fs::exists(std::string(dir) + "/pam_userdb.so");
        if (!userdb) reason = "pam_userdb.so not found (apt-get install libpam-modules)";
    }
    if (why) *why = reason;
    return reason.empty();
}

// --- ScriptedServer --------------------------------------------------------

ScriptedServer::ScriptedServer() : ScriptedServer(Options{}) {}

ScriptedServer::ScriptedServer(const Options &o)
    : root_(dir_.path() + "/root"), control_(dir_.path() + "/control"), address_(o.address) {
    fs::create_directory(root_);
    fs::create_directory(control_);
    // Port 0 leaves the choice to the script, which reports it in its READY line. This way there
    // is no gap in which another process could take the port, and no need for retries.
    std::vector<std::string> argv = {TESTSRV_PYTHON,  TESTSRV_SCRIPT_DIR "/scripted_ftpd.py",
                                     "--root",        root_,
                                     "--control-dir", control_,
                                     "--port",        "0",
                                     "--address",     o.address,
                                     "--user",        o.user,
                                     "--password",    o.password};
    if (o.tls) {
        argv.insert(argv.end(), {"--cert", o.tls->combined_pem});
        if (o.tls_required) argv.push_back("--tls-required");
        // A negative level leaves the option out, so the script's own default applies.
        if (o.tls_seclevel >= 0) argv.insert(argv.end(), {"--seclevel", std::to_string(o.tls_seclevel)});
    } else if (o.tls_required) {
        fail("ScriptedServer: tls_required needs a certificate");
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail(errno_text("pipe"));
    Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    detail::Process::Command cmd;
    cmd.argv = argv;
    cmd.output_path = dir_.path() + "/server.log";
    cmd.stdout_fd = write_end.get();
    process_ = detail::Process(cmd);
    // The child has its own copy of the write end by now. If this one stayed open, the read below
    // would never see end of file after an early exit of the script, and the loop would wait for
    // the full timeout.
    write_end.reset();

    // The one line "READY <port>" arrives once the socket listens.
    std::string out;
    auto deadline = Clock::now() + kStartTimeout;
    while (out.find('\n') == std::string::npos) {
        // The remaining time is worked out anew in each round, so interrupted polls and partial
        // lines do not extend the deadline. Once it has passed, r and n are both 0 and the loop
        // ends.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{read_end.get(), POLLIN, 0};
        int r = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (r < 0 && errno == EINTR) continue;
        char buf[128];
        ssize_t n = r > 0 ? ::read(read_end.get(), buf, sizeof buf) : 0;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    // "READY 40123\n" gives 40123: the number starts at index 6 and atoi() stops at the line end.
    // Any other text leaves the port unset and is reported below.
    if (out.compare(0, 6, "READY ") == 0) port_ = std::atoi(out.c_str() + 6);
    if (port_ <= 0) {
        // Has to be asked before stop(), after which a script that hung and one that exited by
        // itself look the same.
        bool timed_out = process_.running();
        process_.stop();
        fail(std::string("scripted_ftpd.py did not start (") + (timed_out ? "no READY within 10 s" : "it exited") +
             "):\n" + out + log());
    }
}

ScriptedServer::~ScriptedServer() = default;

std::string ScriptedServer::url(const std::string &path) const {
    const bool v6 = address_.find(':') != std::string::npos;
    return "ftp://" + (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_) + path;
}

void ScriptedServer::set_faults(const std::string &json) {
    // The new faults are written and checked under another name and then renamed into place. The
    // rename swaps the file in one step, so the server cannot read a half-written one, and
    // rejected JSON leaves the current faults in force.
    const std::string next = control_ + "/faults.json.next";
    write_file(next, json);
    // Blank text is installed without a check, as there is no JSON in it to parse.
    if (json.find_first_not_of(" \t\r\n") != std::string::npos) {
        RunResult r = run({TESTSRV_PYTHON, TESTSRV_SCRIPT_DIR "/scripted_ftpd.py", "--check-faults", next});
        if (r.status != 0) {
            ::unlink(next.c_str());
            fail("set_faults: " + trim(r.output) + "\nin: " + json);
        }
    }
    // The server notices a change by inode, mtime and content; a distinct mtime
    // per call makes it restart its counters even for identical JSON.
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[1] = times[0];
    // The seconds stay at the current time, and the nanosecond field carries the call counter, so
    // two calls within one second still differ. The modulo keeps the field below 1000000000, the
    // limit that utimensat() accepts.
    times[1].tv_nsec = static_cast<long>(++generation_ % 1000000000U);
    if (::utimensat(AT_FDCWD, next.c_str(), times, 0) != 0 ||
        ::rename(next.c_str(), (control_ + "/faults.json").c_str()) != 0)
        fail(errno_text("cannot install " + control_ + "/faults.json"));
}

std::vector<std::string> ScriptedServer::commands() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(control_ + "/commands.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Gives the lines of commands() without those that start with "# ".
std::vector<std::string> ScriptedServer::command_lines() const {
    std::vector<std::string> lines;
    for (auto &line : commands()) {
        if (line.rfind("# ", 0) != 0) lines.push_back(std::move(line));
    }
    return lines;
}

void ScriptedServer::clear_commands() {
    // the server appends with O_APPEND, so truncating in place is safe
    if (::truncate((control_ + "/commands.log").c_str(), 0) != 0 && errno != ENOENT)
        fail(errno_text("cannot truncate commands.log"));
}

std::string ScriptedServer::log() const {
    return read_file(dir_.path() + "/server.log");
}

// --- Vsftpd ----------------------------------------------------------------

Vsftpd::Vsftpd() : Vsftpd(Options{}) {}

Vsftpd::Vsftpd(const Options &o) : root_(dir_.path() + "/root") {
    std::string why;
    if (!have_vsftpd(&why)) fail(why);
    const std::string &d = dir_.path();
    fs::create_directory(root_);
    // Used as secure_chroot_dir in the configuration below; nothing is put into it.
    fs::create_directory(d + "/empty");
    std::string guest = "root";
    if (o.unprivileged) {
        const passwd *pw = ::getpwnam("daemon");
        if (!pw) fail("Vsftpd: no user \"daemon\" for unprivileged sessions");
        guest = "daemon";
        session_uid_ = pw->pw_uid;
        // The temporary directory is made 0700, so daemon could not even reach root_ inside it.
        // Opening the parent and handing over root_ lets its sessions enter and write.
        if (::chmod(d.c_str(), 0755) != 0 || ::chown(root_.c_str(), pw->pw_uid, pw->pw_gid) != 0)
            fail(errno_text("cannot hand " + root_ + " to daemon"));
    }

    // pam_userdb reads a Berkeley DB; Debian's python3 dbm.ndbm writes that format.
    RunResult db = run({TESTSRV_PYTHON, "-c",
                        "import dbm.ndbm, sys; d = dbm.ndbm.open(sys.argv[1], 'n', 0o600); "
                        "d[sys.argv[2].encode()] = sys.argv[3].encode(); d.close()",
                        d + "/users", o.user, o.password});
    if (db.status != 0) fail("cannot create the vsftpd user database:\n" + db.output);

    static unsigned instances = 0;
    // The pid separates test programs that run side by side, the counter the servers within one
    // program. Both the PAM service name and the greeting use the tag.
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++instances);
    const std::string service = kPamPrefix + tag;
    // PAM looks services up by name in its own directory, so this file cannot live in the
    // temporary one. Both lines name the database without an extension, because pam_userdb adds
    // ".db" itself.
    pam_ = detail::OwnedFile(std::string(kPamDir) + "/" + service, "auth required pam_userdb.so db=" + d +
                                                                       "/users\n"
                                                                       "account required pam_userdb.so db=" +
                                                                       d + "/users\n");
    const std::string banner = "testsrv vsftpd " + tag;

    // Makes up to five attempts. The configuration contains the port, so it is written anew each
    // time.
    for (int attempt = 0;; ++attempt) {
        port_ = free_port();
        std::ostringstream conf;
        conf << "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" << port_ << "\n"
             << "background=NO\nftpd_banner=" << banner << "\n"
             << "anonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=022\n"
             // guest_username's home must exist: vsftpd enters it before local_root
             << "guest_enable=YES\nguest_username=" << guest << "\nvirtual_use_local_privs=YES\n"
             << "pam_service_name=" << service << "\n"
             << "local_root=" << root_ << "\nchroot_local_user=YES\nallow_writeable_chroot=YES\n"
             << "secure_chroot_dir=" << d
             << "/empty\n"
             // the default sandbox kills the session right after login here
             << "seccomp_sandbox=NO\n"
             << "xferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=YES\n"
             << "vsftpd_log_file=" << d << "/vsftpd.log\n";
        if (o.tls) {
            // One switch covers logins and data connections together, so a test cannot force TLS
            // on just one of them through these options.
            const char *force = o.force_tls ? "YES" : "NO";
            conf << "ssl_enable=YES\nrsa_cert_file=" << o.tls->cert_pem << "\n"
                 << "rsa_private_key_file=" << o.tls->key_pem << "\n"
                 << "ssl_ciphers=HIGH\n"  // the built-in default is a single 3DES suite
                 << "force_local_logins_ssl=" << force << "\nforce_local_data_ssl=" << force << "\n"
                 << "require_ssl_reuse=" << (o.require_ssl_reuse ? "YES" : "NO") << "\n";
        } else if (o.force_tls) {
            fail("Vsftpd: force_tls needs a certificate");
        }
        conf << o.extra_config;
        write_file(d + "/vsftpd.conf", conf.str(), 0600);

        detail::Process::Command cmd;
        cmd.argv = {TESTSRV_VSFTPD, d + "/vsftpd.conf"};
        cmd.output_path = d + "/vsftpd.out";
        // vsftpd forks a process for each session; the namespace makes stop() end those along with
        // the listener.
        cmd.pid_namespace = true;
        // vsftpd writes its startup errors to descriptor 0, where a client's connection would be.
        // Pointing that at the output file is what makes the "could not bind" test below work.
        cmd.output_on_stdin = true;
        process_ = detail::Process(cmd);

        auto deadline = Clock::now() + kStartTimeout;
        bool exited = false;
        // There are three ways on from here: the right greeting ends the constructor, an early
        // exit may lead to another attempt, and a server that runs without greeting until the
        // deadline is an error.
        while (Clock::now() < deadline) {
            if (!process_.running()) {
                exited = true;
                break;
            }
            if (greets_with(port_, banner)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        process_.stop();
        std::string out = read_file(d + "/vsftpd.out");
        // another process may have taken the port between free_port() and bind()
        if (exited && out.find("could not bind") != std::string::npos && attempt < 4) continue;
        fail(std::string("vsftpd did not start (") + (exited ? "it exited" : "no greeting within 10 s") + "):\n" + out +
             read_file(d + "/vsftpd.log"));
    }
}

Vsftpd::~Vsftpd() = default;

void Vsftpd::stop() {
    // The server goes first, since it needs the PAM file for each login. The temporary directory
    // stays, so log() and root() can still be used after a stop.
    process_.stop();
    pam_.remove();
}

std::string Vsftpd::url(const std::string &path) const {
    return "ftp://127.0.0.1:" + std::to_string(port_) + path;
}

std::string Vsftpd::log() const {
    // The server's own log comes first, then what it printed, which includes startup errors that
    // never reach the log file.
    return read_file(dir_.path() + "/vsftpd.log") + read_file(dir_.path() + "/vsftpd.out");
}

}  // namespace testsrv

// --- ProFTPD and Pure-FTPd, unpacked ----------------------------------------

namespace testsrv {
namespace {

std::string proftpd_dir() { return unpacked_servers_dir() + "/proftpd"; }
std::string pureftpd_dir() { return unpacked_servers_dir() + "/pure-ftpd"; }

bool have_unpacked(const std::vector<std::string> &files, const char *server, std::string *why) {
    std::string reason;
    // The first missing file gives the reason. The check for root comes after the files, so a
    // machine without the servers is told to install them first.
    for (const auto &f : files)
        if (reason.empty() && ::access(f.c_str(), R_OK) != 0)
            reason = f + " not found: " + server + " is unpacked by `bash scripts/install-deps.sh test`";
    if (reason.empty() && ::geteuid() != 0) reason = std::string(server) + " tests need root: its sessions switch users";
    if (why) *why = reason;
    return reason.empty();
}

std::string crypt_sha512(const std::string &password) {
    // The salt is random, so the same password gives a different hash each time. The line end that
    // openssl prints must go, or it would split the password file entry that the hash is put into.
    RunResult r = run({"/usr/bin/openssl", "passwd", "-6", password});
    if (r.status != 0) fail("openssl passwd failed:\n" + r.output);
    return trim(r.output);
}

// Served directory and its parents as the session user needs them: the
// temp directory is made 0700, which would lock that user out.
std::string make_session_root(const detail::TempDir &dir) {
    const std::string root = dir.path() + "/root";
    fs::create_directory(root);
    if (::chmod(dir.path().c_str(), 0755) != 0 || ::chown(root.c_str(), kSessionUid, kSessionGid) != 0)
        fail(errno_text("cannot hand " + root + " to the session user"));
    return root;
}

// Starts the server that make(port) describes on a free port, until it greets
// with banner; another port is tried when the chosen one was taken meanwhile.
int start_on_free_port(detail::Process &process, const std::function<detail::Process::Command(int)> &make,
                       const std::string &banner, const char *name, const std::function<std::string()> &output) {
    for (int attempt = 0;; ++attempt) {
        // make() is called again in each attempt, because the port is part of the configuration or
        // the arguments that it builds.
        int port = free_port();
        process = detail::Process(make(port));
        auto deadline = Clock::now() + kStartTimeout;
        bool exited = false;
        while (Clock::now() < deadline) {
            if (!process.running()) {
                exited = true;
                break;
            }
            // On success the server keeps running in the caller's Process object, and the port
            // returned is the one that has just answered.
            if (greets_with(port, banner)) return port;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        process.stop();
        std::string out = output();
        // "in use" comes from the system's text for a taken port, "Address already in use". Any
        // other early exit is reported at once, because another port would not help.
        if (exited && out.find("in use") != std::string::npos && attempt < 4) continue;
        fail(std::string(name) + " did not start (" + (exited ? "it exited" : "no greeting within 10 s") + "):\n" + out);
    }
}

std::string next_tag() {
    // This counter is separate from the one in the Vsftpd constructor; the server name in front of
    // the tag keeps the greetings apart.
    static unsigned instances = 0;
    return std::to_string(::getpid()) + "-" + std::to_string(++instances);
}

}  // namespace

std::string unpacked_servers_dir() {
    // The environment variable takes precedence over the directory compiled in; an empty value
    // counts as unset.
    const char *env = std::getenv("FTPD_TEST_SERVERS");
    return env && *env ? env : TESTSRV_UNPACKED_DIR;
}

bool have_proftpd(std::string *why) {
    return have_unpacked({proftpd_dir() + "/usr/sbin/proftpd", proftpd_dir() + "/usr/lib/proftpd/mod_tls.so"},
                         "ProFTPD", why);
}

bool have_pureftpd(std::string *why) {
    return have_unpacked({pureftpd_dir() + "/usr/sbin/pure-ftpd", pureftpd_dir() + "/usr/bin/pure-pw"}, "Pure-FTPd",
                         why);
}

Proftpd::Proftpd() : Proftpd(Options{}) {}

Proftpd::Proftpd(const Options &o) {
    std::string why;
    if (!have_proftpd(&why)) fail(why);
    const std::string &d = dir_.path();
    root_ = make_session_root(dir_);
    // A passwd-style line: name, hash, uid, gid, an empty comment, home and shell. The home
    // directory is the served root, and "DefaultRoot ~" below locks the session into it.
    write_file(d + "/ftpd.passwd",
               o.user + ":" + crypt_sha512(o.password) + ":" + std::to_string(kSessionUid) + ":" +
                   std::to_string(kSessionGid) + "::" + root_ + ":/bin/false\n",
               0600);
    write_file(d + "/ftpd.group", "nogroup:x:" + std::to_string(kSessionGid) + ":" + o.user + "\n", 0600);
    const std::string banner = "testsrv proftpd " + next_tag();

    // Captures the constructor's locals by reference, which is fine because start_on_free_port()
    // calls it only while the constructor runs.
    auto make = [&](int port) {
        std::ostringstream conf;
        conf << "ServerType standalone\nDefaultServer on\nPort " << port << "\n"
             << "DefaultAddress 127.0.0.1\nSocketBindTight on\nUseIPv6 off\n"
             << "ServerIdent on \"" << banner << "\"\n"
             << "User nobody\nGroup nogroup\nUmask 022\n"
             << "PidFile " << d << "/proftpd.pid\nScoreboardFile " << d << "/proftpd.scoreboard\n"
             << "SystemLog " << d << "/proftpd.log\nTransferLog none\nWtmpLog off\n"
             << "ExtendedLog " << d << "/commands.log ALL\n"
             // mod_delay's login delay would slow every login further
             << "DelayEngine off\nUseReverseDNS off\nUseFtpUsers off\n"
             << "AuthOrder mod_auth_file.c\nAuthUserFile " << d << "/ftpd.passwd\n"
             << "AuthGroupFile " << d << "/ftpd.group\nRequireValidShell off\nDefaultRoot ~\n"
             << "AllowOverwrite " << (o.allow_overwrite ? "on" : "off") << "\n"
             << "ModulePath " << proftpd_dir() << "/usr/lib/proftpd\n";
        // Makes the server refuse the SIZE command, for tests of a client that cannot learn a
        // file's length in advance.
        if (o.deny_size) conf << "<Limit SIZE>\n  DenyAll\n</Limit>\n";
        if (o.tls) {
            // TLSOptions stays unset: its default requires TLS session reuse on data connections.
            conf << "LoadModule mod_tls.c\n<IfModule mod_tls.c>\nTLSEngine on\n"
                 << "TLSRequired " << (o.tls_required ? "on" : "off") << "\n"
                 << "TLSLog " << d << "/tls.log\n"
                 << "TLSECCertificateFile " << o.tls->cert_pem << "\n"
                 << "TLSECCertificateKeyFile " << o.tls->key_pem << "\n"
                 << "TLSProtocol TLSv1.2 TLSv1.3\n</IfModule>\n";
        } else if (o.tls_required) {
            fail("Proftpd: tls_required needs a certificate");
        }
        conf << o.extra_config;
        write_file(d + "/proftpd.conf", conf.str(), 0600);
        detail::Process::Command cmd;
        cmd.argv = {proftpd_dir() + "/usr/sbin/proftpd", "--nodaemon", "-c", d + "/proftpd.conf"};
        cmd.output_path = d + "/proftpd.out";
        cmd.pid_namespace = true;
        return cmd;
    };
    port_ = start_on_free_port(process_, make, banner, "proftpd", [this] { return log(); });
}

Proftpd::~Proftpd() = default;

std::string Proftpd::url(const std::string &path) const {
    return "ftp://127.0.0.1:" + std::to_string(port_) + path;
}

std::string Proftpd::log() const {
    const std::string &d = dir_.path();
    // tls.log exists only with TLS on; a missing file adds nothing to the text.
    return read_file(d + "/proftpd.out") + read_file(d + "/proftpd.log") + read_file(d + "/tls.log") +
           read_file(d + "/commands.log");
}

PureFtpd::PureFtpd() : PureFtpd(Options{}) {}

PureFtpd::PureFtpd(const Options &o) {
    std::string why;
    if (!have_pureftpd(&why)) fail(why);
    const std::string &d = dir_.path();
    root_ = make_session_root(dir_);
    // "/./" marks the chroot point. A crypt hash of our own: pure-pw's argon2id
    // costs about 2 s per login.
    write_file(d + "/pureftpd.passwd",
               o.user + ":" + crypt_sha512(o.password) + ":" + std::to_string(kSessionUid) + ":" +
                   std::to_string(kSessionGid) + "::" + root_ + "/./::::::::::::\n",
               0600);
    // Compiles the text file into the database that the server reads at login, so the text file
    // has to be complete before this runs.
    RunResult db = run({pureftpd_dir() + "/usr/bin/pure-pw", "mkdb", d + "/pureftpd.pdb", "-f", d + "/pureftpd.passwd"});
    if (db.status != 0) fail("pure-pw mkdb failed:\n" + db.output);
    // Its greeting is fixed; a "fortune" line tells this instance apart.
    const std::string banner = "testsrv pureftpd " + next_tag();
    write_file(d + "/banner", banner + "\n");
    if (o.tls_required && !o.tls) fail("PureFtpd: tls_required needs a certificate");

    auto make = [&](int port) {
        detail::Process::Command cmd;
        // The value for -Y follows from the options: "0" without a certificate, "1" when TLS is
        // offered and "2" when it is required.
        cmd.argv = {pureftpd_dir() + "/usr/sbin/pure-ftpd",
                    "-S", "127.0.0.1," + std::to_string(port),
                    "-4", "-E", "-A", "-H",  // IPv4 only, no anonymous, chroot everyone, no DNS
                    "-l", "puredb:" + d + "/pureftpd.pdb",
                    "-P", "127.0.0.1",
                    "-F", d + "/banner",
                    "-Y", !o.tls ? "0" : o.tls_required ? "2" : "1"};
        if (o.tls) cmd.argv.insert(cmd.argv.end(), {"-2", o.tls->cert_pem + "," + o.tls->key_pem});
        // Added last, after the fixed arguments.
        cmd.argv.insert(cmd.argv.end(), o.extra_args.begin(), o.extra_args.end());
        cmd.output_path = d + "/pure-ftpd.out";
        cmd.pid_namespace = true;
        return cmd;
    };
    port_ = start_on_free_port(process_, make, banner, "pure-ftpd", [this] { return log(); });
}

PureFtpd::~PureFtpd() = default;

std::string PureFtpd::url(const std::string &path) const {
    return "ftp://127.0.0.1:" + std::to_string(port_) + path;
}

std::string PureFtpd::log() const {
    return read_file(dir_.path() + "/pure-ftpd.out");
}

// --- every server behind one interface ---------------------------------------

namespace {

// Gives the separate server classes the AnyServer interface by forwarding to the one it contains.
// Constructing the adapter starts the server, so an exception from there means that no adapter
// exists either.
template <typename S>
class Adapter : public AnyServer {
  public:
    Adapter(Kind kind, const typename S::Options &o, uid_t uid) : kind_(kind), uid_(uid), server_(o) {
        // Vsftpd settles its session user while it is being constructed, depending on its options,
        // so the uid passed in is replaced afterwards. The constexpr test is needed because the
        // branch would not compile for classes without session_uid().
        if constexpr (std::is_same_v<S, Vsftpd>) uid_ = server_.session_uid();
    }
    Kind kind() const override { return kind_; }
    int port() const override { return server_.port(); }
    const std::string &root() const override { return server_.root(); }
    std::string log() const override { return server_.log(); }
    void stop() override { server_.stop(); }
    uid_t session_uid() const override { return uid_; }

  private:
    Kind kind_;
    uid_t uid_;
    S server_;
};

}  // namespace

const char *kind_name(Kind kind) {
    // There is no default case, so compilers that check enum switches can point out a kind that
    // was added but not handled here.
    switch (kind) {
        case Kind::Pyftpdlib: return "pyftpdlib";
        case Kind::Vsftpd: return "vsftpd";
        case Kind::Proftpd: return "proftpd";
        case Kind::PureFtpd: return "pureftpd";
    }
    return "?";
}

bool have(Kind kind, std::string *why) {
    switch (kind) {
        case Kind::Pyftpdlib: return have_pyftpdlib(why);
        case Kind::Vsftpd: return have_vsftpd(why);
        case Kind::Proftpd: return have_proftpd(why);
        case Kind::PureFtpd: return have_pureftpd(why);
    }
    return false;
}

namespace {

gid_t session_gid(uid_t uid) {
    // The fixed pair is used without a lookup; another uid gets the primary group from the user
    // database, or 0 when the user is unknown.
    if (uid == kSessionUid) return kSessionGid;
    const passwd *pw = ::getpwuid(uid);
    return pw ? pw->pw_gid : 0;
}

}  // namespace

std::string AnyServer::url(const std::string &path) const {
    return "ftp://127.0.0.1:" + std::to_string(port()) + path;
}

void AnyServer::make_dirs(const std::string &path) const {
    std::string at = root();
    // "a//b/" splits into "a", an empty part and "b", so root/a and then root/a/b are created.
    // Only new directories change owner, so that sessions can write in them; existing ones are
    // left as they are.
    std::istringstream parts(path);
    for (std::string part; std::getline(parts, part, '/');) {
        if (part.empty()) continue;
        at += "/" + part;
        if (::mkdir(at.c_str(), 0755) == 0) {
            if (::chown(at.c_str(), session_uid(), session_gid(session_uid())) != 0) fail(errno_text("chown " + at));
        } else if (errno != EEXIST) {
            fail(errno_text("mkdir " + at));
        }
    }
}

void AnyServer::put(const std::string &path, const std::string &content) const {
    size_t slash = path.rfind('/');
    // For "a/b/f.txt" the slash is at index 3, so "a/b" is created first. A plain file name goes
    // straight into the root.
    if (slash != std::string::npos) make_dirs(path.substr(0, slash));
    const std::string at = root() + "/" + path;
    write_file(at, content);
    if (::chown(at.c_str(), session_uid(), session_gid(session_uid())) != 0) fail(errno_text("chown " + at));
}

std::unique_ptr<AnyServer> start_server(const ScriptedServer::Options &o) {
    return std::make_unique<Adapter<ScriptedServer>>(Kind::Pyftpdlib, o, 0);
}
std::unique_ptr<AnyServer> start_server(const Vsftpd::Options &o) {
    // The 0 is a placeholder that the Adapter constructor replaces with the server's own session
    // uid.
    return std::make_unique<Adapter<Vsftpd>>(Kind::Vsftpd, o, 0);
}
std::unique_ptr<AnyServer> start_server(const Proftpd::Options &o) {
    // Matches the uid that the Proftpd constructor writes into its password file; files placed by
    // put() would otherwise belong to someone else.
    return std::make_unique<Adapter<Proftpd>>(Kind::Proftpd, o, kSessionUid);
}
std::unique_ptr<AnyServer> start_server(const PureFtpd::Options &o) {
    return std::make_unique<Adapter<PureFtpd>>(Kind::PureFtpd, o, kSessionUid);
}

std::unique_ptr<AnyServer> start_server(Kind kind, const ServerOptions &o) {
    switch (kind) {
        // Only the TLS settings are common to the four kinds; whatever else a class offers keeps
        // its default. Tests that need more call the overload for that class.
        case Kind::Pyftpdlib: {
            ScriptedServer::Options so;
            so.tls = o.tls;
            so.tls_required = o.tls_required;
            return start_server(so);
        }
        case Kind::Vsftpd: {
            Vsftpd::Options vo;
            vo.tls = o.tls;
            vo.force_tls = o.tls_required;
            return start_server(vo);
        }
        case Kind::Proftpd: {
            Proftpd::Options po;
            po.tls = o.tls;
            po.tls_required = o.tls_required;
            return start_server(po);
        }
        case Kind::PureFtpd: {
            PureFtpd::Options po;
            po.tls = o.tls;
            po.tls_required = o.tls_required;
            return start_server(po);
        }
    }
    fail("unknown server kind");
}

namespace {

// Starts a script that prints "READY <port>" once it listens; its port.
int start_ready_script(detail::Process *process, const std::vector<std::string> &argv, const std::string &log) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail(errno_text("pipe"));
    Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    detail::Process::Command cmd;
    cmd.argv = argv;
    cmd.output_path = log;
    cmd.stdout_fd = write_end.get();
    *process = detail::Process(cmd);
    // As in ScriptedServer, the parent's copy must go, or an early exit of the script would not
    // show as end of file.
    write_end.reset();
    std::string out;
    auto deadline = Clock::now() + kStartTimeout;
    while (out.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd p{read_end.get(), POLLIN, 0};
        // Waits in steps of 100 ms; a timeout and an interrupted poll both lead back to the
        // deadline check in the loop condition.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[64];
        ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    // The read end closes when this function returns, so a script must not print to stdout after
    // its READY line. Later messages belong on stderr, which goes to the log file.
    int port = out.compare(0, 6, "READY ") == 0 ? std::atoi(out.c_str() + 6) : 0;
    // argv[0] is the interpreter, so argv[1] names the script; callers have to pass at least these
    // two.
    if (port <= 0) fail(argv[1] + " did not start: " + out);
    return port;
}

}  // namespace

CuttingProxy::CuttingProxy(long long cut_after, int count) {
    port_ = start_ready_script(&process_,
                               {TESTSRV_PYTHON, TESTSRV_SCRIPT_DIR "/cutting_proxy.py", "--cut-after",
                                std::to_string(cut_after), "--count", std::to_string(count)},
                               dir_.path() + "/proxy.log");
}

bool have_aioftp(std::string *why) {
    // Runs through the shell, whose non-zero status covers both a missing interpreter and a
    // missing module. The result is not kept, so each call starts Python again.
    std::string cmd = std::string(TESTSRV_PYTHON) + " -c 'import aioftp' 2>/dev/null";
    if (std::system(cmd.c_str()) == 0) return true;
    if (why != nullptr) *why = "aioftp is not installed (python3-aioftp)";
    return false;
}

Aioftp::Aioftp() : root_(dir_.path() + "/root") {
    // The directory has to exist before the script starts, since it gets the path as its root.
    fs::create_directories(root_);
    port_ = start_ready_script(&process_, {TESTSRV_PYTHON, TESTSRV_SCRIPT_DIR "/aioftp_ftpd.py", "--root", root_},
                               dir_.path() + "/aioftp.log");
}

int CuttingProxy::cuts() const {
    std::ifstream in(dir_.path() + "/proxy.log");
    int n = 0;
    // Adds 1 for each line that begins with "CUT ". The log is read anew on each call, so the
    // number covers the cuts logged up to that moment.
    for (std::string line; std::getline(in, line);) n += line.rfind("CUT ", 0) == 0;
    return n;
}

}  // namespace testsrv
