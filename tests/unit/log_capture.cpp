#include "log_capture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "ftp_logger.h"

namespace testlog {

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
    if (offset > text.size()) return lines;
    std::istringstream in(text.substr(offset));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(has_timestamp(line) ? line.substr(22) : line);
    }
    return lines;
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
