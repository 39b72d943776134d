// SPDX-License-Identifier: Apache-2.0
#include "ftp_transfer.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ftp_curl_options.h"
#include "ftp_logger.h"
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
    // From byte 0: nothing kept needs a proof.
    ftp_continue_download(nullptr, session->curl, req, result);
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

// Where a probe's commands are sent from: the login directory
// ("ftp://host:port/"), or, for a file named by an absolute path, its
// directory, which libcurl does not enter either way. Either leaves libcurl
// believing the connection where the transfer after it expects it, so that
// it sends no CWD of its own.
bool login_url(const char *url, char *out, size_t size) {
    const char *host = std::strstr(url, "://");
    const char *slash = host == nullptr ? nullptr : std::strchr(host + 3, '/');
    if (slash == nullptr) return false;
    const char *end = slash[1] == '/' ? std::strrchr(url, '/') : slash;
    if (static_cast<size_t>(end - url) + 2 > size) return false;
    size_t n = static_cast<size_t>(end - url) + 1;
    std::memcpy(out, url, n);
    out[n] = '\0';
    return true;
}

}  // namespace

namespace {

// One perform on the login directory that sends only the quote commands, on
// the connection the attempt then uses; its code (CURLE_FAILED_INIT when it
// could not be set up). After a failure the connection is renewed.
CURLcode probe_code(const FTPInfo *ftp, FtpSession *session, const FtpRequest *req, curl_slist *quote,
                    FTP_ResponseHandler *result) {
    ftp_session_renew(session);
    CURL *curl = session->curl;
    result->curl = curl;
    char url[kUrlFieldSize];
    if (quote == nullptr || !login_url(req->url, url, sizeof url) || !ftp_setup_connection(ftp, curl, req, result)) {
        return CURLE_FAILED_INIT;
    }
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_QUOTE, quote);
    ftp_replies_watch(curl, &result->replies, nullptr);
    CURLcode rc = perform_once(session, result);
    if (rc != CURLE_OK) session->reconnect = true;
    return rc;
}

bool probe(const FTPInfo *ftp, FtpSession *session, const FtpRequest *req, curl_slist *quote,
           FTP_ResponseHandler *result) {
    return probe_code(ftp, session, req, quote, result) == CURLE_OK;
}

// The command "VERB PATH" for the request's file, appended to list.
bool path_command(const FTPInfo *ftp, const FtpRequest *req, const char *verb, SlistHolder *list) {
    return ftp_append_path_command(ftp, req, verb, &list->list);
}

// Whether the server's last bytes up to held read back equal the source's.
bool read_back_matches(const FTPInfo *ftp, FtpSession *session, const FtpRequest *req, long long held) {
    long long n = held < kResumeReadBack ? held : kResumeReadBack;
    char ours[kResumeReadBack];
    if (pread(fileno(req->file), ours, static_cast<size_t>(n), static_cast<off_t>(held - n)) != n) return false;
    FTP_ResponseHandler back {};
    back.req_type = RT_LIST;  // what arrives goes to the body
    AttemptResources resources {&back};
    ftp_session_renew(session);
    CURL *curl = session->curl;
    back.curl = curl;
    if (!ftp_setup_connection(ftp, curl, req, &back)) return false;
    curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(held - n));
    ftp_replies_watch(curl, &back.replies, ftp_remote_file_name(req->remote_file));
    if (perform_once(session, &back) != CURLE_OK) {
        session->reconnect = true;
        return false;
    }
    return back.body.len == static_cast<size_t>(n) && std::memcmp(back.body.str, ours, static_cast<size_t>(n)) == 0;
}

