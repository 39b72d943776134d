// SPDX-License-Identifier: Apache-2.0
// Benchmark host: loads the plug-in the way a backup host does (dlopen) and
// runs one scenario per invocation, or runs any other command and measures it
// the same way, so both sides of a comparison are timed alike.
//
//   bench_host [options] upload LOCAL REMOTE
//   bench_host [options] download REMOTE LOCAL
//   bench_host [options] uploads REMOTE_DIR LOCAL...   (one session for all)
//   bench_host [options] batch FILE                    (one session for all)
//   bench_host [options] list REMOTE_DIR
//   bench_host [options] load THREADS ROUNDS REMOTE_DIR LOCAL...
//   bench_host [options] closes MIB COUNT
//   bench_host [--report FILE] exec CMD [ARG...]
//
// A batch file holds one operation a line, fields separated by one tab:
// "upload\tLOCAL\tREMOTE", "download\tREMOTE\tLOCAL" or "delete\tREMOTE".
//
// load runs THREADS sessions at once, each on a thread of its own: ROUNDS
// times, for every LOCAL file, an upload to REMOTE_DIR/tN/, a download of it
// back beside LOCAL (checked byte for byte) and a delete. It reports the
// operations per second and the resident memory before the sessions open,
// at the peak and after they are closed and dtor_v2 has run, and what malloc
// had handed out and not had back before and after.
//
// closes fragments MIB MiB of the host's own heap (blocks of 8 KiB, every
// other one freed: what a long-running host holds) and times COUNT sessions
// opened and closed without an operation, which is what a host that opens a
// session per job pays beside its transfers.
//
// Each prints one line of key=value pairs to stdout, and appends it to the
// --report file when given. Exit status 0 only when every operation succeeded.
#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ftp_destination.h"

#ifndef BENCH_PLUGIN_PATH
// Fallback for builds that don't define the path. The name has no slash, so dlopen looks for it on
// the loader's search path, not in the current directory; a --plugin value with a slash is opened
// as a path.
#define BENCH_PLUGIN_PATH "libftp_destination.so"
#endif

namespace {

// Seconds on the monotonic clock, which setting the system time does not move. Only the difference
// of two readings means anything.
double now_s() {
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double tv_s(const timeval &tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; }

// A field of /proc/self/status in KiB (VmRSS, VmHWM, RssAnon), or -1.
long status_kib(const char *field) {
    // The kernel makes this text anew at each open, so every call reads current figures.
    std::ifstream in("/proc/self/status");
    std::string line;
    size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        // The colon must follow the name directly, so a field whose name merely begins with the
        // wanted one does not match. From "VmRSS:   5120 kB" strtol skips the blanks, stops at the
        // unit and gives 5120.
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
            return std::strtol(line.c_str() + n + 1, nullptr, 10);
        }
    }
    return -1;
}

// What malloc has handed out and not had back, in KiB: the memory the
// process still uses, as opposed to what glibc keeps for later.
long malloc_in_use_kib() {
    // uordblks covers blocks inside malloc's arenas and hblkhd the large ones mapped on their own,
    // so both are needed. The division rounds down: 2047 bytes count as 1 KiB.
    struct mallinfo2 m = mallinfo2();
    return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

// Makes VmHWM restart from the current RSS, so a later VmHWM is the peak of
// what ran in between rather than of the whole process.
bool reset_peak_rss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    // The stream is buffered, so the write reaches the kernel only here. Without the flush a
    // refusal would come after the state had been tested.
    out.flush();
    return static_cast<bool>(out);
}

// Settings from the command line. The values stay text, port and retries included, because getauth
// writes them as text; exec uses the report path alone.
struct Options {
    std::string plugin = BENCH_PLUGIN_PATH;
    std::string report;
    std::string server = "127.0.0.1";
    std::string port = "21";
    std::string user = "test";
    std::string password = "secret";
    std::string dir = "/";
    std::string retries = "0";  // NA
    bool tls = false;
    bool active = false;
};

// One field of the settings string: the tag, the value's length in bytes as at least five digits,
// then the value. entry("UN", "test") gives "UN00004test". As the length goes ahead, a value may
// hold any character without a separator or escaping.
std::string entry(const char *tag, const std::string &value) {
    char len[8];
    std::snprintf(len, sizeof len, "%05zu", value.size());
    return std::string(tag) + len + value;
}

// Joins the fields without anything between them. PF is the inverse of the active flag: by default
// it is "PF000011", and with --active "PF000010".
std::string getauth(const Options &o) {
    return entry("UN", o.user) + entry("PW", o.password) + entry("SE", o.server) + entry("BD", o.dir) +
           entry("PO", o.port) + entry("CT", "30") + entry("SS", o.tls ? "1" : "0") +
           entry("PF", o.active ? "0" : "1") + entry("NA", o.retries);
}

