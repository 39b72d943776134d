#include "ftp_transfer.h"

#include <cstring>

#include "ftp_curl_options.h"
#include "ftp_resume.h"

namespace {

struct SlistHolder {
    curl_slist *list;
    ~SlistHolder() { curl_slist_free_all(list); }
};

// libcurl starts a data connection's TLS handshake before it has read the
// reply to STOR or RETR. A server that handshakes only for an accepted
// command closes the connection instead; libcurl then falls back to PASV and
// reads the refusal as the PASV reply (13), or, when the command came after
// a quote command (a download's SIZE), reports the broken handshake (35).
// That refusal is named here as libcurl names it on a plain connection.
bool refusal_may_hide(CURLcode rc) { return rc == CURLE_FTP_WEIRD_PASV_REPLY || rc == CURLE_SSL_CONNECT_ERROR; }

CURLcode refusal_read_as_passive_reply(FTP_ResponseHandler *result, CURLcode rc) {
    const FtpReplies &r = result->replies;
    if (!refusal_may_hide(rc) || r.transfer_reply < 400) return rc;
    if (std::strcmp(r.transfer_verb, "STOR") == 0 || std::strcmp(r.transfer_verb, "APPE") == 0) {
        return CURLE_UPLOAD_FAILED;
    }
    if (std::strcmp(r.transfer_verb, "RETR") == 0) {
        return r.transfer_reply == 550 ? CURLE_REMOTE_FILE_NOT_FOUND : CURLE_FTP_COULDNT_RETR_FILE;
    }
    // A listing's 450 is judged by its text, as on a plain connection.
    if (r.transfer_reply == 450) {
        result->response_code = 450;
        return CURLE_OK;
    }
    return CURLE_FTP_COULDNT_RETR_FILE;
}

// One perform on the session, which then knows the connection's transfer type.
CURLcode perform_once(FtpSession *session, FTP_ResponseHandler *result) {
    CURLcode rc = ftp_session_perform(session, &result->replies, result->tls);
    if (result->replies.binary_mode >= 0) session->binary = result->replies.binary_mode == 1;
    return rc;
}

// Once more after a download's first perform, from its quote commands on
// (quote, null: none), watched afresh.
CURLcode perform_download_again(FtpSession *session, FtpRequest *req, FTP_ResponseHandler *result,
                                curl_slist *quote) {
    ftp_continue_download(session->curl, req, result);
    ftp_replies_watch(session->curl, &result->replies, ftp_remote_file_name(req->remote_file));
    curl_easy_setopt(session->curl, CURLOPT_QUOTE, quote);
    return perform_once(session, result);
}

// Runs the transfer. A download whose SIZE was refused is a missing file
// when the refusal says so, as RETR would say (some servers also break the
// data connection's TLS handshake for a refused RETR); one refused on a
// connection that had to log in again, without the TYPE that its SIZE
// needs, is asked once more with it; otherwise it is asked for again
// without SIZE.
CURLcode perform(FtpSession *session, FtpRequest *req, FTP_ResponseHandler *result) {
    CURLcode rc = perform_once(session, result);
    if (result->ask_from_zero && rc == CURLE_WRITE_ERROR) {
        result->ask_from_zero = false;
        rc = perform_download_again(session, req, result, ftp_download_quote(result));
    }
    const FtpReplies &r = result->replies;
    if (req->req_type != RT_DOWNLOAD || rc != CURLE_QUOTE_ERROR || !ftp_replies_size_refused(&r) ||
        r.transfer_verb[0] != '\0') {
        return rc;
    }
    if (result->binary && r.binary_mode == 0) {
        result->binary = false;
        rc = perform_download_again(session, req, result, ftp_download_quote(result));
        if (rc != CURLE_QUOTE_ERROR || !ftp_replies_size_refused(&r) || r.transfer_verb[0] != '\0') return rc;
    }
    if (ftp_replies_size_says_missing(&r)) return CURLE_REMOTE_FILE_NOT_FOUND;
    req->resume.kept = 0;  // nothing could tell a changed file
    ftp_request_reset_download(req);
    return perform_download_again(session, req, result, nullptr);
}

// Some servers open an upload's file only after their 150 and refuse it
// then (550, 451); libcurl reports that as a partial file. It is the refusal
// it is, as before the 150. A 426 is a transfer cut, and a 552 libcurl
// already names a full disk (70).
CURLcode refusal_after_preliminary_reply(const FTP_ResponseHandler *result, CURLcode rc) {
    const FtpReplies &r = result->replies;
    bool upload = std::strcmp(r.transfer_verb, "STOR") == 0 || std::strcmp(r.transfer_verb, "APPE") == 0;
    if (rc != CURLE_PARTIAL_FILE || !upload || !r.transfer_accepted || r.transfer_reply < 450) return rc;
    return CURLE_UPLOAD_FAILED;
}

}  // namespace

CURLcode ftp_perform_transfer(FtpSession *session, FtpRequest *req, FTP_ResponseHandler *result) {
    unsigned close_notifies = session->tls_close_notifies;
    CURLcode rc = perform(session, req, result);
    result->tls_end_seen = session->tls_close_notifies != close_notifies;
    // A refusal read as a PASV reply leaves that reply unread: no further
    // perform may use the connection, not even within this attempt.
    if (refusal_may_hide(rc)) session->reconnect = true;
    return refusal_after_preliminary_reply(result, refusal_read_as_passive_reply(result, rc));
}

namespace {

// The URL of the login directory: "ftp://host:port/".
bool login_url(const char *url, char *out, size_t size) {
    const char *host = std::strstr(url, "://");
    const char *slash = host == nullptr ? nullptr : std::strchr(host + 3, '/');
    if (slash == nullptr || static_cast<size_t>(slash - url) + 2 > size) return false;
    size_t n = static_cast<size_t>(slash - url) + 1;
    std::memcpy(out, url, n);
    out[n] = '\0';
    return true;
}

}  // namespace

void ftp_probe_stored_prefix(const FTPInfo *ftp, FtpSession *session, FtpRequest *req) {
    req->resume.kept = 0;
    FTP_ResponseHandler probe {};
    probe.req_type = RT_UPLOAD;
    AttemptResources resources {&probe};
    ftp_session_renew(session);
    CURL *curl = session->curl;
    probe.curl = curl;
    char url[kUrlFieldSize];
    if (!login_url(req->url, url, sizeof url) || !ftp_setup_curl_params(ftp, curl, req, &resources.cmd_list, &probe)) {
        return;
    }
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_POSTQUOTE, static_cast<curl_slist *>(nullptr));
    // Servers answer SIZE in binary mode only.
    SlistHolder quote {curl_slist_append(nullptr, "TYPE I")};
    if (quote.list == nullptr || !ftp_append_path_command(ftp, req, "*SIZE", &quote.list)) return;
    curl_easy_setopt(curl, CURLOPT_QUOTE, quote.list);
    ftp_replies_watch(curl, &probe.replies, nullptr);
    if (perform_once(session, &probe) != CURLE_OK) {
        session->reconnect = true;
        return;
    }
    ftp_resume_upload_from(req, &probe.replies, static_cast<long long>(ftp_utility_file_size(req->file)));
}

