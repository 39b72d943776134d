// SPDX-License-Identifier: Apache-2.0
// Allocation-failure test of the entry points. For each path through an entry
// point, one whole lifecycle (init_v2 ... dtor_v2) is run again and again, the
// n-th heap allocation of the call under test failing in run n, until a run
// sees no failure. Every run must end without a crash, a leak or a stray file
// descriptor, with a well-formed record whose success is real (checked on the
// server's files and the local ones), and with log lines the library wrote.
//
// The plug-in's fixed log file is read to check what each run logged. As root
// the test puts an empty file system of its own over the log's directory
// (a private mount namespace), so that no other process's lines mix in and
// the thousands of lines of the runs do not stay behind.
//
// Usage: alloc_torture [SCENARIO [N]]   (one scenario, or one of its runs)
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "ftp_curl_options.h"
#include "ftp_destination.h"
#include "ftp_request.h"
#include "ftp_settings.h"

namespace fs = std::filesystem;

namespace {

constexpr const char *kFixedLogDir = "/usr/local/kestrow/var/log/corvexa5/ftp";
// Has to stay inside kFixedLogDir, the directory main() mounts its own file system over; otherwise
// the runs would read a log outside the private copy.
constexpr const char *kFixedLog = "/usr/local/kestrow/var/log/corvexa5/ftp/ftp.log";
// Upper bound for n in main(). A scenario whose last permitted run still sees a failure is
// reported, so an allocation loop that never settles cannot keep the test going for ever.
constexpr unsigned long kMaxRuns = 20000;

// A file that is missing or cannot be opened gives an empty string, not an error. Callers that
// must tell the two apart ask exists() first.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string &path, const std::string &data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Uses lstat, so a symbolic link counts as present even when its target is gone.
bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// A missing file counts as 0 bytes, so a log that is first created during a run is read from its
// beginning.
off_t file_size(const char *path) {
    struct stat st {};
    return stat(path, &st) == 0 ? st.st_size : 0;
}

// With descriptors 0, 1 and 2 open, the listing holds ".", "..", 0, 1, 2 and the one opendir()
// took: six entries, so the result is 3. Only the difference between two calls matters to
// run_lifecycle().
int open_fd_count() {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n - 3;  // ".", ".." and the directory's own descriptor
}

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/ftpd-torture-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // The overload with an error code reports a failed removal there instead of throwing out
        // of a destructor.
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// pyftpdlib on 127.0.0.1 with the test account and a writable anonymous area
// of its own: a transfer that silently lost its credentials lands there
// instead of failing unnoticed. Failed logins are answered at once.
const char *const kServerScript = R"PY(
import sys, logging
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
logging.basicConfig(level=logging.ERROR)
home, anon = sys.argv[1], sys.argv[2]
auth = DummyAuthorizer()
auth.add_user('test', 'secret', home, perm='elradfmwMT')
auth.add_anonymous(anon, perm='elradfmwMT')
FTPHandler.authorizer = auth
FTPHandler.auth_failed_timeout = 0
server = FTPServer(('127.0.0.1', 0), FTPHandler)
print('READY %d' % server.address[1], flush=True)
server.serve_forever()
)PY";

// Owns the server process. The child binds port 0, so the system picks a free port, and prints it
// in one READY line; the constructor blocks until that line or the end of the pipe arrives, so
// port() is valid once construction has succeeded.
class FtpServer {
  public:
    FtpServer(const std::string &home, const std::string &anon, const std::string &log) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // The READY line has to go into the pipe, so the child's stdout is replaced before
            // exec; its error output goes to the log file that the exception below names.
            dup2(out[1], 1);
            int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0) dup2(err, 2);
            close(out[0]);
            close(out[1]);
            execl("/usr/bin/python3", "python3", "-c", kServerScript, home.c_str(), anon.c_str(),
                  static_cast<char *>(nullptr));
            // Reached only when exec failed. _exit skips the exit handlers and stdio buffers
            // copied from the parent, which would otherwise run or be flushed a second time.
            _exit(127);
        }
        // The parent must drop its write end: while it is open, a child that dies before printing
        // would not produce an end of file, and the fgets below would wait for ever.
        close(out[1]);
        FILE *ready = fdopen(out[0], "r");
        char line[64] = "";
        bool got = ready != nullptr && std::fgets(line, sizeof line, ready) != nullptr;
        if (ready != nullptr) std::fclose(ready);
        if (!got || std::sscanf(line, "READY %d", &port_) != 1) {
            // The destructor does not run for an object whose constructor throws, so the child has
            // to be ended and reaped here.
            stop();
            throw std::runtime_error("the FTP server did not start; see " + log);
        }
    }
    ~FtpServer() { stop(); }
    FtpServer(const FtpServer &) = delete;
    FtpServer &operator=(const FtpServer &) = delete;
    int port() const { return port_; }

  private:
    void stop() {
        // Makes a second call harmless, and keeps -1 away from kill(), which would take it as
        // every process this one may signal.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid_ = -1;
    int port_ = 0;
};

