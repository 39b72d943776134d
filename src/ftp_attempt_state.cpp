// SPDX-License-Identifier: Apache-2.0
#include "ftp_attempt_state.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "ftp_logger.h"

// Measures open files, collects received bytes in an attempt's body and ends transfers that move
// too slowly. libcurl calls the two callbacks with the attempt as userp; each stops the transfer
// through its return value, and one that stops at a limit marks that in the attempt
// (body_bound_passed, floor.passed). Zero termination belongs after the last append, before body
// and headers are read as C strings.
size_t ftp_utility_file_size(FILE *f) {
    if (f == nullptr) return 0;
    size_t size = 0;
    std::fseek(f, 0, SEEK_END);
    long end = std::ftell(f);
    if (end == -1) {
        ks_logger_error("%s - ftell error: %d", __func__, errno);
    } else {
        size = static_cast<size_t>(end);
    }
    std::fseek(f, 0, SEEK_SET);
    std::clearerr(f);
    return size;
}

size_t ftp_body_writer(char *data, size_t size, size_t nmemb, void *userp) {
    auto *attempt = static_cast<FTP_ResponseHandler *>(userp);
    // A download's bytes never pile up in memory: its file's writer takes them.
    if (attempt->sink != SinkKind::Body) return 0;
    // The check comes before the append, so the body never exceeds the bound: with a bound of 1000
    // and 900 bytes held, a piece of 101 ends the transfer, one of 100 still fits.
    if (attempt->body_bound > 0 && attempt->body.len + size * nmemb > attempt->body_bound) {
        attempt->body_bound_passed = true;
        return 0;
    }
    if (!str_len_string_append(&attempt->body, data, size * nmemb)) {
        ks_logger_error("%s - cannot append received data to the internal buffer (out of memory?)", kWriterLogName);
        return 0;
    }
    return size * nmemb;
}

int ftp_floor_progress(void *userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    FloorWindow &w = static_cast<FTP_ResponseHandler *>(userp)->floor;
    if (w.window_ms <= 0) return 0;
    curl_off_t moved = dlnow + ulnow;
    long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    if (moved != w.last_bytes) {
        if (!w.started) {
            w.started = true;
            w.start_ms = now;
            // last_bytes still holds the count from before this movement, so the first bytes count
            // towards the window too.
            w.start_bytes = w.last_bytes;
        }
        w.last_bytes = moved;
        w.last_move_ms = now;
    }
    if (!w.started) return 0;
    // Nothing moving is no trickle: a reply awaited, or the stall rule's.
    if (now - w.last_move_ms >= w.quiet_ms) {
        w.start_ms = now;
        w.start_bytes = moved;
        return 0;
    }
    if (now - w.start_ms < w.window_ms) return 0;
    // With a window of 300000 ms, fewer than 1024 * 300 = 307200 bytes end the transfer; exactly
    // that many pass.
    if (moved - w.start_bytes < kFloorBytesPerSecond * (w.window_ms / 1000)) {
        w.passed = true;
        w.moved = moved - w.start_bytes;
        // A non-zero return makes libcurl abort the transfer.
        return 1;
    }
    // Windows follow one another without overlap, so a fast start cannot make up for a later
    // trickle.
    w.start_ms = now;
    w.start_bytes = moved;
    return 0;
}

bool ftp_result_zero_terminate(FTP_ResponseHandler *attempt) {
    if (!str_len_string_zero_terminate(&attempt->body)) {
        ks_logger_error("%s - cannot zero terminate the received body string", __func__);
        return false;
    }
    if (!str_len_string_zero_terminate(&attempt->headers)) {
        ks_logger_error("%s - cannot zero terminate the received headers string", __func__);
        return false;
    }
    return true;
}
