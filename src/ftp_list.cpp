// SPDX-License-Identifier: Apache-2.0
#include "ftp_list.h"

#include <cstdio>

#include "ftp_curl_options.h"
#include "ftp_directories.h"
#include "ftp_judgements.h"
#include "ftp_listing.h"
#include "ftp_logger.h"
#include "ftp_response.h"
#include "ftp_transfer.h"
#include "ftp_verdict.h"

namespace {

bool set_options(FTP_ResponseHandler *attempt) {
    curl_easy_setopt(attempt->curl, CURLOPT_DIRLISTONLY, 1L);
    attempt->body_bound = kListingBound;
    if (attempt->ftp->secure_ssl) ftp_watch_tls_end(attempt->curl, attempt->session);
    return true;
}

// The listing's perform; one ended by a 2xx after its data is complete.
CURLcode perform(FTP_ResponseHandler *attempt) {
    CURLcode code = ftp_attempt_perform(attempt, nullptr);
    if (!ftp_listing_ended_by_2xx(attempt->replies, code)) return code;
    attempt->response_code = attempt->replies.transfer_reply;
    return CURLE_OK;
}

// A server without NLST (aioftp) is listed with MLSD, on the same
// connection; its entries become names as NLST's would be.
CURLcode list_by_mlsd(FTP_ResponseHandler *attempt) {
    if (!ftp_attempt_prepare(attempt, nullptr)) return CURLE_FAILED_INIT;
    curl_easy_setopt(attempt->session->curl, CURLOPT_DIRLISTONLY, 0L);
    curl_easy_setopt(attempt->session->curl, CURLOPT_CUSTOMREQUEST, "MLSD");
    LenString &body = attempt->body;
    if (body.str != nullptr) body.str[0] = '\0';
    body.len = 0;
    CURLcode code = perform(attempt);
    ftp_mlsd_names(&body);
    return code;
}

// A listing that brought no name may be of a missing directory: servers
// answer NLST of one with an empty listing, "no files" or a refusal of their
// own. Entering the directory tells; the reply to the NLST still counts.
CURLcode run(FTP_ResponseHandler *attempt) {
    CURLcode code = perform(attempt);
    if (code != CURLE_OK && ftp_listing_nlst_missing(&attempt->replies)) code = list_by_mlsd(attempt);
    // The host reads the names up to the first zero byte.
    long before_nul = ftp_listing_cut_at_nul(&attempt->body);
    if (before_nul >= 0) {
        ks_logger_notice("%s - the listing of %s holds a zero byte: the %ld lines before its line are given, the "
                         "rest left out", kVerdictLogName, attempt->req->remote_file, before_nul);
    }
    ftp_bare_names(&attempt->body, attempt->replies.listed);
    bool listed_nothing = (code == CURLE_OK || code == CURLE_FTP_COULDNT_RETR_FILE) && attempt->body.len == 0;
    if (!listed_nothing) return code;
    curl_easy_getinfo(attempt->session->curl, CURLINFO_RESPONSE_CODE, &attempt->response_code);
    return ftp_directory_check(attempt, code);
}

CmdResponse judge(FTP_ResponseHandler *attempt, CURLcode rc) {
    if (attempt->body_bound_passed) {
        char msg[120];
        std::snprintf(msg, sizeof msg, "list: the listing passed its bound of %zu bytes (%zu MiB)", kListingBound,
                      kListingBound >> 20);
        ks_logger_error("%s - %s: %s", kVerdictLogName, attempt->req->remote_file, msg);
        return ftp_response_error_str(CURLE_FILESIZE_EXCEEDED, msg);
    }
    // Some servers refuse the listing of an empty directory (libcurl: 19).
    bool no_files = ftp_listing_reply_says_empty(&attempt->replies);
    if (rc != CURLE_OK && !no_files) return ftp_set_curl_error("curl_easy_perform", rc);
    CmdResponse failure {};
    if (!ftp_verdict_read_reply(attempt, &failure)) return failure;
    // A listing's data connection that ends without TLS's close_notify was
    // cut: the names that came may be a part of them (a plain connection
    // cannot tell).
    if (attempt->tls && ftp_is_completion_reply(attempt->response_code) && !attempt->tls_end_seen) {
        ks_logger_notice("%s - the listing of %s ended without TLS close_notify: cut short", kVerdictLogName,
                         attempt->req->remote_file);
        return ftp_response_error_str(CURLE_RECV_ERROR, "list: the data connection ended without TLS close_notify");
    }
    return ftp_list_judge_reply(attempt);
}

}  // namespace

const Operation kListOperation {
    false, set_options, nullptr, nullptr, run, judge, nullptr, nullptr, nullptr,
};

CmdResponse ftp_list_judge_reply(FTP_ResponseHandler *attempt) {
    if (!ftp_is_completion_reply(attempt->response_code) && !ftp_listing_reply_says_empty(&attempt->replies)) {
        return ftp_verdict_reply_code(attempt);
    }
    ftp_bare_names(&attempt->body, attempt->replies.listed);
    CmdResponse r = ftp_ok_response();
    // The names change hands instead of being copied.
    r.result_data = attempt->body.str;
    attempt->body = LenString {};
    return r;
}
