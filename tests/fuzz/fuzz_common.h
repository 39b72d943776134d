// SPDX-License-Identifier: Apache-2.0
// Shared by the fuzz targets: an independent reading of the getAuth string to
// judge the library's against, and small helpers. A broken invariant aborts
// with a message, which libFuzzer reports as a crash with the input saved.
#ifndef FTPD_TESTS_FUZZ_COMMON_H
#define FTPD_TESTS_FUZZ_COMMON_H

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ftp_settings.h"

namespace fuzz {

[[noreturn]] inline void broken(const char *what, const std::string &detail = "") {
    std::fprintf(stderr, "\nINVARIANT BROKEN: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::fflush(stderr);
    std::abort();
}

inline void require(bool ok, const char *what, const std::string &detail = "") {
    if (!ok) broken(what, detail);
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline off_t file_size(const char *path) {
    struct stat st {};
    return stat(path, &st) == 0 ? st.st_size : 0;
}

// The fuzz input as the C string a host would pass: up to the first zero byte.
inline std::string c_string(const uint8_t *data, size_t size) {
    const void *nul = std::memchr(data, 0, size);
    size_t n = nul == nullptr ? size : static_cast<size_t>(static_cast<const uint8_t *>(nul) - data);
    return std::string(reinterpret_cast<const char *>(data), n);
}

inline std::string tlv(const char *tag, const std::string &value) {
    char head[8];
    std::snprintf(head, sizeof head, "%s%05zu", tag, value.size());
    return head + value;
}

inline int atoi_like(const std::string &s) { return static_cast<int>(std::strtol(s.c_str(), nullptr, 10)); }

// One entry as the format defines it.
struct Entry {
    enum Status { Whole, TooShort, BadLength, Overrun } status;
    size_t start;
    std::string tag, length, value;
};

inline Entry read_entry(const std::string &s, size_t pos) {
    Entry e {Entry::Whole, pos, "", "", ""};
    if (s.size() - pos < 7) {
        e.status = Entry::TooShort;
        return e;
    }
    e.tag = s.substr(pos, 2);
    e.length = s.substr(pos + 2, 5);
    long n = std::strtol(e.length.c_str(), nullptr, 10);
    if (n < 1 || n > 4096) {
        e.status = Entry::BadLength;
    } else if (s.size() - pos - 7 < static_cast<size_t>(n)) {
        e.status = Entry::Overrun;
    } else {
        e.value = s.substr(pos + 7, static_cast<size_t>(n));
    }
    return e;
}

// What ftp_init_extract_params must make of a string.
struct Expected {
    bool ok = false;
    std::string username, password, host, backup_directory;
    int port = 0, timeout = 0, trials = 0;
    bool secure = false, passive = false;
};

inline std::string strip_slashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

inline Expected expected_settings(const std::string &s) {
    Expected x;
    if (s.size() > 512) return x;
    static const char *const tags[] = {"UN", "PW", "SE", "BD", "PO", "CT", "SS", "PF", "NA"};
    bool seen[9] = {};
    int na = 0;
    for (size_t pos = 0; pos < s.size();) {
        Entry e = read_entry(s, pos);
        if (e.status != Entry::Whole) return x;
        pos += 7 + e.value.size();
        int t = -1;
        for (int i = 0; i < 9; ++i) {
            if (e.tag == tags[i]) t = i;
        }
        if (t < 0) return x;
        seen[t] = true;
        const std::string &v = e.value;
        switch (t) {
            // A value that does not fit its field is refused, never cut.
            case 0: if (v.size() > 31) return x; x.username = v; break;
            case 1: if (v.size() > 127) return x; x.password = v; break;
            case 2: if (v.size() > 31) return x; x.host = v; break;
            case 3: x.backup_directory = strip_slashes(v); break;
            case 4: x.port = atoi_like(v); break;
            case 5: x.timeout = atoi_like(v); break;
            case 6:
            case 7:
                if (v != "0" && v != "1") return x;
                (t == 6 ? x.secure : x.passive) = v == "1";
                break;
            case 8: na = atoi_like(v); break;
        }
    }
    for (bool b : seen) {
        if (!b) return x;
    }
    if (x.port < 1 || x.port > 65535 || x.timeout < 1 || x.timeout > 3600) return x;
    if (na == INT_MAX || na + 1 < 1 || na + 1 > 11) return x;
    x.trials = na + 1;
    x.ok = true;
    return x;
}

inline bool terminated(const char *field, size_t size) { return std::memchr(field, '\0', size) != nullptr; }

// Checks a record that the library filled against the reading above.
inline void check_settings(const FTPInfo &f, const Expected &x) {
    require(terminated(f.host, sizeof f.host) && terminated(f.username, sizeof f.username) &&
                terminated(f.password, sizeof f.password) &&
                terminated(f.backup_directory, sizeof f.backup_directory),
            "text field not terminated");
    require(f.port >= 1 && f.port <= 65535, "port out of range", std::to_string(f.port));
    require(f.connection_timeout >= 1 && f.connection_timeout <= 3600, "timeout out of range");
    require(f.trials_count >= 1 && f.trials_count <= 11, "trials out of range", std::to_string(f.trials_count));
    require(x.username == f.username, "username", f.username);
    require(x.password == f.password, "password");
    require(x.host == f.host, "host", f.host);
    require(x.backup_directory == f.backup_directory, "backup directory", f.backup_directory);
    require(x.port == f.port && x.timeout == f.connection_timeout && x.trials == f.trials_count, "numbers");
    require(x.secure == f.secure_ssl && x.passive == f.passive_ftp, "switches");
    require(f.connection_retry_count == 0, "connection_retry_count set");
}

// Texts that must not show in the log: the value of every password entry
// read, the rest of any other value from an embedded "PW" on (a wrong length
// can make a value swallow the password entry after it), and every "PW"
// entry in the part that could not be read. Only texts long enough to be told
// apart, found once in the string and without '*' (the mask character) are
// judged.
inline std::vector<std::string> secrets(const std::string &s) {
    std::vector<std::string> found;
    size_t pos = 0;
    while (pos < s.size()) {
        Entry e = read_entry(s, pos);
        if (e.status != Entry::Whole) break;
        if (e.tag == "PW") {
            found.push_back(e.value);
        } else {
            for (size_t k = e.value.find("PW"); k != std::string::npos; k = e.value.find("PW", k + 1)) {
                found.push_back(e.value.substr(k));
            }
        }
        pos += 7 + e.value.size();
    }
    for (size_t i = s.find("PW", pos); i != std::string::npos; i = s.find("PW", i + 1)) {
        Entry e = read_entry(s, i);
        found.push_back(e.status == Entry::Whole ? s.substr(i, 7 + e.value.size()) : s.substr(i));
    }
    std::vector<std::string> out;
    for (const auto &t : found) {
        if (t.size() < 4 || t.find('*') != std::string::npos) continue;
        size_t first = s.find(t);
        if (s.find(t, first + 1) != std::string::npos) continue;
        out.push_back(t);
    }
    return out;
}

// The log's text with the logger's escapes of control characters ("\x09")
// turned back into the characters, so that an escape's backslash and digits
// are not read as characters of the string.
inline std::string unescaped(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        bool hex = i + 4 <= text.size() && text.compare(i, 2, "\\x") == 0 &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 3]));
        if (hex) {
            auto c = static_cast<unsigned char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            // The log escapes C0, DEL and the bytes of C1 and bidirectional
            // controls; it writes no other escape of a byte of 0x80 or above.
            if (c < 0x20 || c >= 0x7f) {
                out += static_cast<char>(c);
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The part of the log text that shows the getAuth string, if any, unescaped.
inline std::string logged_string(const std::string &log) {
    static const char key[] = "full getAuth string: ";
    size_t at = log.find(key);
    return at == std::string::npos ? std::string() : unescaped(log.substr(at + sizeof key - 1));
}

// Whole lines of at most 511 bytes with their line end, as the logger cuts
// them. Only for printable input: a line break in the input would end a line.
inline void check_log_lines(const std::string &log) {
    if (log.empty()) return;
    require(log.back() == '\n', "log does not end with a line end");
    for (size_t start = 0; start < log.size();) {
        size_t end = log.find('\n', start);
        require(end - start + 1 <= 511, "log line longer than 511 bytes");
        start = end + 1;
    }
}

inline void check_no_secret_logged(const std::string &params, const std::string &log) {
    std::string shown = logged_string(log);
    if (shown.empty()) return;
    for (const auto &secret : secrets(params)) {
        require(shown.find(secret) == std::string::npos, "password value in the log", secret);
    }
}

}  // namespace fuzz

#endif