// The report is opened for appending, so successive runs collect in one file, a line each.
void emit(const Options &o, const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (!o.report.empty()) {
        std::ofstream out(o.report, std::ios::app);
        out << line << '\n';
    }
}

// --- the plug-in ------------------------------------------------------------

struct DlCloser {
    // Unmaps the library, after which every pointer in Api dangles. The owner must therefore
    // outlive the Api's last use, the calls made by the destructors of Handle and Session
    // included.
    void operator()(void *h) const {
        if (h != nullptr) dlclose(h);
    }
};

// Entry points found by name at run time. The signatures repeat those of cv_destination.h by hand,
// and the compiler cannot compare the two: a change there must be made here as well.
struct Api {
    int (*get_interface_version)();
    void *(*init_v2)(const char *);
    void *(*session_init_v2)();
    void (*session_close_v2)(void *);
    void *(*upload_v2)(const char *, const char *, void *, void *);
    void *(*download_v2)(const char *, const char *, void *, void *);
    void *(*delete_v2)(const char *, void *, void *);
    void *(*list_v2)(const char *, void *);
    void (*dtor_v2)(void *);
};

// F is deduced from the field that receives the pointer, so the cast takes that field's type. When
// the symbol is missing, the field keeps its old value.
template <typename F>
bool resolve(void *lib, const char *name, F *out) {
    void *sym = dlsym(lib, name);
    if (sym == nullptr) {
        std::fprintf(stderr, "bench_host: missing symbol %s\n", name);
        return false;
    }
    *out = reinterpret_cast<F>(sym);
    return true;
}

// Stops at the first missing symbol and leaves the later fields null, so an Api may be used only
// after this returned true.
bool resolve_api(void *lib, Api *api) {
    return resolve(lib, "get_interface_version", &api->get_interface_version) &&
           resolve(lib, "init_v2", &api->init_v2) && resolve(lib, "session_init_v2", &api->session_init_v2) &&
           resolve(lib, "session_close_v2", &api->session_close_v2) && resolve(lib, "upload_v2", &api->upload_v2) &&
           resolve(lib, "download_v2", &api->download_v2) && resolve(lib, "delete_v2", &api->delete_v2) &&
           resolve(lib, "list_v2", &api->list_v2) &&
           resolve(lib, "dtor_v2", &api->dtor_v2);
}

// Uses free because the plug-in allocates with malloc. The listing goes first, since its pointer
// is stored in the block; free accepts the null that other operations leave there.
struct ResponseFree {
    void operator()(CmdResponse *r) const {
        if (r == nullptr) return;
        std::free(r->result_data);
        std::free(r);
    }
};
using Response = std::unique_ptr<CmdResponse, ResponseFree>;

// Takes ownership of the raw block an operation returns. Wrapping the call itself, as in
// ok(take(...)), frees the block at the end of that statement whatever the outcome.
Response take(void *block) { return Response(static_cast<CmdResponse *>(block)); }

bool ok(const Response &r, const char *what, const std::string &name) {
    if (r == nullptr) {
        std::fprintf(stderr, "bench_host: %s %s: no response block\n", what, name.c_str());
        return false;
    }
    // The code may also be a CURLcode or an FTP reply such as 550, which has no enumerator, so it
    // is printed as a number.
    if (r->code != RC_OK) {
        std::fprintf(stderr, "bench_host: %s %s: code %d: %s\n", what, name.c_str(), static_cast<int>(r->code),
                     r->result_msg);
        return false;
    }
    return true;
}