// Whether the digest of the source's first held bytes is the server's
// (theirs); a continuing upload's digest is left primed with them.
bool source_prefix_matches(FtpRequest *req, DigestAlg alg, long long held, long long source_size, const char *theirs,
                           FTP_ResponseHandler *result) {
    // The whole source was read for sending by the failed attempt: its digest is known.
    if (held == source_size && req->resume.source_digest[0] != '\0') {
        return ftp_digest_equal(req->resume.source_digest, theirs);
    }
    char ours[kDigestHexSize];
    if (!result->digest.start(alg) || !ftp_digest_file_prefix(&result->digest, fileno(req->file), held) ||
        !result->digest.hex(ours) || !ftp_digest_equal(ours, theirs)) {
        result->digest.stop();
        return false;
    }
    return true;
}

}  // namespace

CURLcode ftp_probe_features(const FTPInfo *ftp, FtpSession *session, const FtpRequest *req) {
    FTP_ResponseHandler answer {};
    answer.req_type = RT_UPLOAD;
    AttemptResources resources {&answer};
    SlistHolder quote {curl_slist_append(nullptr, "*FEAT")};
    CURLcode rc = probe_code(ftp, session, req, quote.list, &answer);
    std::memcpy(session->last_reply, answer.replies.last_reply, sizeof session->last_reply);
    if (rc == CURLE_FAILED_INIT) return CURLE_OK;  // short of memory: the transfer goes on without
    if (rc != CURLE_OK) return rc;
    session->features_known = true;
    session->digest = answer.replies.features_answered ? answer.replies.feature_digest : DigestAlg::None;
    return CURLE_OK;
}

void ftp_probe_download_time(const FTPInfo *ftp, FtpSession *session, FtpRequest *req) {
    FTP_ResponseHandler answer {};
    answer.req_type = RT_UPLOAD;
    AttemptResources resources {&answer};
    SlistHolder quote {nullptr};
    if (!path_command(ftp, req, "*MDTM", &quote) || !probe(ftp, session, req, quote.list, &answer)) {
        answer.replies = FtpReplies {};
    }
    ftp_resume_note_mtime(req, &answer.replies);
}

void ftp_probe_stored_prefix(const FTPInfo *ftp, FtpSession *session, FtpRequest *req, FTP_ResponseHandler *result) {
    req->resume.kept = 0;
    req->resume.proven_whole = false;
    FTP_ResponseHandler answer {};
    answer.req_type = RT_UPLOAD;
    AttemptResources resources {&answer};
    DigestAlg alg = session->digest;
    // Servers answer SIZE in binary mode only.
    SlistHolder quote {curl_slist_append(nullptr, "TYPE I")};
    char proof[16];
    std::snprintf(proof, sizeof proof, "*%s", alg != DigestAlg::None ? ftp_digest_command(alg) : "MDTM");
    if (quote.list == nullptr || !path_command(ftp, req, "*SIZE", &quote) || !path_command(ftp, req, proof, &quote) ||
        !probe(ftp, session, req, quote.list, &answer)) {
        return;
    }
    const FtpReplies &r = answer.replies;
    auto source_size = static_cast<long long>(ftp_utility_file_size(req->file));
    long long held = ftp_resume_upload_held(req, &r, source_size);
    if (held <= 0) return;
    const char *how = nullptr;
    if (alg != DigestAlg::None) {
        if (r.digest_reply == 250 && source_prefix_matches(req, alg, held, source_size, r.digest, result)) {
            how = ftp_digest_name(alg);
        }
    } else if (ftp_resume_upload_modified_since(req, &r) && read_back_matches(ftp, session, req, held)) {
        how = "its last bytes and modification time";
    }
    if (how == nullptr) {
        ks_logger_notice("%s %s %s: nothing proves the %lld bytes under the name this upload's, sending the whole file",
                         ftp_req_type_str(req->req_type), req->local_file, req->remote_file, held);
        return;
    }
    if (held == source_size) {
        req->resume.proven_whole = true;
        ks_logger_notice("%s %s %s: the server holds the whole file (proven by %s), not sent again",
                         ftp_req_type_str(req->req_type), req->local_file, req->remote_file, how);
        return;
    }
    req->resume.kept = held;
}
