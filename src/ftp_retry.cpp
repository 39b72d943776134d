// SPDX-License-Identifier: Apache-2.0
#include "ftp_retry.h"

#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "ftp_attempt.h"
#include "ftp_stream_room.h"
#include "ftp_curl_options.h"
#include "ftp_logger.h"
#include "ftp_proxy.h"
#include "ftp_response.h"

const DelayInterval g_delay_intervals[kDelayIntervalCount] = {
    {1, 200},         {200, 600},       {600, 1000},      {1000, 10000},    {10000, 30000}, {30000, 60000},
    {30000, 60000},   {30000, 60000},   {30000, 60000},   {30000, 60000},   {30000, 60000},
};

namespace {

// How long a login that the process's own streams crowded out waits for one
// of them to give way, at most (they do within a second).
constexpr long kGiveWayMs = 30000;


// The pauses' own generator: seeded from the system in each process (a forked
// one too), so that hosts that lost the same server do not retry in step, and
// the host's own rand() sequence is left alone. One per thread: no lock.
std::mt19937_64 &pause_generator() {
    thread_local std::mt19937_64 generator;
    thread_local pid_t seeded_in = 0;
    if (seeded_in != getpid()) {
        seeded_in = getpid();
        uint64_t seed = 0;
        if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
            // Not expected on Linux; the clock and the thread still differ.
            seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   reinterpret_cast<uintptr_t>(&generator) ^ static_cast<uint64_t>(seeded_in);
        }
        generator.seed(seed);
    }
    return generator;
}

}  // namespace

int ftp_retry_delay(int retry_num) {
    if (retry_num < 0 || retry_num >= kDelayIntervalCount) return -1;
    const DelayInterval &window = g_delay_intervals[retry_num];
    if (window.min > window.max) return -1;
    if (window.min == window.max) return window.min;
    return std::uniform_int_distribution<int>(window.min, window.max - 1)(pause_generator());
}

namespace {

// The paths a request names, wherever its record keeps them.
struct AttemptPaths {
    const char *label;
    const char *local_file;
    const char *remote_file;
};

void log_attempt(int log_type, const FTPInfo *ftp, int current_try, const AttemptPaths &req, int err_code,
                 const char *err_msg, int delay) {
    const char *fn = "ftp_log_attempt";
    char msg[512];
    if (std::snprintf(msg, sizeof msg, "Try %d / %d %s %s %s %d %s", current_try, ftp->trials_count,
                      req.label, req.local_file, req.remote_file, err_code, err_msg) < 0) {
        ks_logger_error("%s - Could not build the log message", fn);
        return;
    }
    if (delay != -1) {
        char *delay_str = nullptr;
        if (asprintf(&delay_str, ", delay: %d", delay) < 0) {
            ks_logger_error("%s - could not create the delay string", fn);
            return;
        }
        size_t max_num_to_copy = sizeof msg - 1 - std::strlen(msg);
        std::strncat(msg, delay_str, max_num_to_copy);
        std::free(delay_str);
    }
    switch (log_type) {
        case 1: ks_logger_notice("%s", msg); break;
        case 2: ks_logger_error("%s", msg); break;
        default: ks_logger_error("%s - invalid log_type: %d", fn, log_type); break;
    }
}

void log_attempt(int log_type, const FTPInfo *ftp, int current_try, const FtpRequest *req, int err_code,
                 const char *err_msg, int delay) {
    log_attempt(log_type, ftp, current_try, AttemptPaths {ftp_request_label(req), req->local_file, req->remote_file}, err_code,
                err_msg, delay);
}

// The server's own words about a failed attempt, for the host's operator.
void log_server_reply(const FTPInfo *ftp, int current_try, const FtpRequest *req, const FtpSession *session) {
    if (session == nullptr || session->last_reply[0] == '\0') return;
    ks_logger_notice("Try %d / %d %s %s %s server reply: %s", current_try, ftp->trials_count,
                     ftp_request_label(req), req->local_file, req->remote_file, session->last_reply);
}

}  // namespace

void ftp_log_attempt(int log_type, const FTPInfo *ftp, int current_try, const CmdRequest *req, int err_code,
                     const char *err_msg, int delay) {
    // A host's fields need not be terminated: none is read past its end.
    char local[kDeclaredFieldSize + 1];
    char remote[kDeclaredFieldSize + 1];
    std::snprintf(local, sizeof local, "%.*s", static_cast<int>(kDeclaredFieldSize), req->local_file);
    std::snprintf(remote, sizeof remote, "%.*s", static_cast<int>(kDeclaredFieldSize), req->remote_file);
    log_attempt(log_type, ftp, current_try, AttemptPaths {ftp_declared_request_label(req), local, remote}, err_code, err_msg, delay);
}

CmdResponse ftp_send_req_retry(const FTPInfo *ftp, FtpRequest *req, FtpSession *session) {
    CmdResponse r {};
    r.code = RC_ERROR;
    // Refused before connecting: with this libcurl an upload would leave an
    // empty remote file behind, and a download would hang.
    if (ftp->secure_ssl && !ftp->passive_ftp && ftp_tls_active_mode_broken()) {
        char msg[200];
        std::snprintf(msg, sizeof msg,
                      "TLS (SS 1) in active mode (PF 0) does not work with libcurl %s: use passive mode (PF 1)",
                      curl_version_info(CURLVERSION_NOW)->version);
        ks_logger_error("%s - %s", __func__, msg);
        return ftp_response_error_str(RC_ERROR, msg);
    }
    char proxy_msg[200];
    if (ftp_proxy_refusal(ftp, proxy_msg, sizeof proxy_msg)) {
        ks_logger_error("%s - %s", __func__, proxy_msg);
        return ftp_response_error_str(RC_ERROR, proxy_msg);
    }
    // A host must not run two operations on one session at once; the second
    // is refused rather than allowed to corrupt the first.
    FtpSessionClaim claim(session);
    if (!claim.held()) {
        ks_logger_error("%s - the session is in use by another operation", __func__);
        return ftp_response_error_str(RC_ERROR, "the session is in use");
    }
    // A refusal the server gave in one attempt says more than a later
    // attempt's send that met the closed connection before its reply (55).
    CmdResponse refusal {};
    bool refused = false;
    for (int i = 0; i < ftp->trials_count; ++i) {
        r = ftp_send_req(ftp, req, session);
        if (r.code == RC_OK) break;
        if (r.code == static_cast<RCode>(CURLE_UPLOAD_FAILED) || r.code == static_cast<RCode>(CURLE_REMOTE_DISK_FULL)) {
            refusal = r;
            refused = true;
        }
        log_server_reply(ftp, i + 1, req, session);
        if (i == ftp->trials_count - 1) {
            log_attempt(2, ftp, ftp->trials_count, req, r.code, r.result_msg, -1);
            if (refused && r.code == static_cast<RCode>(CURLE_SEND_ERROR)) {
                r = refusal;
                ks_logger_notice("%s %s %s: the result is the refusal an earlier attempt read: %d %s",
                                 ftp_request_label(req), req->local_file, req->remote_file, r.code, r.result_msg);
            }
            break;
        }
        int delay = ftp_retry_delay(i);
        log_attempt(1, ftp, i + 1, req, r.code, r.result_msg, delay);
        if (delay < 0) break;
        ftp_note_for_retry(ftp, req, session);
        // A login the process's own streams crowded out waits for one to give way.
        if (session != nullptr) ftp_streams_wait_for_room(session->last_reply, kGiveWayMs);
        usleep(static_cast<useconds_t>(delay) * 1000);
    }
    return r;
}