// Builds one field of the getAuth string: tag, five-digit length, value. tlv("PO", "21021") gives
// "PO0000521021". The head buffer has room for a two-character tag, five digits and the
// terminator.
std::string tlv(const char *tag, const std::string &value) {
    char head[8];
    std::snprintf(head, sizeof head, "%s%05zu", tag, value.size());
    return head + value;
}

// The block a host received, freed as a host frees it.
struct HostBlock {
    CmdResponse *r = nullptr;
    ~HostBlock() { release(); }
    // The listing text is a block of its own, so it is freed first, while the record that points
    // to it still exists. Clearing r lets the destructor run after an explicit call.
    void release() {
        if (r != nullptr) std::free(r->result_data);
        std::free(r);
        r = nullptr;
    }
};

// Setup: a call of the lifecycle that is never under failure.
enum class Step { Setup, Init, Session, Operation, Close, Dtor };
// Picks both the files that prepare() resets and the checks in judge_operation(). None belongs to
// the scenarios that have no operation.
enum class Judge { Upload, Download, Delete, List, Refusal, None };
// Plain: passive mode, one attempt. Active: the data connection is the
// server's. Retried: a second attempt follows a failed one.
enum class Settings { Plain, Active, Retried };

struct World;

// One row of the table in scenarios(). It stays the same over all runs of the scenario; what
// changes from run to run is in Run and World.
struct Scenario {
    const char *name;
    Step step;        // the call under failure
    Judge judge;      // how the operation's record is checked
    bool bad_init;    // the getAuth string is refused
    bool reuse;       // the session has served a download before the operation
    // Takes World at call time because the handle and the session are made anew in each lifecycle.
    std::function<void *(World &)> call;  // the operation; null: none
    int refused_code;                     // Judge::Refusal: the record's code ...
    const char *refused_msg;              // ... and message ...
    const char *refused_log = nullptr;    // ... and the log line, when one is written
    Settings settings = Settings::Plain;
};

// Built once and shared by all runs. The files are put back by prepare() where a scenario needs
// it, while handle and session belong to one lifecycle and are null between two of them.
struct World {
    std::string root, home, anon, local;
    std::string auth_ok, auth_bad, auth_active, auth_retried;
    std::string payload, remote_data;
    std::vector<std::string> listing;
    // A byte copy of the handle that warm_up() got for auth_ok. run_lifecycle() compares it with
    // memcmp, so only handles made from that same string can be expected to match.
    FTPInfo reference {};
    void *handle = nullptr;
    void *session = nullptr;

    // Fixed paths, made before anything is armed: the test's own
    // allocations must not take part.
    std::string store, upload_source, download_target, scratch_target, missing_source, uploaded, victim;

    // home and local must be filled in before this call, as the paths are joined from them.
    void set_paths() {
        store = home + "/store";
        upload_source = local + "/source.bin";
        download_target = local + "/target.bin";
        scratch_target = local + "/scratch.bin";
        missing_source = local + "/none";
        uploaded = store + "/up/nested/file.bin";
        victim = store + "/del/victim.txt";
    }
};

// What the download target holds before each download run. A failed download has to leave exactly
// this text, so a file that was truncated or partly written is noticed.
const char *const kOldLocal = "old local contents\n";

// The same seed always gives the same bytes, so a failing run can be repeated with identical data.
// The state wraps modulo 2^32, and each byte is taken from bits 16 to 23 of it.
std::string random_bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (auto &c : s) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return s;
}

// Needs the server's port, which goes into the getAuth strings, and the three directories that
// main() creates.
void build_world(World &w, int port) {
    w.set_paths();
    w.payload = random_bytes(70000, 7);
    w.remote_data = random_bytes(90000, 11);
    write_file(w.upload_source, w.payload);
    write_file(w.store + "/data/file.bin", w.remote_data);
    // The names cover a space, a literal percent sequence and a directory. A client that decoded
    // the third name once would report "d%.txt" and fail the comparison.
    w.listing = {"alpha.tar", "beta gamma.bin", "d%25.txt", "sub"};
    for (const auto &n : w.listing) {
        if (n == "sub") {
            fs::create_directories(w.store + "/listing/sub");
        } else {
            write_file(w.store + "/listing/" + n, n);
        }
    }
    // The received names are sorted as well before they are compared, so the server may send them
    // in any order.
    std::sort(w.listing.begin(), w.listing.end());
    // The same names in the anonymous area with other contents, so that any
    // operation run under the wrong account is told apart.
    write_file(w.anon + "/store/data/file.bin", "anonymous data");
    write_file(w.anon + "/store/listing/anonymous-only", "x");
    write_file(w.anon + "/store/del/victim.txt", "anonymous victim");

    std::string port_s = std::to_string(port);
    std::string common = tlv("UN", "test") + tlv("PW", "secret") + tlv("SE", "127.0.0.1") + tlv("BD", "/store/") +
                         tlv("PO", port_s) + tlv("CT", "5") + tlv("SS", "0");
    w.auth_ok = common + tlv("PF", "1") + tlv("NA", "0");  // one attempt: no pause between retries
    w.auth_bad = common + tlv("PF", "1");                  // NA missing
    w.auth_active = common + tlv("PF", "0") + tlv("NA", "0");
    w.auth_retried = common + tlv("PF", "1") + tlv("NA", "1");
}