// Owns the settings handle and gives it back through dtor_v2. Copying is off because two owners
// would release it twice. It keeps a reference to the Api, which must outlive it, and the caller
// must test get() for null.
class Handle {
  public:
    Handle(const Api &api, void *h) : api_(api), h_(h) {}
    ~Handle() {
        if (h_ != nullptr) api_.dtor_v2(h_);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    void *get() const { return h_; }

  private:
    const Api &api_;
    void *h_;
};

// Owns one session, closed when the scope ends. Declare it after the Handle in use: destruction
// runs in reverse, so the session closes before dtor_v2 runs. A null session is kept as it is and
// handed on to the operations.
class Session {
  public:
    explicit Session(const Api &api) : api_(api), s_(api.session_init_v2()) {}
    ~Session() {
        if (s_ != nullptr) api_.session_close_v2(s_);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    void *get() const { return s_; }

  private:
    const Api &api_;
    void *s_;
};

// Reads a batch file into operations, each checked for its name and field count.
bool read_batch(const std::string &path, std::vector<std::vector<std::string>> *ops) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "bench_host: cannot read %s\n", path.c_str());
        return false;
    }
    std::string line;
    // Empty lines are skipped but still counted, so the number in an error message is the line's
    // place in the file.
    for (size_t n = 1; std::getline(in, line); ++n) {
        if (line.empty()) continue;
        std::vector<std::string> f;
        // Cuts at every tab, and the rest of the line is the last field. For "delete", a tab and
        // "x/y", the tab is at 6: the first field is "delete", start becomes 7, no further tab is
        // found and "x/y" ends the loop with two fields. Two tabs in a row give an empty field,
        // which counts.
        for (size_t start = 0;;) {
            size_t tab = line.find('\t', start);
            f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        // The split yields at least one field, so f[0] exists.
        bool fits = ((f[0] == "upload" || f[0] == "download") && f.size() == 3) || (f[0] == "delete" && f.size() == 2);
        if (!fits) {
            std::fprintf(stderr, "bench_host: %s:%zu: not an operation: %s\n", path.c_str(), n, line.c_str());
            return false;
        }
        ops->push_back(std::move(f));
    }
    return true;
}

// Compares as streams, without holding either file in memory. std::equal gets both ends, so a file
// that is only the beginning of the other counts as different; so does one that cannot be opened.
bool same_content(const std::string &a, const std::string &b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    return std::equal(std::istreambuf_iterator<char>(fa), std::istreambuf_iterator<char>(),
                      std::istreambuf_iterator<char>(fb), std::istreambuf_iterator<char>());
}

// One session's share of the load: true when every operation succeeded and
// every download matched its file.
bool load_session(const Api &api, void *handle, int thread, int rounds, const std::string &dir,
                  const std::vector<std::string> &locals, std::atomic<long> *ops) {
    // A session serves one operation at a time, so each thread opens its own; the settings handle
    // is shared by all of them.
    Session s(api);
    // A directory per thread keeps threads that send the same files from overwriting or deleting
    // each other's. "/load" and thread 3 give "/load/t3/".
    std::string remote_dir = dir + "/t" + std::to_string(thread) + "/";
    for (int round = 0; round < rounds; ++round) {
        for (const std::string &local : locals) {
            // Without a slash rfind returns npos, and adding 1 wraps to 0, which keeps the whole
            // name. "/tmp/a.bin" and "a.bin" both give "a.bin".
            std::string remote = remote_dir + local.substr(local.rfind('/') + 1);
            std::string back = local + ".t" + std::to_string(thread);
            if (!ok(take(api.upload_v2(local.c_str(), remote.c_str(), handle, s.get())), "upload", remote) ||
                !ok(take(api.download_v2(remote.c_str(), back.c_str(), handle, s.get())), "download", remote)) {
                return false;
            }
            bool same = same_content(local, back);
            // Removed before the result is looked at, so a mismatch leaves no copy behind either.
            std::remove(back.c_str());
            if (!same) {
                std::fprintf(stderr, "bench_host: download of %s differs from %s\n", remote.c_str(), local.c_str());
                return false;
            }
            // The three operations are counted only after the delete succeeded, so a cycle that
            // breaks off adds nothing to the total.
            if (!ok(take(api.delete_v2(remote.c_str(), handle, s.get())), "delete", remote)) return false;
            *ops += 3;
        }
    }
    return true;
}

