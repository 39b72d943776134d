#include "ftp_retry.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ftp_logger.h"
#include "ftp_response.h"
#include "ftp_transfer.h"

const DelayInterval g_delay_intervals[kDelayIntervalCount] = {
    {1, 200},         {200, 600},       {600, 1000},      {1000, 10000},    {10000, 30000}, {30000, 60000},
    {30000, 60000},   {30000, 60000},   {30000, 60000},   {30000, 60000},   {30000, 60000},
};

int ftp_retry_delay(int retry_num) {
    if (retry_num < 0 || retry_num >= kDelayIntervalCount) return -1;
    const DelayInterval &window = g_delay_intervals[retry_num];
    if (window.min > window.max) return -1;
    int diff = window.max - window.min;
    return diff == 0 ? window.min : window.min + std::rand() % diff;
}

void ftp_log_attempt(int log_type, const FTPInfo *ftp, int current_try, const CmdRequest *req, int err_code,
                     const char *err_msg, int delay) {
    char msg[512];
    if (std::snprintf(msg, sizeof msg, "Try %d / %d %s %s %s %d %s", current_try, ftp->trials_count,
                      ftp_req_type_str(req->req_type), req->local_file, req->remote_file, err_code, err_msg) < 0) {
        ks_logger_error("%s - Could not build the log message", __func__);
        return;
    }
    if (delay != -1) {
        char *delay_str = nullptr;
        if (asprintf(&delay_str, ", delay: %d", delay) < 0) {
            ks_logger_error("%s - could not create the delay string", __func__);
            return;
        }
        size_t max_num_to_copy = sizeof msg - 1 - std::strlen(msg);
        std::strncat(msg, delay_str, max_num_to_copy);
        std::free(delay_str);
    }
    switch (log_type) {
        case 1: ks_logger_notice("%s", msg); break;
        case 2: ks_logger_error("%s", msg); break;
        default: ks_logger_error("%s - invalid log_type: %d", __func__, log_type); break;
    }
}

namespace {

// The server's own words about a failed attempt, for the host's operator.
void log_server_reply(const FTPInfo *ftp, int current_try, const CmdRequest *req, const FtpSession *session) {
    if (session == nullptr || session->last_reply[0] == '\0') return;
    ks_logger_notice("Try %d / %d %s %s %s server reply: %s", current_try, ftp->trials_count,
                     ftp_req_type_str(req->req_type), req->local_file, req->remote_file, session->last_reply);
}

}  // namespace

CmdResponse ftp_send_req_retry(const FTPInfo *ftp, CmdRequest *req, FtpSession *session) {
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
    for (int i = 0; i < ftp->trials_count; ++i) {
        r = ftp_send_req(ftp, req, session);
        if (r.code == RC_OK) break;
        log_server_reply(ftp, i + 1, req, session);
        if (i == ftp->trials_count - 1) {
            ftp_log_attempt(2, ftp, ftp->trials_count, req, r.code, r.result_msg, -1);
            break;
        }
        int delay = ftp_retry_delay(i);
        ftp_log_attempt(1, ftp, i + 1, req, r.code, r.result_msg, delay);
        if (delay < 0) break;
        usleep(static_cast<useconds_t>(delay) * 1000);
    }
    return r;
}