// Puts back what the last run changed, so that an earlier success cannot be taken for this one: an
// uploaded file left on the server would let a false success pass.
void prepare(World &w, Judge j) {
    std::error_code ec;
    switch (j) {
        case Judge::Upload:
            fs::remove_all(w.store + "/up", ec);
            fs::remove_all(w.anon + "/store/up", ec);
            break;
        case Judge::Download: write_file(w.download_target, kOldLocal); break;
        case Judge::Delete:
            write_file(w.victim, "victim");
            write_file(w.anon + "/store/del/victim.txt", "anonymous victim");
            break;
        default: break;
    }
}

// The start of a file's contents for a message, escaped.
std::string preview(const std::string &data) {
    std::string out;
    for (size_t i = 0; i < data.size() && i < 48; ++i) {
        auto c = static_cast<unsigned char>(data[i]);
        // The backslash is escaped too, so that a real one cannot be read as the start of an
        // escape. A letter a followed by a newline is shown as "a\x0a" (2 bytes).
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        }
    }
    return "\"" + out + (data.size() > 48 ? "\"..." : "\"") + " (" + std::to_string(data.size()) + " bytes)";
}

// Accepts both line endings and adds no empty entry for a final newline: "a\r\nb\n" gives "a" and
// "b". Empty text gives no entries.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

// Looks at file names only, not into subdirectories. A directory that cannot be opened throws,
// which ends the whole test through the handler in main().
std::vector<std::string> part_files(const std::string &dir) {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (n.find(".ftp-download-") != std::string::npos) out.push_back(n);
    }
    return out;
}

// Turns the recorded return address into the library and symbol around it with dladdr. The symbol
// stays empty when none is known for the address, for instance inside a static function, so the
// raw address is printed too.
std::string describe(const alloc_hooks::Block &b) {
    char buf[512];
    Dl_info info {};
    const char *where = "?";
    std::string sym;
    if (b.caller != nullptr && dladdr(b.caller, &info) != 0) {
        where = info.dli_fname != nullptr ? info.dli_fname : "?";
        if (info.dli_sname != nullptr) sym = info.dli_sname;
    }
    std::snprintf(buf, sizeof buf, "%s(%zu) from %p [%s %s]", alloc_hooks::kind_name(b.kind), b.size, b.caller, where,
                  sym.c_str());
    return buf;
}

// What one run found wrong.
struct Run {
    Run(const Scenario &s, unsigned long fail_at) : sc(s), n(fail_at) {}
    // Refers to the row in main()'s table, which must outlive the run.
    const Scenario &sc;
    unsigned long n;
    // Keeps happened at false until call() has disarmed the step under test. A lifecycle that
    // never reaches that step therefore looks like one without a failure and ends the scenario's
    // loop.
    alloc_hooks::Injection inj {};
    std::vector<std::string> problems;
    std::vector<std::string> log;

    void fail(const std::string &what) { problems.push_back(what); }
    // Compares the whole line with its level but without the timestamp, as read_log() leaves it.
    // The answer covers only what was read by the last read_log().
    bool logged(const std::string &line) const {
        return std::find(log.begin(), log.end(), line) != log.end();
    }
    bool logged_error() const {
        return std::any_of(log.begin(), log.end(), [](const std::string &l) { return l.rfind("Error: ", 0) == 0; });
    }
};

// Runs fn, armed when it is the call under test.
template <typename Fn>
auto call(Run &run, Step step, Fn fn) {
    // Tracking covers each call into the library, armed or not, so a leak in a setup or closing
    // call is found as well. The test's own strings are built outside this stretch and are not
    // recorded.
    alloc_hooks::set_tracking(true);
    bool armed = run.sc.step == step;
    if (armed) alloc_hooks::arm(run.n);
    // Nothing but fn() stands between arm() and disarm(), because an allocation of the test itself
    // would shift the numbering and could be the one that fails.
    auto result = fn();
    if (armed) run.inj = alloc_hooks::disarm();
    alloc_hooks::set_tracking(false);
    return result;
}