int run_plugin(const Options &o, const std::vector<std::string> &args, double t0) {
    const std::string &scenario = args[0];
    std::unique_ptr<void, DlCloser> lib(dlopen(o.plugin.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!lib) {
        std::fprintf(stderr, "bench_host: %s\n", dlerror());
        return 2;
    }
    Api api {};
    if (!resolve_api(lib.get(), &api)) return 2;
    if (api.get_interface_version() != 2) {
        std::fprintf(stderr, "bench_host: unexpected interface version\n");
        return 2;
    }

    bool good = true;
    std::string extra;
    bool load = scenario == "load" && args.size() >= 5;
    {
        const std::string auth = getauth(o);
        Handle handle(api, api.init_v2(auth.c_str()));
        if (handle.get() == nullptr) {
            std::fprintf(stderr, "bench_host: init_v2 refused the settings (see the plug-in's log)\n");
            return 2;
        }
        if (scenario == "closes" && args.size() == 3) {
            size_t blocks = std::stoul(args[1]) * 128;  // 8 KiB each
            std::vector<void *> heap(blocks);
            for (void *&b : heap) std::memset(b = std::malloc(8192), 1, 8192);
            for (size_t k = 0; k < blocks; k += 2) std::free(heap[k]);
            int count = std::stoi(args[2]);
            double start = now_s();
            for (int k = 0; k < count; ++k) {
                Session s(api);
                good = good && s.get() != nullptr;
            }
            double per_ms = (now_s() - start) * 1000 / count;
            for (size_t k = 1; k < blocks; k += 2) std::free(heap[k]);
            char figures[96];
            std::snprintf(figures, sizeof figures, " fragmented_mib=%s closes=%d close_ms=%.3f", args[1].c_str(),
                          count, per_ms);
            extra = figures;
        } else if (scenario == "upload" && args.size() == 3) {
            Session s(api);
            good = ok(take(api.upload_v2(args[1].c_str(), args[2].c_str(), handle.get(), s.get())), "upload", args[1]);
        } else if (scenario == "download" && args.size() == 3) {
            Session s(api);
            good = ok(take(api.download_v2(args[1].c_str(), args[2].c_str(), handle.get(), s.get())), "download",
                      args[1]);
        } else if (scenario == "uploads" && args.size() >= 3) {
            Session s(api);
            std::string dir = args[1];
            if (!dir.empty() && dir.back() != '/') dir += '/';
            for (size_t i = 2; i < args.size() && good; ++i) {
                const std::string &local = args[i];
                std::string remote = dir + local.substr(local.rfind('/') + 1);
                good = ok(take(api.upload_v2(local.c_str(), remote.c_str(), handle.get(), s.get())), "upload", local);
            }
            extra = " files=" + std::to_string(args.size() - 2);
        } else if (scenario == "batch" && args.size() == 2) {
            std::vector<std::vector<std::string>> ops;
            if (!read_batch(args[1], &ops)) return 2;
            Session s(api);
            for (const auto &op : ops) {
                const char *what = op[0].c_str();
                if (op[0] == "upload") {
                    good = ok(take(api.upload_v2(op[1].c_str(), op[2].c_str(), handle.get(), s.get())), what, op[1]);
                } else if (op[0] == "download") {
                    good = ok(take(api.download_v2(op[1].c_str(), op[2].c_str(), handle.get(), s.get())), what,
                              op[1]);
                } else {
                    good = ok(take(api.delete_v2(op[1].c_str(), handle.get(), s.get())), what, op[1]);
                }
                if (!good) break;
            }
            extra = " files=" + std::to_string(ops.size());
        } else if (scenario == "list" && args.size() == 2) {
            long baseline = status_kib("VmRSS");
            bool peak_reset = reset_peak_rss();
            double l0 = now_s();
            Response r = take(api.list_v2(args[1].c_str(), handle.get()));
            double l1 = now_s();
            long peak = peak_reset ? status_kib("VmHWM") : -1;
            good = ok(r, "list", args[1]);
            size_t bytes = 0, names = 0;
            if (good && r->result_data != nullptr) {
                bytes = std::strlen(r->result_data);
                const char *end = r->result_data + bytes;
                for (const char *p = r->result_data; (p = static_cast<const char *>(std::memchr(p, '\n', end - p)));
                     ++p) {
                    ++names;
                }
            }
            std::ostringstream x;
            x << " list_s=" << (l1 - l0) << " listing_bytes=" << bytes << " names=" << names
              << " baseline_rss_kib=" << baseline << " peak_rss_kib=" << peak
              << " peak_above_baseline_kib=" << (peak >= 0 && baseline >= 0 ? peak - baseline : -1);
            extra = x.str();
        } else if (load) {
            int threads = std::atoi(args[1].c_str());
            int rounds = std::atoi(args[2].c_str());
            std::vector<std::string> locals(args.begin() + 4, args.end());
            long before_kib = status_kib("VmRSS");
            long before_anon_kib = status_kib("RssAnon");
            long before_heap_kib = malloc_in_use_kib();
            reset_peak_rss();
            std::atomic<long> ops {0};
            std::atomic<bool> all_good {true};
            double l0 = now_s();
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; ++t) {
                pool.emplace_back([&, t] {
                    if (!load_session(api, handle.get(), t, rounds, args[3], locals, &ops)) all_good = false;
                });
            }
            for (std::thread &t : pool) t.join();
            double l1 = now_s();
            good = all_good && threads > 0 && rounds > 0;
            std::ostringstream x;
            x << " threads=" << threads << " ops=" << ops << " load_s=" << (l1 - l0)
              << " ops_s=" << (static_cast<double>(ops) / (l1 - l0)) << " rss_before_kib=" << before_kib
              << " anon_before_kib=" << before_anon_kib << " heap_before_kib=" << before_heap_kib;
            extra = x.str();
        } else {
            std::fprintf(stderr, "bench_host: unknown scenario or wrong arguments: %s\n", scenario.c_str());
            return 2;
        }
    }

    // The sessions are closed and dtor_v2 has run: what the plug-in still holds.
    if (load) extra += " rss_peak_kib=" + std::to_string(status_kib("VmHWM")) +
                       " rss_after_kib=" + std::to_string(status_kib("VmRSS")) +
                       " anon_after_kib=" + std::to_string(status_kib("RssAnon")) +
                       " heap_after_kib=" + std::to_string(malloc_in_use_kib());
    double t1 = now_s();
    rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    std::ostringstream line;
    line << "side=plugin scenario=" << scenario << " ok=" << (good ? 1 : 0) << " wall_s=" << (t1 - t0)
         << " user_s=" << tv_s(ru.ru_utime) << " sys_s=" << tv_s(ru.ru_stime) << " maxrss_kib=" << ru.ru_maxrss
         << extra;
    emit(o, line.str());
    return good ? 0 : 1;
}

