// SPDX-License-Identifier: Apache-2.0
#include "ftp_verdict.h"

#include <cstdio>
#include <cstring>

#include "ftp_listing.h"
#include "ftp_logger.h"
#include "ftp_response.h"

namespace {

bool is_completion_reply(long code) { return code == 226 || code == 250 || code == 200; }

CmdResponse sizes_differ(const FtpRequest *req, const FtpReplies &r, curl_off_t written);

// The server's checksum of the file after the transfer against ours of the
// bytes sent or arrived: RC_OK when they agree or none was answered (the
// sizes then decide), else a failed attempt naming both.
CmdResponse digests_differ(const FtpRequest *req, FTP_ResponseHandler *result) {
    const FtpReplies &r = result->replies;
    char ours[kDigestHexSize];
    if (!result->digest.running() || r.digest_reply != 250 || r.digest[0] == '\0' || !result->digest.hex(ours)) {
        return ftp_ok_response();
    }
    if (ftp_digest_equal(ours, r.digest)) return ftp_ok_response();
    result->digest_mismatch = true;
    char msg[kPathFieldSize + 2 * kDigestHexSize + 100];
    bool upload = req->req_type == RT_UPLOAD;
    std::snprintf(msg, sizeof msg, "%s: the server's %s of %s is %s, %s %s", upload ? "upload" : "download",
                  ftp_digest_name(result->digest.alg()), req->remote_file, r.digest,
                  upload ? "the source's is" : "what arrived has", ours);
    ks_logger_error("%s - %s", "ftp_send_req", msg);
    return ftp_response_error_str(CURLE_PARTIAL_FILE, msg);
}

// A download succeeds only with the file itself: asked for by its name (when
// memory runs short libcurl may list the directory instead), and whole.
CmdResponse judge_download(const FtpRequest *req, FTP_ResponseHandler *result) {
    const FtpReplies &r = result->replies;
    if (!r.retrieved_by_name) {
        ks_logger_error("%s - the server was not asked for the file (no RETR of %s)", "ftp_send_req",
                        ftp_remote_file_name(req->remote_file));
        return ftp_response_error_str(RC_ERROR, "download: the file was not retrieved");
    }
    auto written = static_cast<curl_off_t>(result->writeback.written);
    FtpReplies sizes = r;
    // Some servers count only the rest in the 150 of a continued transfer.
    curl_off_t from = req->resume.rest_at;
    if (from > 0 && sizes.size_in_150 >= 0 && sizes.size_in_150 + from == written) sizes.size_in_150 = written;
    if (req->resume.kept > 0 && sizes.size_announced != req->resume.size) {
        ks_logger_error("%s - %s changed during the download (%lld bytes, were %lld)", "ftp_send_req",
                        req->remote_file, static_cast<long long>(sizes.size_announced), req->resume.size);
        return ftp_set_curl_error("curl_easy_perform", CURLE_PARTIAL_FILE);
    }
    if (!ftp_replies_sizes_match(&sizes, written)) return sizes_differ(req, sizes, written);
    CmdResponse digest = digests_differ(req, result);
    if (digest.code != RC_OK) return digest;
    return ftp_process_req_response(req, result);
}

// A download whose length is not what the server announced. When SIZE and
// the 150 disagree and the data matches one of them, the server's figures
// are at fault, not the transfer.
CmdResponse sizes_differ(const FtpRequest *req, const FtpReplies &r, curl_off_t written) {
    auto n = [](curl_off_t v) { return static_cast<long long>(v); };
    bool both = r.size_announced >= 0 && r.size_in_150 >= 0 && r.size_announced != r.size_in_150;
    if (both && (written == r.size_announced || written == r.size_in_150)) {
        char msg[200];
        std::snprintf(msg, sizeof msg,
                      "download: the server's figures disagree: SIZE %lld bytes, the 150 reply %lld bytes; %lld arrived",
                      n(r.size_announced), n(r.size_in_150), n(written));
        ks_logger_error("%s - %s: %s", "ftp_send_req", req->remote_file, msg);
        return ftp_response_error_str(CURLE_PARTIAL_FILE, msg);
    }
    ks_logger_error("%s - received %lld bytes of %s, the server announced %lld", "ftp_send_req", n(written),
                    req->remote_file, n(r.size_in_150 >= 0 ? r.size_in_150 : r.size_announced));
    return ftp_set_curl_error("curl_easy_perform", CURLE_PARTIAL_FILE);
}

// An upload is a success only when the name the host gave holds the bytes
// sent, by the server's SIZE after the 226. A server that does not answer
// SIZE keeps its 226 as its word.
CmdResponse judge_upload(const FtpRequest *req, FTP_ResponseHandler *result) {
    const FtpReplies &replies = result->replies;
    // The last reply is the SIZE's; the STOR's own one counts.
    if (replies.transfer_reply != 0) result->response_code = replies.transfer_reply;
    CmdResponse r = ftp_process_req_response(req, result);
    if (r.code != RC_OK) return r;
    CmdResponse digest = digests_differ(req, result);
    if (digest.code != RC_OK) return digest;
    auto sent = static_cast<long long>(ftp_utility_file_size(req->file));
    char msg[kPathFieldSize + kReplyLineSize + 100];
    // A checksum command refused for a missing file says what SIZE would.
    if (replies.digest_reply == 550 && replies.size_reply == 0) {
        std::snprintf(msg, sizeof msg, "upload: the server answered 226 but holds no file named %s (%s)",
                      req->remote_file, replies.last_reply);
        ks_logger_error("%s - %s", "ftp_send_req", msg);
        return ftp_response_error_str(CURLE_UPLOAD_FAILED, msg);
    }
    if (replies.size_reply == 213 && replies.size_announced != sent) {
        std::snprintf(msg, sizeof msg, "upload: the server holds %lld bytes under %s, %lld were sent",
                      static_cast<long long>(replies.size_announced), req->remote_file, sent);
        ks_logger_error("%s - %s", "ftp_send_req", msg);
        return ftp_response_error_str(CURLE_PARTIAL_FILE, msg);
    }
    if (ftp_replies_size_says_missing(&replies)) {
        std::snprintf(msg, sizeof msg, "upload: the server answered 226 but holds no file named %s (%s)",
                      req->remote_file, replies.size_reply_line);
        ks_logger_error("%s - %s", "ftp_send_req", msg);
        return ftp_response_error_str(CURLE_UPLOAD_FAILED, msg);
    }
    return r;
}

}  // namespace