void check_block_shape(Run &run, const CmdResponse *r) {
    int c = r->code;
    // 0, the two codes of the plug-in's own, a CURLcode or an FTP reply code.
    bool known = (c >= 0 && c <= 999) || c == RC_ERROR || c == RC_INVALID_PARAMS;
    if (!known) run.fail("unexpected code " + std::to_string(c));
    // The search is limited to the array, since a plain string function would run past it when the
    // terminator is missing.
    const char *end = static_cast<const char *>(std::memchr(r->result_msg, '\0', sizeof r->result_msg));
    if (end == nullptr) {
        run.fail("result_msg not terminated");
        return;
    }
    // The rest of the array must be zero too, so that no old memory contents reach the host behind
    // the message.
    for (const char *p = end; p < r->result_msg + sizeof r->result_msg; ++p) {
        if (*p != '\0') {
            run.fail("bytes after the message terminator");
            break;
        }
    }
    for (const char *p = r->result_msg; p < end; ++p) {
        if (static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) > 0x7e) {
            run.fail("unprintable byte in result_msg");
            break;
        }
    }
}

void judge_operation(World &w, Run &run, const CmdResponse *r) {
    const Scenario &sc = run.sc;
    // False when the failure was placed in another call. A download after a disturbed
    // session_init_v2 is thus held to the same standard as an undisturbed one, as long as there is
    // a session.
    bool injected = sc.step == Step::Operation && run.inj.happened;
    if (r == nullptr) {
        // The first allocation of an operation is expected to be the record itself, so a null
        // result is accepted in that one case. The check further down covers the opposite case.
        if (!(injected && run.inj.failed.seq == 1)) run.fail("null record although the block was allocated");
        if (injected && !run.logged("Error: CmdResponse_init - cannot allocate memory")) {
            run.fail("missing log line 'CmdResponse_init - cannot allocate memory'");
        }
        return;
    }
    if (injected && run.inj.failed.seq == 1) run.fail("a record although its block could not be allocated");
    check_block_shape(run, r);
    bool ok = r->code == 0;
    // The session could not be made, so the operation was called with a null one. It must refuse
    // with this code and message; there was no transfer, so the file checks are skipped.
    if (sc.step == Step::Session && w.session == nullptr) {
        if (r->code != RC_ERROR || std::strcmp(r->result_msg, "curl initialization error") != 0) {
            run.fail(std::string("without a session: ") + std::to_string(r->code) + " " + r->result_msg);
        }
        return;
    }
    if (!injected && sc.judge != Judge::Refusal && !ok) {
        run.fail(std::string("failed without an allocation failure: ") + std::to_string(r->code) + " " + r->result_msg);
    }
    if (sc.judge != Judge::List && r->result_data != nullptr) run.fail("result_data set outside a listing");

    std::string msg = r->result_msg;
    switch (sc.judge) {
        case Judge::Upload:
            // exists() is asked separately because read_file() gives the same empty string for a
            // missing and an empty file.
            if (ok && (!exists(w.uploaded) || read_file(w.uploaded) != w.payload)) {
                run.fail("upload reported success but the server does not hold the file");
            }
            // Checked whatever the record says: a file here means the transfer ran without the
            // test account.
            if (exists(w.anon + "/store/up")) run.fail("the upload reached the anonymous area");
            break;
        case Judge::Download: {
            std::string now = read_file(w.download_target);
            if (ok && now != w.remote_data) run.fail("download reported success but the local file holds " + preview(now));
            // A failure has to be complete: the target keeps its old contents, and by the next
            // check no temporary file remains beside it.
            if (!ok && now != kOldLocal) run.fail("failed download changed the local file");
            if (!part_files(w.local).empty()) run.fail("temporary download file left behind");
            break;
        }
        case Judge::Delete:
            // Only a reported success is checked. After a failure the file may be there or gone,
            // since the server can have deleted it before the client ran out of memory.
            if (ok && exists(w.victim)) run.fail("delete reported success but the file is still there");
            break;
        case Judge::List:
            if (ok) {
                if (r->result_data == nullptr) {
                    run.fail("listing reported success without result_data");
                } else {
                    auto names = split_lines(r->result_data);
                    std::sort(names.begin(), names.end());
                    if (names != w.listing) run.fail("listing differs: " + preview(r->result_data));
                }
            } else if (r->result_data != nullptr) {
                run.fail("result_data on a failed listing");
            }
            break;
        case Judge::Refusal:
            // With a failure injected the operation may stop earlier for another reason, so the
            // fixed answer is required only without one. The log line below is required in both
            // cases.
            if (!injected && (r->code != sc.refused_code || msg != sc.refused_msg)) {
                run.fail("refusal answered " + std::to_string(r->code) + " " + msg);
            }
            if (sc.refused_log != nullptr && !run.logged(sc.refused_log)) {
                run.fail(std::string("missing log line '") + sc.refused_log + "'");
            }
            break;
        case Judge::None: break;
    }

    // Spot checks of the library's own failure paths, known by the block that failed.
    if (injected && run.inj.failed.kind == alloc_hooks::K_MALLOC && run.inj.failed.size == sizeof(FtpRequest)) {
        if (!run.logged("Error: ftp_cmdrequest_init - cannot allocate memory")) {
            run.fail("missing log line 'ftp_cmdrequest_init - cannot allocate memory'");
        }
        if (ok) run.fail("success without a request");
    }
    // Every failure is reported in the log, except an upload source that
    // cannot be opened, which is answered by the record alone.
    if (injected && !ok && sc.judge != Judge::Refusal && !run.logged_error() &&
        msg != "ftp_upload_file - cannot create the request") {
        run.fail("failed without an Error line in the log: " + msg);
    }
}

