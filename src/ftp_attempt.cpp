// SPDX-License-Identifier: Apache-2.0
#include "ftp_attempt.h"

#include <cstdio>
#include <cstring>

#include "ftp_curl_options.h"
#include "ftp_directories.h"
#include "ftp_logger.h"
#include "ftp_response.h"
#include "ftp_resume.h"
#include "ftp_transfer.h"
#include "ftp_verdict.h"

namespace {

// What the attempt leaves for the next one to continue from.
void note_for_resume(FtpRequest *req, const FTP_ResponseHandler *result, long long read_end, bool succeeded) {
    if (req->req_type == RT_DOWNLOAD) {
        ftp_resume_note_download(req, &result->replies, result->writeback.written, succeeded, result->digest_mismatch);
    } else if (req->req_type == RT_UPLOAD) {
        auto source_size = static_cast<long long>(ftp_utility_file_size(req->file));
        ftp_resume_note_upload(req, &result->replies, read_end, source_size, succeeded);
        // All of the source read for sending: its digest proves a whole file
        // the server may hold after a lost end reply, without reading it again.
        bool whole = !succeeded && result->digest.running() &&
                     result->digest.length() == static_cast<unsigned long long>(source_size) && read_end == source_size;
        if (!whole || !result->digest.hex(req->resume.source_digest)) req->resume.source_digest[0] = '\0';
    }
}

// An upload that the server took at its word alone: once per session, since
// a server that does not answer SIZE answers it for no upload.
void note_unchecked_upload(const FtpRequest *req, const FtpReplies &r, FtpSession *session) {
    if (session->size_unanswered_noted || !ftp_replies_size_refused(&r) || ftp_replies_size_says_missing(&r)) return;
    session->size_unanswered_noted = true;
    ks_logger_notice("%s %s %s: the server does not answer SIZE (%s): the uploads of this session are taken at "
                     "its word, their size unchecked",
                     ftp_req_type_str(req->req_type), req->local_file, req->remote_file, r.size_reply_line);
}

}  // namespace

CmdResponse ftp_send_req(const FTPInfo *ftp, FtpRequest *req, FtpSession *session) {
    CmdResponse res {};
    res.code = RC_ERROR;
    FTP_ResponseHandler result {};
    AttemptResources resources {&result};

    if (session == nullptr || session->curl == nullptr) {
        ks_logger_error("%s - Cannot initialize curl!", __func__);
        return res;
    }
    session->last_reply[0] = '\0';
    req->pipe_stall_seconds = g_ftp_stall_seconds;
    result.f = req->file;
    result.req_type = req->req_type;
    result.req = req;
    bool transfer = req->req_type == RT_UPLOAD || req->req_type == RT_DOWNLOAD;
    if (transfer && !session->features_known) {
        CURLcode login = ftp_probe_features(ftp, session, req);
        if (login != CURLE_OK) {
            session->reconnect = true;
            return ftp_set_curl_error("curl_easy_perform", login);
        }
    }
    // An upload continues only after what this attempt's probe proved.
    if (req->req_type == RT_UPLOAD) req->resume.kept = 0;
    if (req->req_type == RT_UPLOAD && ftp_resume_upload_wanted(req)) {
        ftp_probe_stored_prefix(ftp, session, req, &result);
        if (req->resume.proven_whole) {
            ftp_resume_note_upload(req, &result.replies, 0, 0, true);
            return ftp_ok_response();
        }
    }
    if (!ftp_prepare_attempt(ftp, session, req, &resources.cmd_list, &result)) return res;

    CURLcode curl_ret = ftp_perform_request(ftp, session, req, &resources.cmd_list, &result);
    long long read_end = req->req_type == RT_UPLOAD ? static_cast<long long>(ftello(req->file)) : 0;
    std::memcpy(session->last_reply, result.replies.last_reply, sizeof session->last_reply);
    // The session's handle may have been renewed during the attempt.
    CmdResponse r = ftp_judge_attempt(req, session->curl, curl_ret, &result);
    // A failed attempt can leave the control connection out of step with
    // the server: nothing after it may use that connection.
    if (r.code != RC_OK) session->reconnect = true;
    if (r.code == RC_OK && req->req_type == RT_UPLOAD) note_unchecked_upload(req, result.replies, session);
    // A checksum command FEAT offered and then refused: sizes check the
    // session's next transfers instead.
    if (transfer && result.replies.digest_reply >= 400 && result.replies.digest_reply != 550 &&
        session->digest != DigestAlg::None) {
        session->digest = DigestAlg::None;
        ks_logger_notice("%s %s %s: the server refuses its checksum command (%s): sizes check this session's "
                         "transfers instead",
                         ftp_req_type_str(req->req_type), req->local_file, req->remote_file,
                         result.replies.last_reply);
    }
    note_for_resume(req, &result, read_end, r.code == RC_OK);
    return r;
}

void ftp_note_for_retry(const FTPInfo *ftp, FtpRequest *req, FtpSession *session) {
    if (session != nullptr && ftp_resume_download_needs_mtime(req, session->digest)) {
        ftp_probe_download_time(ftp, session, req);
    }
}