CmdResponse ftp_judge_attempt(const FtpRequest *req, CURL *curl, CURLcode rc, FTP_ResponseHandler *result) {
    // Some servers refuse the listing of an empty directory (libcurl: 19).
    bool no_files = req->req_type == RT_LIST && ftp_listing_reply_says_empty(&result->replies);
    if (rc != CURLE_OK && !no_files) return ftp_set_curl_error("curl_easy_perform", rc);
    // A delete is judged by libcurl alone: it has seen DELE answered below 400.
    if (req->req_type == RT_DELETE) return ftp_ok_response();
    if (!ftp_result_zero_terminate(result)) return ftp_internal_error();
    if (result->response_code == 0) {
        CURLcode info_ret = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result->response_code);
        if (info_ret != CURLE_OK) return ftp_set_curl_error("curl_easy_getinfo", info_ret);
    }
    // A listing's data connection that ends without TLS's close_notify was
    // cut: the names that came may be a part of them (a plain connection
    // cannot tell).
    if (req->req_type == RT_LIST && result->tls && is_completion_reply(result->response_code) &&
        !result->tls_end_seen) {
        ks_logger_error("%s - the listing of %s ended without TLS close_notify: cut short", "ftp_send_req",
                        req->remote_file);
        return ftp_response_error_str(CURLE_RECV_ERROR, "list: the data connection ended without TLS close_notify");
    }
    if (req->req_type == RT_DOWNLOAD) return judge_download(req, result);
    if (req->req_type == RT_UPLOAD) return judge_upload(req, result);
    return ftp_process_req_response(req, result);
}

CmdResponse ftp_process_req_response(const FtpRequest *req, FTP_ResponseHandler *result) {
    CmdResponse r {};
    r.code = static_cast<RCode>(result->response_code);
    switch (req->req_type) {
        case RT_LIST:
            if (is_completion_reply(result->response_code) || ftp_listing_reply_says_empty(&result->replies)) {
                ftp_bare_names(&result->body, result->replies.listed);
                r = ftp_ok_response();
                // The names change hands instead of being copied.
                r.result_data = result->body.str;
                result->body = LenString {};
                break;
            }
            r = ftp_extract_error_msg_from_body(result->response_code);
            break;
        case RT_DOWNLOAD:
        case RT_UPLOAD:
        case RT_DELETE:
            r = is_completion_reply(result->response_code) ? ftp_ok_response()
                                                           : ftp_extract_error_msg_from_body(result->response_code);
            break;
    }
    if (r.code != RC_OK && r.result_msg[0] == '\0' &&
        std::snprintf(r.result_msg, sizeof r.result_msg, "%s", result->headers.str) < 0) {
        ks_logger_error("%s - failed to the result string", __func__);
    }
    return r;
}
