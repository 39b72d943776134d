// SPDX-License-Identifier: Apache-2.0
#include "log_capture.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "ftp_logger.h"

namespace testlog {

// Captures what the logger writes so that a test can compare it line by line. PrivateLog opens the
// logger on a file in a fresh temporary directory and closes it before deleting both;
// FixedLogWatch notes the fixed log's size, and lines_after later reads on from that offset.
// run_child isolates a body in a forked process and collects its standard error through a pipe.
void ensure_fixed_log_dir() {
    std::string cmd = std::string("mkdir -p ") + kFixedLogDir;
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot create " + std::string(kFixedLogDir));
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool has_timestamp(const std::string &line) {
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} - )");
    return std::regex_search(line, stamp);
}

std::vector<std::string> lines_after(const std::string &path, size_t offset) {
    std::string text = read_file(path);
    std::vector<std::string> lines;
    // substr would throw for an offset past the end; an equal one just gives no lines.
    if (offset > text.size()) return lines;
    std::istringstream in(text.substr(offset));
    for (std::string line; std::getline(in, line);) {
        // The stamp takes 10 + 1 + 8 + 3 = 22 characters: date, blank, time and the " - " after
        // it.
        lines.push_back(has_timestamp(line) ? line.substr(22) : line);
    }
    return lines;
}

ChildRun run_child(int (*body)(), bool hide_log_dir) {
    int err[2];
    if (pipe(err) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], 2);
        // Mounts are made private before the tmpfs goes on, so that it does not spread to the
        // parent's namespace.
        if (hide_log_dir && (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                             mount("tmpfs", "/usr/local/kestrow/var/log/corvexa5", "tmpfs", 0, nullptr) != 0)) {
            _exit(77);
        }
        _exit(body());
    }
    // Reading ends only once no write end is open, so the parent drops its own. It reads before
    // waitpid because a child facing a full pipe would block.
    close(err[1]);
    ChildRun run {-1, ""};
    char buf[512];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) run.err.append(buf, static_cast<size_t>(n));
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

PrivateLog::PrivateLog() {
    char tmpl[] = "/tmp/ftpd-log-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    path_ = dir_ + "/test.log";
    if (!ks_logger_init(path_.c_str())) throw std::runtime_error("cannot open " + path_);
}

PrivateLog::~PrivateLog() {
    ks_logger_close();
    unlink(path_.c_str());
    rmdir(dir_.c_str());
}

FixedLogWatch::FixedLogWatch() {
    ensure_fixed_log_dir();
    struct stat st {};
    offset_ = stat(kFixedLogPath, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

}  // namespace testlog
