#include "ftp_attempt.h"

#include <cstdio>
#include <cstring>

#include "ftp_curl_options.h"
#include "ftp_directories.h"
#include "ftp_logger.h"
#include "ftp_resume.h"
#include "ftp_transfer.h"
#include "ftp_verdict.h"

namespace {

// What the attempt leaves for the next one to continue from.
void note_for_resume(FtpRequest *req, const FTP_ResponseHandler *result, long long read_end, bool succeeded) {
    if (req->req_type == RT_DOWNLOAD) {
        ftp_resume_note_download(req, &result->replies, result->writeback.written, succeeded);
    } else if (req->req_type == RT_UPLOAD) {
        ftp_resume_note_upload(req, &result->replies, read_end, succeeded);
    }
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
    if (req->req_type == RT_UPLOAD && ftp_resume_upload_wanted(req)) ftp_probe_stored_prefix(ftp, session, req);
    if (!ftp_prepare_attempt(ftp, session, req, &resources.cmd_list, &result)) return res;

    CURLcode curl_ret = ftp_perform_request(ftp, session, req, &resources.cmd_list, &result);
    long long read_end = req->req_type == RT_UPLOAD ? static_cast<long long>(ftello(req->file)) : 0;
    std::memcpy(session->last_reply, result.replies.last_reply, sizeof session->last_reply);
    // The session's handle may have been renewed during the attempt.
    CmdResponse r = ftp_judge_attempt(req, session->curl, curl_ret, &result);
    // A failed attempt can leave the control connection out of step with
    // the server: nothing after it may use that connection.
    if (r.code != RC_OK) session->reconnect = true;
    note_for_resume(req, &result, read_end, r.code == RC_OK);
    return r;
}
