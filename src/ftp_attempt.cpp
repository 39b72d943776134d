// SPDX-License-Identifier: Apache-2.0
#include "ftp_attempt.h"

#include <cstdio>
#include <cstring>

#include "ftp_curl_options.h"
#include "ftp_delete.h"
#include "ftp_download.h"
#include "ftp_list.h"
#include "ftp_logger.h"
#include "ftp_response.h"
#include "ftp_transfer.h"
#include "ftp_upload.h"
#include "ftp_verdict.h"

namespace {

// Returns a reference to one of the shared operation objects, never a copy, so callers may compare
// addresses. The switch has no default label, which lets -Wswitch report a kind added to the enum
// but not handled here; such a kind would run as a delete.
const Operation &operation_of(const FtpRequest *req) {
    switch (req->req_type) {
        case RT_UPLOAD: return kUploadOperation;
        case RT_DOWNLOAD: return kDownloadOperation;
        case RT_LIST: return kListOperation;
        case RT_DELETE: break;
    }
    return kDeleteOperation;
}

// A checksum command FEAT offered and then not understood or not
// implemented: sizes check the session's next transfers instead. Another
// refusal is for the file (a limit by size, a name the command cannot take).
void note_digest_refused(const FTP_ResponseHandler &attempt) {
    FtpSession *session = attempt.session;
    const FtpRequest *req = attempt.req;
    const FtpReplies &r = attempt.replies;
    bool unknown = r.digest_reply == 500 || r.digest_reply == 502;
    // Once the digest is None this returns early, so a repeated refusal does not log the notice
    // again. A 550, for example, leaves the digest as it was.
    if (!unknown || session->digest == DigestAlg::None) return;
    session->digest = DigestAlg::None;
    ks_logger_notice("%s %s %s: the server refuses its checksum command (%s): sizes check this session's "
                     "transfers instead",
                     ftp_request_label(req), req->local_file, req->remote_file, r.last_reply);
}

// A transfer ended below the floor: a time-out, as a stall is.
CmdResponse floor_failure(const FTP_ResponseHandler &attempt) {
    char msg[160];
    // The division drops the fraction: a window of 30500 ms is reported as 30 s.
    std::snprintf(msg, sizeof msg, "the transfer moved %lld bytes in %lld s, less than %ld bytes/s",
                  static_cast<long long>(attempt.floor.moved), attempt.floor.window_ms / 1000, kFloorBytesPerSecond);
    ks_logger_error("%s - %s %s: %s", "ftp_send_req", ftp_request_label(attempt.req), attempt.req->remote_file, msg);
    return ftp_response_error_str(CURLE_OPERATION_TIMEDOUT, msg);
}

}  // namespace

CmdResponse ftp_send_req(const FTPInfo *ftp, FtpRequest *req, FtpSession *session) {
    CmdResponse res {};
    res.code = RC_ERROR;
    FTP_ResponseHandler attempt {};
    // Declared after attempt, so it is destroyed first and its pointer is still valid on every
    // return path below.
    AttemptResources resources {&attempt};

    if (session == nullptr || session->curl == nullptr) {
        ks_logger_error("%s - Cannot initialize curl!", __func__);
        return res;
    }
    // Cleared first, so that an attempt which returns before the transfer runs does not leave the
    // previous attempt's reply in the session.
    session->last_reply[0] = '\0';
    req->pipe_stall_seconds = g_ftp_stall_seconds;
    const Operation &op = operation_of(req);
    attempt.ftp = ftp;
    attempt.op = &op;
    attempt.session = session;
    attempt.req = req;
    if (op.transfers && !session->features_known) {
        CURLcode login = ftp_probe_features(ftp, session, req);
        if (login != CURLE_OK) {
            session->reconnect = true;
            return ftp_set_curl_error("curl_easy_perform", login);
        }
    }
    CmdResponse decided {};
    // When begin returns true the attempt ends with its response: nothing is transferred, the
    // later hooks are skipped and reconnect stays as it is.
    if (op.begin != nullptr && op.begin(&attempt, &decided)) return decided;
    if (!ftp_attempt_prepare(&attempt, nullptr)) return res;

    CURLcode curl_ret = op.run(&attempt);
    std::memcpy(session->last_reply, attempt.replies.last_reply, sizeof session->last_reply);
    // A passed floor outranks curl_ret: judge is not called, and the attempt fails with the
    // time-out code whatever libcurl returned.
    CmdResponse r = attempt.floor.passed ? floor_failure(attempt) : op.judge(&attempt, curl_ret);
    bool succeeded = r.code == RC_OK;
    // A failed attempt can leave the control connection out of step with
    // the server: nothing after it may use that connection.
    if (!succeeded) session->reconnect = true;
    // Runs before note_digest_refused, so this hook still sees the digest the session had before a
    // refusal resets it to None.
    if (op.judged != nullptr) op.judged(&attempt, succeeded);
    if (op.transfers) note_digest_refused(attempt);
    if (op.note != nullptr) op.note(&attempt, succeeded);
    return r;
}

void ftp_note_for_retry(const FTPInfo *ftp, FtpRequest *req, FtpSession *session) {
    const Operation &op = operation_of(req);
    if (session != nullptr && op.before_retry != nullptr) op.before_retry(ftp, req, session);
}

CmdResponse ftp_process_req_response(const FtpRequest *req, FTP_ResponseHandler *attempt) {
    // Comparing addresses identifies the listing because operation_of returns the shared object
    // itself.
    return &operation_of(req) == &kListOperation ? ftp_list_judge_reply(attempt) : ftp_verdict_reply_code(attempt);
}
