// SPDX-License-Identifier: Apache-2.0
// The retry loop: runs a request's attempts until one succeeds or the
// settings' trials are used up, logging each failed attempt and pausing for a
// random time from a table of growing windows between two attempts.
#ifndef FTPD_FTP_RETRY_H
#define FTPD_FTP_RETRY_H

#include <curl/curl.h>

#include "export.h"
#include "ftp_destination.h"
#include "ftp_request.h"
#include "ftp_session.h"
#include "ftp_settings.h"

// Pause lengths in milliseconds, from min to max - 1.
struct DelayInterval {
    int min;
    int max;
};

constexpr int kDelayIntervalCount = 11;

extern "C" {

// Entry i is the window of the pause after failed attempt i + 1.
FTPD_EXPORT extern const DelayInterval g_delay_intervals[kDelayIntervalCount];

// Writes "Try N / M TYPE LOCAL REMOTE CODE MESSAGE[, delay: D]" at Notice
// (log_type 1) or Error (log_type 2) level.
FTPD_EXPORT void ftp_log_attempt(int log_type, const FTPInfo *ftp,
                                 int current_try,  // 1-based
                                 const CmdRequest *req, int err_code, const char *err_msg,
                                 int delay);  // ms, or -1: none follows

}  // extern "C"

// The record of the last attempt run; RC_ERROR with an empty message when
// trials_count allows none, and "the session is in use" while another
// operation runs on the session.
CmdResponse ftp_send_req_retry(const FTPInfo *ftp, FtpRequest *req, FtpSession *session);

// The pause after failed attempt retry_num + 1, or -1 for none.
int ftp_retry_delay(int retry_num);

#endif