// The lines appended to the fixed log since start, without their timestamps;
// with check, a line not in the logger's format is a problem of the run.
void read_log(Run &run, off_t start, bool check) {
    // Built once, on the first call. This happens outside call(), so its many allocations are
    // neither counted nor recorded.
    static const std::regex line_re(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} - (Debug|Notice|Error): [\x20-\x7e]*$)");
    std::string text = read_file(kFixedLog);
    // Replaces what an earlier read stored. A log that is now shorter than start gives no lines,
    // where substr would throw.
    run.log = split_lines(text.size() >= static_cast<size_t>(start) ? text.substr(static_cast<size_t>(start)) : "");
    for (auto &l : run.log) {
        if (std::regex_match(l, line_re)) {
            // Ten characters of date, a space, eight of time and " - " make 22, so the text starts
            // at its level, such as "Error: ". A line that does not match keeps its full text.
            l = l.substr(22);
        } else if (check) {
            run.fail("malformed log line: " + l);
        }
    }
}

void run_lifecycle(World &w, Run &run) {
    const Scenario &sc = run.sc;
    prepare(w, sc.judge);
    // Taken after prepare() and before the first library call, like the descriptor count below, so
    // that later differences come from this lifecycle. The offset also lets runs share one growing
    // log.
    off_t log_start = file_size(kFixedLog);
    int fds = open_fd_count();
    alloc_hooks::forget_live();

    const std::string &auth = sc.bad_init                        ? w.auth_bad
                              : sc.settings == Settings::Active  ? w.auth_active
                              : sc.settings == Settings::Retried ? w.auth_retried
                                                                 : w.auth_ok;
    w.handle = call(run, Step::Init, [&] { return init_v2(auth.c_str()); });
    // Only a failure inside init_v2 excuses a null handle for a valid string. A handle is accepted
    // even then, since the library may do without the block that failed.
    bool init_injected = sc.step == Step::Init && run.inj.happened;
    if (w.handle == nullptr) {
        if (!sc.bad_init && !init_injected) run.fail("init_v2 refused a valid string");
    } else {
        if (sc.bad_init) run.fail("init_v2 accepted a string without NA");
        // The other settings come from different strings, so they have no reference to match.
        if (sc.settings == Settings::Plain && std::memcmp(w.handle, &w.reference, sizeof(FTPInfo)) != 0) {
            run.fail("the settings handle differs");
        }
    }

    // Scenarios about init_v2 and dtor_v2 need no session or transfer, which keeps their runs
    // short.
    if (w.handle != nullptr && sc.step != Step::Init && sc.step != Step::Dtor) {
        w.session = call(run, Step::Session, [] { return session_init_v2(); });
        if (w.session == nullptr && !(sc.step == Step::Session && run.inj.happened)) {
            run.fail("session_init_v2 failed without an allocation failure");
        }
        // Losing the very first allocation must give a null session. Later failures may either be
        // absorbed or also end in null.
        if (sc.step == Step::Session && run.inj.happened && run.inj.failed.seq == 1 && w.session != nullptr) {
            run.fail("a session although its first allocation failed");
        }
        // The warm-up download goes to a separate file, so the target keeps the old contents that
        // the judge compares with.
        if (sc.reuse && w.session != nullptr) {
            HostBlock warm;
            warm.r = static_cast<CmdResponse *>(call(run, Step::Setup, [&] {
                return download_v2("data/file.bin", w.scratch_target.c_str(), w.handle, w.session);
            }));
            if (warm.r == nullptr || warm.r->code != 0) run.fail("the warm-up download failed");
        }
        if (sc.call) {
            // The inner scope frees the record before the session is closed and well before the
            // leak check, which would otherwise list it.
            HostBlock block;
            block.r = static_cast<CmdResponse *>(call(run, Step::Operation, [&] { return sc.call(w); }));
            // Read now because the judge looks for log lines. The format is not checked yet: the
            // whole stretch is read again at the end, and a bad line would be reported twice.
            read_log(run, log_start, false);
            judge_operation(w, run, block.r);
        }
        if (w.session != nullptr) {
            // call() stores what the function returns, so calls without a result return a dummy 0.
            call(run, Step::Close, [&] {
                session_close_v2(w.session);
                return 0;
            });
        }
        w.session = nullptr;
    }
    if (w.handle != nullptr) {
        call(run, Step::Dtor, [&] {
            dtor_v2(w.handle);
            return 0;
        });
    }
    w.handle = nullptr;

    // Covers the lines of closing and destruction too, and is the one read per run that checks
    // their format.
    read_log(run, log_start, true);
    if (sc.step == Step::Init && run.inj.happened) {
        if (run.inj.failed.kind == alloc_hooks::K_CALLOC && run.inj.failed.size == sizeof(FTPInfo) &&
            !run.logged("Error: ftp_new - cannot allocate memory")) {
            run.fail("missing log line 'ftp_new - cannot allocate memory'");
        }
    }
    // The reason has to be logged unless a failure inside init_v2 cut the parsing short.
    if (sc.bad_init && !(sc.step == Step::Init && run.inj.happened) &&
        !run.logged("Error: missing tag from the getAuth string: NA")) {
        run.fail("the refused string was not logged");
    }
    if (sc.step == Step::Session && run.inj.happened && run.inj.failed.seq == 1 &&
        !run.logged("Error: session_init_v2 - cannot initialize curl")) {
        run.fail("missing log line 'session_init_v2 - cannot initialize curl'");
    }

    alloc_hooks::Block leaked[16];
    size_t nleaked = alloc_hooks::live(leaked, 16);
    // live() returns the full count while the array holds 16 entries, so the loop needs both
    // limits. With 20 leaks, 16 are described and the next line reports 4 more.
    for (size_t i = 0; i < nleaked && i < 16; ++i) run.fail("leaked " + describe(leaked[i]));
    if (nleaked > 16) run.fail(std::to_string(nleaked - 16) + " more blocks leaked");
    alloc_hooks::forget_live();
    int fds_after = open_fd_count();
    if (fds_after != fds) run.fail("open descriptors " + std::to_string(fds) + " -> " + std::to_string(fds_after));
}

