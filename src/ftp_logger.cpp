// SPDX-License-Identifier: Apache-2.0
#include "ftp_logger.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

FILE *log_file = nullptr;
// Settings handles that hold the stream open.
int holders = 0;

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

// Copies text into out with every control character written as \xHH, so that
// no message can end its line early or start a line of its own; an escape
// that does not fit is left out whole.
void escape_controls(const char *text, char *out, size_t size) {
    static const char hex[] = "0123456789abcdef";
    size_t len = 0;
    for (; *text != '\0'; ++text) {
        auto c = static_cast<unsigned char>(*text);
        bool control = c < 0x20 || c == 0x7f;
        if (len + (control ? 4 : 1) >= size) break;
        if (control) {
            out[len++] = '\\';
            out[len++] = 'x';
            out[len++] = hex[c >> 4];
            out[len++] = hex[c & 0xF];
        } else {
            out[len++] = static_cast<char>(c);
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

void replace_stream(FILE *opened) {
    if (log_file != nullptr) std::fclose(log_file);
    log_file = opened;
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

    char text[kMessageSize];
    if (std::vsnprintf(text, sizeof text, msg, l) < 0) std::snprintf(text, sizeof text, "ks_log - vsnprintf failed");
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
