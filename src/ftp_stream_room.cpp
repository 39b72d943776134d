// SPDX-License-Identifier: Apache-2.0
#include "ftp_stream_room.h"

#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// As lftp's pget and other parallel downloaders.
constexpr int kDefaultStreams = 4;

// Both counts belong to the whole process and are atomic, as sessions on several threads may
// change them without a lock.
std::atomic<int> g_streams_open { 0 };
std::atomic<int> g_logins_waiting { 0 };

// vsftpd, Pure-FTPd, ProFTPD and hosted accounts word it so.
bool says_too_many(const char *reply) {
    return reply != nullptr && (strcasestr(reply, "too many") != nullptr || strcasestr(reply, "maximum") != nullptr);
}

}  // namespace

int ftp_streams_count() {
    const char *v = std::getenv("FTPD_STREAMS");
    if (v == nullptr || *v == '\0') return kDefaultStreams;
    char *end = nullptr;
    long n = std::strtol(v, &end, 10);
    // Text after the number gives 1, so "8x" asks for one stream, as do "0" and "-3"; "40" is cut
    // to 16.
    if (*end != '\0' || n < 2) return 1;
    return static_cast<int>(std::min<long>(n, kMaxStreams));
}

void ftp_stream_room_taken() {
    g_streams_open.fetch_add(1);
}

void ftp_stream_room_given() {
    g_streams_open.fetch_sub(1);
}

bool ftp_stream_room_wanted() {
    return g_logins_waiting.load() > 0;
}

bool ftp_streams_wait_for_room(const char *reply, long max_ms) {
    int open = g_streams_open.load();
    if (open == 0 || !says_too_many(reply)) return false;
    g_logins_waiting.fetch_add(1);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    // The count at entry is the mark: with 3 open, the wait ends once 2 are read. A stream opened
    // meanwhile can mask one that closed, so the deadline is needed too.
    while (g_streams_open.load() >= open && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    g_logins_waiting.fetch_sub(1);
    // Also true when the time ran out, so the caller has no promise of room.
    return true;
}