// Set by main() before each scenario and run, so that on_crash() can name the run to repeat.
const Scenario *g_current = nullptr;
unsigned long g_current_n = 0;

void on_crash(int sig) {
    char msg[256];
    int len = std::snprintf(msg, sizeof msg, "\nalloc_torture: signal %d in scenario %s, run n=%lu\n", sig,
                            g_current != nullptr ? g_current->name : "-", g_current_n);
    if (len > 0) {
        ssize_t ignored = write(2, msg, static_cast<size_t>(len));
        (void)ignored;
    }
    signal(sig, SIG_DFL);
    // With the default action restored, the repeated signal ends the process instead of entering
    // this handler again, and the parent sees the real cause in the exit status.
    raise(sig);
}

std::vector<Scenario> scenarios() {
    // The shared operations capture nothing and read handle and session from World when they run.
    // The list operation passes no session, as list_v2 takes none.
    auto upload = [](World &w) { return upload_v2(w.upload_source.c_str(), "up/nested/file.bin", w.handle, w.session); };
    auto download = [](World &w) {
        return download_v2("data/file.bin", w.download_target.c_str(), w.handle, w.session);
    };
    auto del = [](World &w) { return delete_v2("del/victim.txt", w.handle, w.session); };
    auto list = [](World &w) { return list_v2("listing", w.handle); };
    const Judge R = Judge::Refusal;
    const Step O = Step::Operation;
    // Rows that end early take the defaults of Scenario: no log line and plain settings. Rows that
    // set Settings must therefore write out a null refused_log first.
    return {
        {"init_v2 valid", Step::Init, Judge::None, false, false, nullptr, 0, nullptr},
        {"init_v2 refused", Step::Init, Judge::None, true, false, nullptr, 0, nullptr},
        {"session_init_v2", Step::Session, Judge::Download, false, false, download, 0, nullptr},
        {"upload_v2", O, Judge::Upload, false, false, upload, 0, nullptr},
        {"upload_v2 reused session", O, Judge::Upload, false, true, upload, 0, nullptr},
        {"download_v2", O, Judge::Download, false, false, download, 0, nullptr},
        {"download_v2 reused session", O, Judge::Download, false, true, download, 0, nullptr},
        {"upload_v2 active mode", O, Judge::Upload, false, false, upload, 0, nullptr, nullptr, Settings::Active},
        {"upload_v2 retried", O, Judge::Upload, false, false, upload, 0, nullptr, nullptr, Settings::Retried},
        {"download_v2 active mode", O, Judge::Download, false, false, download, 0, nullptr, nullptr, Settings::Active},
        {"download_v2 retried", O, Judge::Download, false, false, download, 0, nullptr, nullptr, Settings::Retried},
        {"delete_v2", O, Judge::Delete, false, false, del, 0, nullptr},
        {"delete_v2 reused session", O, Judge::Delete, false, true, del, 0, nullptr},
        {"list_v2", O, Judge::List, false, false, list, 0, nullptr},
        {"list_v2 retried", O, Judge::List, false, false, list, 0, nullptr, nullptr, Settings::Retried},
        {"session_close_v2", Step::Close, Judge::Download, false, true, download, 0, nullptr},
        {"dtor_v2", Step::Dtor, Judge::None, false, false, nullptr, 0, nullptr},
        {"upload_v2 null from", O, R, false, false,
         [](World &w) { return upload_v2(nullptr, "x", w.handle, w.session); }, RC_INVALID_PARAMS,
         "upload_v2 - Invalid parameters"},
        {"upload_v2 null params", O, R, false, false,
         [](World &w) { return upload_v2(w.upload_source.c_str(), "x", nullptr, w.session); }, RC_INVALID_PARAMS,
         "upload_v2 - Invalid parameters"},
        {"upload_v2 null session", O, R, false, false,
         [](World &w) { return upload_v2(w.upload_source.c_str(), "x", w.handle, nullptr); }, RC_ERROR,
         "curl initialization error"},
        {"upload_v2 line break in path", O, R, false, false,
         [](World &w) { return upload_v2(w.upload_source.c_str(), "x\r\nDELE y", w.handle, w.session); }, RC_ERROR,
         "upload: wrong from / to arguments", "Notice: ftp_valid_upload_params - Invalid to argument"},
        {"upload_v2 missing source", O, R, false, false,
         [](World &w) { return upload_v2(w.missing_source.c_str(), "x", w.handle, w.session); }, RC_ERROR,
         "ftp_upload_file - cannot create the request"},
        {"download_v2 null to", O, R, false, false,
         [](World &w) { return download_v2("data/file.bin", nullptr, w.handle, w.session); }, RC_INVALID_PARAMS,
         "download_v2 - Invalid parameters"},
        {"download_v2 null session", O, R, false, false,
         [](World &w) { return download_v2("data/file.bin", w.download_target.c_str(), w.handle, nullptr); },
         RC_ERROR, "curl initialization error"},
        {"delete_v2 null path", O, R, false, false, [](World &w) { return delete_v2(nullptr, w.handle, w.session); },
         RC_INVALID_PARAMS, "delete_v2 - Invalid parameters"},
        {"delete_v2 null session", O, R, false, false,
         [](World &w) { return delete_v2("del/victim.txt", w.handle, nullptr); }, RC_ERROR,
         "curl initialization error"},
        {"delete_v2 directory path", O, R, false, false,
         [](World &w) { return delete_v2("del/", w.handle, w.session); }, RC_ERROR, "delete: wrong path argument",
         "Notice: ftp_valid_delete_param - Invalid path argument"},
        {"list_v2 null path", O, R, false, false, [](World &w) { return list_v2(nullptr, w.handle); },
         RC_INVALID_PARAMS, "list_v2 - Invalid parameters"},
        {"list_v2 null params", O, R, false, false, [](World &) { return list_v2("listing", nullptr); },
         RC_INVALID_PARAMS, "list_v2 - Invalid parameters"},
    };
}

