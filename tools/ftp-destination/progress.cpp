// SPDX-License-Identifier: Apache-2.0
#include "progress.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>

#include "plugin.h"
#include "terminal_text.h"

namespace ftpd {

namespace {

using Clock = std::chrono::steady_clock;
// The longest wait between two redraws. Setting stop_ ends a wait early, so a short transfer is
// not held up by a full tick.
constexpr auto kTick = std::chrono::milliseconds(250);
constexpr auto kRateWindow = std::chrono::seconds(3);

// Links read from /proc/self/fd are already resolved, so a path must be resolved too before the
// two can be compared as text. A path that realpath cannot resolve, such as a missing file, comes
// back unchanged.
std::string canonical(const std::string &path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : path;
}

// The directory a download is written in: that of the file the target
// leads to, or, for a new target, its own directory.
std::string target_directory(const std::string &path) {
    // An existing target is followed through symbolic links: one leading to /data/x/a.tar gives
    // "/data/x/". Otherwise the parent is resolved: "out/a.tar" gives "out", "a.tar" gives "." and
    // "/a.tar" gives "/". Each resolved result ends in a slash, which ByteProbe::matches relies
    // on.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (real) {
        std::string r = real.get();
        return r.substr(0, r.rfind('/') + 1);
    }
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string d = canonical(dir);
    return d == "/" ? d : d + "/";
}

std::string fd_link(int fd) {
    char buf[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminating NUL, so the string is built from the returned length. A closed
    // descriptor gives an empty string.
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// "pos:" and "flags:" of an open descriptor.
bool fd_info(int fd, std::uintmax_t &pos, int &flags) {
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    bool have_pos = false, have_flags = false;
    while (in >> key) {
        if (key == "pos:") {
            have_pos = static_cast<bool>(in >> pos);
        } else if (key == "flags:") {
            // The kernel prints flags in octal, so they are read as text and converted in base 8;
            // a plain integer read would take them as decimal.
            std::string octal;
            have_flags = static_cast<bool>(in >> octal);
            flags = static_cast<int>(std::strtol(octal.c_str(), nullptr, 8));
        } else {
            // The rest of the line is dropped so that no word of another field's value is taken
            // for a key.
            std::string rest;
            std::getline(in, rest);
        }
    }
    return have_pos && have_flags;
}

// Finds the plug-in's descriptor of a file and reads how far it has come.
class ByteProbe {
public:
    // Only an upload from a regular file gets a total. A pipe, a failed stat or a download leaves
    // total_ empty, and run() then shows neither a percentage nor the time left.
    explicit ByteProbe(const ProgressPlan &plan) : kind_(plan.bytes) {
        if (kind_ == ProgressPlan::Bytes::ReadPosition) {
            path_ = canonical(plan.path);
            struct stat st {};
            if (::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                total_ = static_cast<std::uintmax_t>(st.st_size);
        } else if (kind_ == ProgressPlan::Bytes::WrittenFile) {
            // The target itself or the temporary file the plug-in writes beside it.
            path_ = target_directory(plan.path);
        }
    }

    bool active() const { return kind_ != ProgressPlan::Bytes::None; }
    std::optional<std::uintmax_t> total() const { return total_; }

    // The cached descriptor is checked again on each call, because its number may have been closed
    // and given to another file since the last tick. An empty result means no matching file is
    // open at the moment.
    std::optional<std::uintmax_t> done() {
        if (fd_ >= 0 && !matches(fd_))
            fd_ = -1;
        if (fd_ < 0)
            fd_ = find();
        if (fd_ < 0)
            return std::nullopt;
        std::uintmax_t pos = 0;
        int flags = 0;
        if (kind_ == ProgressPlan::Bytes::ReadPosition)
            return fd_info(fd_, pos, flags) ? std::optional<std::uintmax_t>(pos) : std::nullopt;
        // Stat through the /proc link reaches the open file itself, so the size stays right even
        // if the file's name changes meanwhile.
        struct stat st {};
        if (::stat(("/proc/self/fd/" + std::to_string(fd_)).c_str(), &st) != 0)
            return std::nullopt;
        return static_cast<std::uintmax_t>(st.st_size);
    }

private:
    // An upload's source must have exactly path_ and be open read-only. A download's file must be
    // open for writing and lie directly in the directory path_: with "/data/", "/data/a.tmp"
    // matches and "/data/sub/a" does not.
    bool matches(int fd) const {
        std::string link = fd_link(fd);
        if (link.empty())
            return false;
        std::uintmax_t pos = 0;
        int flags = 0;
        if (!fd_info(fd, pos, flags))
            return false;
        bool writes = (flags & O_ACCMODE) != O_RDONLY;
        if (kind_ == ProgressPlan::Bytes::ReadPosition)
            return link == path_ && !writes;
        return writes && link.compare(0, path_.size(), path_) == 0 &&
               link.find('/', path_.size()) == std::string::npos;
    }

    int find() const {
        struct CloseDir {
            void operator()(DIR *d) const { ::closedir(d); }
        };
        std::unique_ptr<DIR, CloseDir> dir(::opendir("/proc/self/fd"));
        if (!dir)
            return -1;
        int own = ::dirfd(dir.get());
        while (dirent *e = ::readdir(dir.get())) {
            int fd = std::atoi(e->d_name);
            // atoi turns "." and ".." into 0, which would pass for standard input, so they are
            // skipped by name. The descriptor of this directory scan is listed as well and is
            // skipped too.
            if (e->d_name[0] == '.' || fd == own)
                continue;
            if (matches(fd))
                return fd;
        }
        return -1;
    }

    ProgressPlan::Bytes kind_;
    std::string path_;
    std::optional<std::uintmax_t> total_;
    // Borrowed from the plug-in and never closed here; -1 means none found yet.
    int fd_ = -1;
};

// Complete lines the plug-in appended to this run's log source since an offset.
class LogTail {
public:
    explicit LogTail(std::uintmax_t offset) : offset_(offset) {}
    std::vector<std::string> read() { return log_source::read(offset_, true); }

private:
    std::uintmax_t offset_;
};

// Rounds to the nearest second before splitting: 75.2 gives "1:15", and 3599.6 becomes 3600 and so
// "1:00:00".
std::string clock_text(double seconds) {
    long s = static_cast<long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

std::string attempt_text(const AttemptLine &a, const std::string &reply) {
    std::string text = "attempt " + std::to_string(a.attempt) + " of " + std::to_string(a.trials) +
                       " failed: code " + std::to_string(a.code);
    // The live line is drawn only on a terminal.
    if (!a.message.empty())
        text += " - " + escape_for_terminal(a.message);
    if (!reply.empty())
        text += " (server: " + escape_for_terminal(reply) + ")";
    // A negative delay means no retry is announced; 1500 gives "; retrying in 1.5 s".
    if (a.delay_ms >= 0) {
        char pause[48];
        std::snprintf(pause, sizeof pause, "; retrying in %.1f s", a.delay_ms / 1000.0);
        text += pause;
    }
    return text;
}

// A failed query or a width of 10 or less falls back to 80, so callers can subtract 1 without
// wrapping round.
std::size_t terminal_width() {
    winsize ws {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 10)
        return ws.ws_col;
    return 80;
}

// One write, so that the line never tears.
void put(const std::string &text) {
    // write may accept only part of the text, so the loop goes on from where it stopped. On an
    // error the rest is dropped.
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

// Divides by 1024 until the value is below 1024 or the last unit is reached: 1536 gives "1.5 KiB",
// and anything beyond TiB stays in TiB.
std::string human_bytes(std::uintmax_t n) {
    static const char *const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(n);
    std::size_t u = 0;
    while (v >= 1024 && u + 1 < sizeof kUnits / sizeof *kUnits) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    if (u == 0)
        std::snprintf(buf, sizeof buf, "%ju B", n);
    else
        std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[u]);
    return buf;
}

// The thread starts inside the initializer list, so all it uses (plan_, log_offset_, mutex_,
// wake_, stop_) must stay declared before thread_ in the class.
ProgressLine::ProgressLine(ProgressPlan plan, std::uintmax_t log_offset)
    : plan_(std::move(plan)), log_offset_(log_offset), thread_([this] { run(); }),
      clear_on_interrupt_([] { (void)!::write(STDERR_FILENO, "\r\033[K", 4); }) {}

ProgressLine::~ProgressLine() {
    {
        // Setting stop_ under the mutex keeps the wake-up from falling between the thread's check
        // of stop_ and its sleep. The join must come before the members the thread uses are
        // destroyed.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ProgressLine::run() {
    ByteProbe probe(plan_);
    LogTail log(log_offset_);
    const Clock::time_point start = Clock::now();
    Clock::time_point attempt_start = start;
    // The plug-in's pause after a failed attempt ends about here.
    Clock::time_point pause_end = start;
    std::deque<std::pair<Clock::time_point, std::uintmax_t>> samples;
    std::string pending_reply;
    int attempt = 1, trials = 0;
    bool drawn = false;

    // The lock is released only while waiting, so the destructor may have to wait for a round of
    // drawing to finish.
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // True once stop_ is set. The log is still read one last time below, so a failure logged
        // since the previous tick gets printed.
        bool last = wake_.wait_for(lock, kTick, [this] { return stop_; });
        Clock::time_point now = Clock::now();
        // Attempt lines first, each on a line of its own above the live one.
        std::string above;
        for (const std::string &line : log.read()) {
            std::optional<AttemptLine> a = parse_attempt_line(line, plan_.attempts);
            if (!a)
                continue;
            if (a->is_reply) {
                // A reply line comes before the attempt line it belongs to, so it is kept until
                // that line arrives and then cleared.
                pending_reply = a->reply;
                continue;
            }
            above += plan_.label + ": " + attempt_text(*a, pending_reply) + "\n";
            pending_reply.clear();
            attempt = a->attempt + 1;
            trials = a->trials;
            // Counted from when the line was noticed, which may be a tick after it was written.
            // The next attempt's clock starts at the end of the pause, and the old samples go so
            // that they don't distort its rate.
            pause_end = now + std::chrono::milliseconds(a->delay_ms > 0 ? a->delay_ms : 0);
            attempt_start = pause_end;
            samples.clear();
        }
        if (last) {
            put((drawn ? "\r\033[K" : "") + above);
            return;
        }

        std::string text = plan_.label + ": ";
        // After the last allowed attempt fails, attempt is trials + 1 (4 of 3, say), and the
        // comparison keeps that from being shown.
        if (now < pause_end && trials > 0 && attempt <= trials) {
            double left = std::chrono::duration<double>(pause_end - now).count();
            char when[32];
            if (left < 10)
                std::snprintf(when, sizeof when, "%.1f s", left);
            text += "pausing before attempt " + std::to_string(attempt) + " of " + std::to_string(trials) + ", " +
                    (left < 10 ? std::string(when) : clock_text(left)) + " left";
            // One column stays free so that the cursor does not wrap to the next row, where the
            // carriage return could no longer reach the line.
            put((drawn ? "\r\033[K" : "") + above + text.substr(0, terminal_width() - 1));
            drawn = true;
            continue;
        }
        if (trials > 0 && attempt <= trials)
            text += "attempt " + std::to_string(attempt) + " of " + std::to_string(trials) + ", ";
        std::optional<std::uintmax_t> done = probe.active() ? probe.done() : std::nullopt;
        if (done && !samples.empty() && *done < samples.back().second)
            samples.clear();  // the plug-in rewound the source for another attempt
        if (done && (*done > 0 || !samples.empty())) {
            // The first sample is zero bytes at the attempt's start, so a rate can be given from
            // the first reading on.
            if (samples.empty())
                samples.emplace_back(attempt_start, 0);
            samples.emplace_back(now, *done);
            // At least two samples stay, so the rate always has an earlier point to measure from.
            // With 6 MiB at the front and 12 MiB three seconds later it is 2 MiB/s.
            while (samples.size() > 2 && now - samples.front().first > kRateWindow)
                samples.pop_front();
            double span = std::chrono::duration<double>(now - samples.front().first).count();
            double rate = span > 0 ? static_cast<double>(*done - samples.front().second) / span : 0;
            text += human_bytes(*done);
            if (std::optional<std::uintmax_t> total = probe.total()) {
                text += " of " + human_bytes(*total);
                if (*total > 0)
                    text += " (" + std::to_string(*done * 100 / *total) + "%)";
            }
            // Reaching the end of the source shows only that the plug-in has read it all, not that
            // the server has it.
            if (probe.total() && *done >= *probe.total() && *done > 0) {
                text += ", all read; waiting for the server to confirm";
            } else if (rate > 0) {
                text += ", " + human_bytes(static_cast<std::uintmax_t>(rate)) + "/s";
                if (probe.total() && *probe.total() > *done)
                    text += ", " + clock_text(static_cast<double>(*probe.total() - *done) / rate) + " left";
            }
        } else {
            text += "waiting for the server, " +
                    clock_text(std::chrono::duration<double>(now - attempt_start).count());
        }
        std::size_t width = terminal_width() - 1;
        if (text.size() > width)
            text.resize(width);
        put((drawn ? "\r\033[K" : "") + above + text);
        drawn = true;
    }
}

}  // namespace ftpd
