// SPDX-License-Identifier: Apache-2.0
#include "ftp_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ftp_mask.h"

namespace {

FILE *log_file = nullptr;
// Settings handles that hold the stream open.
int holders = 0;
// The process's own copy of its lines (FTPD_LOG_FD), or -1.
int channel_fd = -1;

const char *const levels_str[] = {"Debug", "Notice", "Error"};

constexpr size_t kTimestampSize = 40;
constexpr size_t kLineSize = 512;
constexpr size_t kMessageSize = kLineSize - 28;  // room kept for the prefix

LogLevel level_of(int type) {
    switch (type) {
        case 1: return LL_NOTICE;
        case 4: return LL_DEBUG;
        default: return LL_ERROR;
    }
}

// The length of the valid UTF-8 sequence at s (no overlong form, no
// surrogate, at most U+10FFFF) and its code point; 0 when there is none.
size_t utf8_sequence(const unsigned char *s, unsigned *code_point) {
    unsigned c = s[0];
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || c > 0xF4) return 0;
    unsigned cp = c & (0x3F >> (n - 1));
    for (size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    static const unsigned kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    *code_point = cp;
    return n;
}

// C1 controls, and the bidirectional embeddings, overrides and isolates
// that reorder what a terminal shows after them.
bool is_escaped_code_point(unsigned cp) {
    return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// How many bytes at s are written as \xHH each: a C0 control or DEL, a C1
// byte that is no part of a UTF-8 sequence, or a whole sequence of an
// escaped code point; 0: the next byte (or sequence) stands as it is, and
// *plain says how long it is.
size_t escaped_length(const unsigned char *s, size_t *plain) {
    unsigned c = s[0];
    *plain = 1;
    if (c < 0x20 || c == 0x7F) return 1;
    if (c < 0x80) return 0;
    unsigned cp = 0;
    size_t n = utf8_sequence(s, &cp);
    if (n == 0) return c <= 0x9F ? 1 : 0;
    *plain = n;
    return is_escaped_code_point(cp) ? n : 0;
}

// Copies text into out with every control character written as \xHH (C0,
// DEL, C1 as raw bytes or UTF-8, the bidirectional controls), so that no
// message can end its line early, start a line of its own or drive the
// terminal that shows it; an escape or a character that does not fit is
// left out whole.
void escape_controls(const char *text, char *out, size_t size) {
    static const char hex[] = "0123456789abcdef";
    size_t len = 0;
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    while (*s != '\0') {
        size_t plain = 1;
        size_t escaped = escaped_length(s, &plain);
        size_t n = escaped > 0 ? escaped : plain;
        if (len + (escaped > 0 ? 4 * n : n) >= size) break;
        for (size_t i = 0; i < n; ++i, ++s) {
            if (escaped > 0) {
                out[len++] = '\\';
                out[len++] = 'x';
                out[len++] = hex[*s >> 4];
                out[len++] = hex[*s & 0xF];
            } else {
                out[len++] = static_cast<char>(*s);
            }
        }
    }
    out[len] = '\0';
}

// Opens log_file_path for appending, or says why not on standard error.
FILE *open_stream(const char *log_file_path, const char *caller) {
    FILE *opened = std::fopen(log_file_path, "a");
    if (opened == nullptr) {
        int open_errno = errno;
        std::fprintf(stderr, "%s - cannot open the file (%s): %s\n", caller, log_file_path, std::strerror(open_errno));
    }
    return opened;
}

// FTPD_LOG_FD's descriptor when it is a regular file open for writing: a
// pipe or a socket could block the plug-in's thread.
int channel_from_environment() {
    const char *v = std::getenv("FTPD_LOG_FD");
    if (v == nullptr || *v == '\0') return -1;
    char *end = nullptr;
    long fd = std::strtol(v, &end, 10);
    if (*end != '\0' || fd < 0 || fd > INT_MAX) return -1;
    struct stat st {};
    int flags = fcntl(static_cast<int>(fd), F_GETFL);
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
        return -1;
    }
    return static_cast<int>(fd);
}

void channel_write(const char *line, size_t len) {
    while (channel_fd >= 0 && len > 0) {
        ssize_t n = write(channel_fd, line, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        line += n;
        len -= static_cast<size_t>(n);
    }
}

void replace_stream(FILE *opened) {
    if (log_file != nullptr) std::fclose(log_file);
    log_file = opened;
    channel_fd = opened != nullptr ? channel_from_environment() : -1;
    if (channel_fd >= 0) ftp_logger_channel_line("Channel: the log lines of process %ld", static_cast<long>(getpid()));
}

}  // namespace

bool ks_logger_init(const char *log_file_path) {
    // A second init while a handle lives would otherwise leak the old stream.
    FILE *opened = open_stream(log_file_path, __func__);
    replace_stream(opened);
    return opened != nullptr;
}

void ks_logger_close(void) {
    if (log_file == nullptr) return;
    std::fclose(log_file);
    log_file = nullptr;
    channel_fd = -1;
}

bool ftp_logger_hold(const char *log_file_path) {
    FILE *opened = open_stream(log_file_path, "ks_logger_init");
    if (opened == nullptr) {
        // The handles that hold the stream keep it.
        if (holders == 0) replace_stream(nullptr);
        return false;
    }
    replace_stream(opened);
    ++holders;
    return true;
}

void ftp_logger_release(void) {
    if (holders > 0) --holders;
    if (holders == 0) ks_logger_close();
}

void ks_log(const char *msg, int type, va_list l) {
    FILE *stream = log_file;
    if (stream == nullptr) return;

    char timestamp[kTimestampSize] = "";
    std::time_t now = std::time(nullptr);
    std::tm local {};
    if (localtime_r(&now, &local) != nullptr) std::strftime(timestamp, sizeof timestamp, "%Y/%m/%d %H:%M:%S -", &local);

    // Room for a password that starts before the cut to be masked whole.
    char text[kMessageSize + 3 * 128 + 160];
    if (std::vsnprintf(text, sizeof text, msg, l) < 0) std::snprintf(text, sizeof text, "ks_log - vsnprintf failed");
    ftp_mask_password_in_output(text, sizeof text);
    char message[kMessageSize];
    escape_controls(text, message, sizeof message);

    char line[kLineSize];
    int n = std::snprintf(line, sizeof line, "%s %s: %s\n", timestamp, levels_str[level_of(type)], message);
    size_t len;
    if (n < 0) {
        len = static_cast<size_t>(std::snprintf(line, sizeof line, "ks_log - snprintf failed\n"));
    } else if (static_cast<size_t>(n) >= sizeof line) {
        // Keep the line end so that the next line starts on a line of its own.
        len = sizeof line - 1;
        line[len - 1] = '\n';
    } else {
        len = static_cast<size_t>(n);
    }

    flockfile(stream);
    fwrite_unlocked(line, 1, len, stream);
    fflush_unlocked(stream);
    channel_write(line, len);
    funlockfile(stream);
}

void ftp_logger_channel_line(const char *msg, ...) {
    FILE *stream = log_file;
    if (stream == nullptr || channel_fd < 0) return;
    char timestamp[kTimestampSize] = "";
    std::time_t now = std::time(nullptr);
    std::tm local {};
    if (localtime_r(&now, &local) != nullptr) std::strftime(timestamp, sizeof timestamp, "%Y/%m/%d %H:%M:%S -", &local);
    char text[kMessageSize + 3 * 128 + 160];
    va_list l;
    va_start(l, msg);
    int n = std::vsnprintf(text, sizeof text, msg, l);
    va_end(l);
    if (n < 0) return;
    ftp_mask_password_in_output(text, sizeof text);
    char message[kMessageSize];
    escape_controls(text, message, sizeof message);
    char line[kLineSize];
    n = std::snprintf(line, sizeof line, "%s %s\n", timestamp, message);
    if (n < 0) return;
    size_t len = std::min(static_cast<size_t>(n), sizeof line - 1);
    line[len - 1] = '\n';
    flockfile(stream);
    channel_write(line, len);
    funlockfile(stream);
}

void ks_logger_error(const char *msg, ...) {
    va_list l;
    va_start(l, msg);
    ks_log(msg, 2, l);
    va_end(l);
}

void ks_logger_debug(const char *msg, ...) {
    va_list l;
    va_start(l, msg);
    ks_log(msg, 4, l);
    va_end(l);
}

void ks_logger_notice(const char *msg, ...) {
    va_list l;
    va_start(l, msg);
    ks_log(msg, 1, l);
    va_end(l);
}