// One lifecycle of every operation before anything is counted, so that the
// one-time state of libc, OpenSSL and libcurl exists already.
void warm_up(World &w) {
    void *h = init_v2(w.auth_ok.c_str());
    if (h == nullptr) throw std::runtime_error("warm-up: init_v2 failed");
    // Has to be copied before dtor_v2 below ends the life of the handle.
    std::memcpy(&w.reference, h, sizeof(FTPInfo));
    void *s = session_init_v2();
    // The order matters: the delete removes the file that the upload has just put there. The last
    // entry asks for a file that does not exist, so the failure path has run once as well.
    const std::function<void *()> ops[] = {
        [&] { return upload_v2(w.upload_source.c_str(), "up/nested/file.bin", h, s); },
        [&] { return download_v2("data/file.bin", w.download_target.c_str(), h, s); },
        [&] { return delete_v2("up/nested/file.bin", h, s); },
        [&] { return list_v2("listing", h); },
        [&] { return download_v2("missing", w.download_target.c_str(), h, s); },
    };
    int i = 0;
    for (const auto &op : ops) {
        HostBlock b;
        b.r = static_cast<CmdResponse *>(op());
        // Operations 0 to 3 must succeed. Operation 4 is the missing file, which only has to
        // return a record.
        if (b.r == nullptr || (i < 4 && b.r->code != 0)) {
            throw std::runtime_error("warm-up operation " + std::to_string(i) + " failed: " +
                                     (b.r != nullptr ? b.r->result_msg : "no record"));
        }
        ++i;
    }
    session_close_v2(s);
    dtor_v2(h);
    // Runs the refusal once too, so that whatever it sets up on first use exists before the
    // counting starts.
    void *bad = init_v2(w.auth_bad.c_str());
    if (bad != nullptr) throw std::runtime_error("warm-up: the string without NA was accepted");
    // libcurl falls back to its resolver thread when it cannot copy an
    // address; glibc keeps an exited thread's stack and TLS block for the
    // next thread, so the first thread's block would look like a leak.
    pthread_t t;
    if (pthread_create(&t, nullptr, [](void *) -> void * { return nullptr; }, nullptr) != 0) {
        throw std::runtime_error("warm-up: pthread_create failed");
    }
    // The stack can be kept for reuse only once the thread has ended, so the join comes before the
    // first counted run.
    pthread_join(t, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
    const char *only = argc > 1 ? argv[1] : nullptr;
    // Zero stands for "not given" and selects the full series, as runs are numbered from 1.
    unsigned long only_n = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // in order with libc's messages on stderr
    signal(SIGSEGV, on_crash);
    signal(SIGABRT, on_crash);
    signal(SIGBUS, on_crash);
    // Writing to a connection that the server has closed then returns an error to the library
    // instead of ending the test.
    signal(SIGPIPE, SIG_IGN);
    // A run that stalls is a finding too, but should not hold the test for a minute.
    g_ftp_stall_seconds = 10;

    int passed = 0, failed = 0;
    try {
        fs::create_directories(kFixedLogDir);
        // The steps depend on each other: a namespace of its own, then no propagation back to the
        // system's mounts, then the empty file system. If one is refused, for instance without
        // root, the shared log is used.
        bool private_log = unshare(CLONE_NEWNS) == 0 &&
                           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                           mount("tmpfs", kFixedLogDir, "tmpfs", 0, "size=64m") == 0;
        std::printf("log: %s\n", private_log ? "private copy of the fixed log directory" : "the shared fixed log");
        // Declared before the server, so it is destroyed after it: the process has stopped by the
        // time its directories are removed.
        TempDir tmp;
        World w;
        w.root = tmp.path();
        w.home = w.root + "/home";
        w.anon = w.root + "/anon";
        w.local = w.root + "/local";
        fs::create_directories(w.home);
        fs::create_directories(w.anon);
        fs::create_directories(w.local);
        // The server must run before build_world(), which needs its port, and warm_up() needs the
        // files that build_world() writes.
        FtpServer server(w.home, w.anon, w.root + "/server.log");
        build_world(w, server.port());
        warm_up(w);
        // Without the hooks no allocation would fail, and each scenario would pass after a single
        // run that tested nothing.
        if (alloc_hooks::total_allocations() == 0) throw std::runtime_error("the allocation hooks are not in use");

        auto all = scenarios();
        auto t_all = std::chrono::steady_clock::now();
        for (const auto &sc : all) {
            if (only != nullptr && std::strcmp(only, sc.name) != 0) continue;
            auto t0 = std::chrono::steady_clock::now();
            g_current = &sc;
            unsigned long runs = 0, bad_runs = 0, clean_attempts = 0;
            std::vector<std::string> report;
            // If the call makes 57 allocations, runs 1 to 57 each fail one of them, run 58 sees no
            // failure and ends the loop. The summary then shows 58 runs and 57 allocations.
            for (unsigned long n = only_n != 0 ? only_n : 1; n <= kMaxRuns; ++n) {
                g_current_n = n;
                Run run(sc, n);
                run_lifecycle(w, run);
                ++runs;
                if (!run.problems.empty()) {
                    ++bad_runs;
                    // The limit is tested once per run, so one run's problems are reported
                    // together even if the list grows past 12. Later bad runs are still counted.
                    if (report.size() < 12) {
                        std::string head = "  n=" + std::to_string(n);
                        if (run.inj.happened) head += " failed " + describe(run.inj.failed);
                        for (const auto &p : run.problems) report.push_back(head + ": " + p);
                    }
                }
                // Also ends a single requested run whose number is higher than the count of
                // allocations.
                if (!run.inj.happened) {
                    clean_attempts = run.inj.attempts;
                    break;
                }
                if (only_n != 0) break;
                if (n == kMaxRuns) report.push_back("  still failing allocations after " + std::to_string(n) + " runs");
            }
            double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            // The report is looked at too, because the message about reaching kMaxRuns does not
            // count as a bad run.
            bool ok = bad_runs == 0 && report.empty();
            std::string allocs = runs > 0 && only_n == 0 ? std::to_string(clean_attempts) : "-";
            std::printf("%-4s %-32s runs %5lu  allocations %4s  %6.2f s\n", ok ? "ok" : "FAIL", sc.name, runs,
                        allocs.c_str(), secs);
            for (const auto &line : report) std::printf("%s\n", line.c_str());
            if (bad_runs > 0) std::printf("  %lu of %lu runs had problems\n", bad_runs, runs);
            std::fflush(stdout);
            (ok ? passed : failed) += 1;
        }
        // The table is destroyed at the end of this block, so the crash handler must not keep a
        // pointer into it.
        g_current = nullptr;
        std::printf("total %.1f s\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t_all).count());
    } catch (const std::exception &e) {
        std::printf("alloc_torture: %s\n", e.what());
        // An exception, from the setup or from a run, counts as a failure, so the exit status is 1
        // even if each scenario up to then passed.
        ++failed;
    }
    std::printf("alloc_torture: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