// --- any other command -------------------------------------------------------

int run_exec(const Options &o, const std::vector<std::string> &args) {
    std::vector<char *> argv;
    // args[0] is the word exec itself, so the command starts at 1. The pointers lead into the
    // strings of args, which must stay unchanged until execvp; the cast only meets its older
    // signature.
    for (size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char *>(args[i].c_str()));
    argv.push_back(nullptr);
    // Timed from just before the fork, not from the start of main, so the host's own startup is
    // not charged to the command.
    double t0 = now_s();
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("bench_host: fork");
        return 2;
    }
    // execvp returns only on failure. _exit then ends the child without flushing stdio buffers
    // copied from the parent or running its exit handlers; 127 is the shell's status for a command
    // not found.
    if (pid == 0) {
        execvp(argv[0], argv.data());
        std::perror("bench_host: exec");
        _exit(127);
    }
    int status = 0;
    rusage ru {};
    // wait4 reports the child together with every descendant it waited for.
    while (wait4(pid, &status, 0, &ru) < 0) {
        // A signal may interrupt the wait while the child still runs, so only other errors give
        // up.
        if (errno != EINTR) {
            std::perror("bench_host: wait4");
            return 2;
        }
    }
    double t1 = now_s();
    // Follows the shell: a command killed by signal 9 gives 137. The code is also this program's
    // exit status.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ostringstream line;
    line << "side=exec cmd=" << args[1] << " ok=" << (code == 0 ? 1 : 0) << " exit=" << code
         << " wall_s=" << (t1 - t0) << " user_s=" << tv_s(ru.ru_utime) << " sys_s=" << tv_s(ru.ru_stime)
         << " maxrss_kib=" << ru.ru_maxrss;
    emit(o, line.str());
    return code;
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_host [--plugin SO] [--report FILE] [--server H] [--port P] [--user U]\n"
                 "                  [--password P] [--dir BD] [--retries NA] [--tls] [--active] SCENARIO ARGS...\n"
                 "scenarios: upload LOCAL REMOTE | download REMOTE LOCAL | uploads REMOTE_DIR LOCAL... |\n"
                 "           batch FILE | list REMOTE_DIR | load THREADS ROUNDS REMOTE_DIR LOCAL... |\n"
                 "           closes MIB COUNT |\n"
                 "           exec CMD ARGS...\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    double t0 = now_s();
    Options o;
    int i = 1;
    // Stops at the first argument without a leading "--". Options of a command run by exec come
    // after that word and so reach the command untouched.
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        std::string opt = argv[i];
        // Takes the next argument as the option's value and moves i onto it. With "--port 2121
        // list /", i goes from 1 to 2 here and the loop then steps to 3, the scenario. False when
        // the option is the last argument.
        auto value = [&](std::string *out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        bool good = true;
        if (opt == "--plugin") good = value(&o.plugin);
        else if (opt == "--report") good = value(&o.report);
        else if (opt == "--server") good = value(&o.server);
        else if (opt == "--port") good = value(&o.port);
        else if (opt == "--user") good = value(&o.user);
        else if (opt == "--password") good = value(&o.password);
        else if (opt == "--dir") good = value(&o.dir);
        else if (opt == "--retries") good = value(&o.retries);
        else if (opt == "--tls") o.tls = true;
        else if (opt == "--active") o.active = true;
        else good = false;
        if (!good) return usage();
    }
    std::vector<std::string> args(argv + i, argv + argc);
    if (args.empty()) return usage();
    if (args[0] == "exec") return args.size() >= 2 ? run_exec(o, args) : usage();
    return run_plugin(o, args, t0);
}
