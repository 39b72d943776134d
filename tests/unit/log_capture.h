// SPDX-License-Identifier: Apache-2.0
// Helpers for reading what the plug-in logged. PrivateLog points the logger
// at a temporary file of the test's own; FixedLogWatch reads what was appended
// to the plug-in's fixed log file since it was created.
#ifndef FTPD_TESTS_LOG_CAPTURE_H
#define FTPD_TESTS_LOG_CAPTURE_H

#include <string>
#include <vector>

namespace testlog {

constexpr const char *kFixedLogDir = "/usr/local/kestrow/var/log/corvexa5/ftp";
constexpr const char *kFixedLogPath = "/usr/local/kestrow/var/log/corvexa5/ftp/ftp.log";

// Creates the fixed log directory if it is missing (the tests run as root).
void ensure_fixed_log_dir();

std::string read_file(const std::string &path);

// The lines of text from offset on, each without its timestamp prefix
// ("YYYY/MM/DD HH:MM:SS - "), so "Error: message".
std::vector<std::string> lines_after(const std::string &path, size_t offset);

// True when line starts with a timestamp of the logger's format.
bool has_timestamp(const std::string &line);

// Runs body in a child process and returns its exit status and what it wrote
// to standard error; with hide_log_dir the child first hides the fixed log
// directory under a tmpfs in a private mount namespace (exit 77: not allowed).
struct ChildRun {
    int status;
    std::string err;
};
ChildRun run_child(int (*body)(), bool hide_log_dir = false);

class PrivateLog {
  public:
    PrivateLog();
    ~PrivateLog();
    PrivateLog(const PrivateLog &) = delete;
    PrivateLog &operator=(const PrivateLog &) = delete;
    const std::string &path() const { return path_; }
    std::vector<std::string> lines() const { return lines_after(path_, 0); }
    std::string raw() const { return read_file(path_); }

  private:
    std::string dir_;
    std::string path_;
};

class FixedLogWatch {
  public:
    FixedLogWatch();
    std::vector<std::string> lines() const { return lines_after(kFixedLogPath, offset_); }

  private:
    size_t offset_;
};

}  // namespace testlog

#endif
