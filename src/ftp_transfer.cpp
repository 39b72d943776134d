// SPDX-License-Identifier: Apache-2.0
#include "ftp_transfer.h"

#include <cstring>

#include "ftp_curl_options.h"
#include "ftp_judgements.h"
#include "ftp_logger.h"

// Prepares, runs and judges the attempts of a transfer on its session's curl handle, and sends
// probes on that same session. An attempt is prepared first, which renews the session and sets the
// options, then performed; performing prepares it again if the session was marked for reconnecting
// in between. What the replies teach, such as the binary mode, the checksum command or a
// connection no longer usable, is kept in the session for later attempts. The command lists are
// freed before the operation builds its own, so options can be set repeatedly without leaking
// them.
bool ftp_attempt_set_options(FTP_ResponseHandler *attempt) {
    if (!ftp_setup_connection(attempt->ftp, attempt->curl, attempt->req, attempt)) return false;
    curl_slist_free_all(attempt->cmd_list);
    attempt->cmd_list = nullptr;
    curl_slist_free_all(attempt->post_cmd);
    attempt->post_cmd = nullptr;
    attempt->extra_reply_seconds = 0;
    attempt->watch_file = nullptr;
    return attempt->op->set_options == nullptr || attempt->op->set_options(attempt);
}

bool ftp_attempt_prepare(FTP_ResponseHandler *attempt, curl_slist *before) {
    FtpSession *session = attempt->session;
    curl_slist_free_all(attempt->cmd_list);
    attempt->cmd_list = nullptr;
    bool fresh_connection = ftp_session_renew(session);
    // Read only after ftp_session_renew, so that the attempt uses the handle the session holds
    // from then on.
    attempt->curl = session->curl;
    // The transfer type is a state of the connection, so what the session remembers does not hold
    // for a fresh one.
    attempt->binary = session->binary && !fresh_connection;
    attempt->digest_alg = session->digest;
    // Sent first; an operation that sends commands of its own before the
    // data connection takes them into its list.
    attempt->quote_first = before;
    if (!ftp_attempt_set_options(attempt)) return false;
    // Has to follow the options: they clear watch_file, and the operation may then set it.
    ftp_replies_watch(session->curl, &attempt->replies, attempt->watch_file);
    ftp_set_attempt_limits(session->curl, attempt, fresh_connection);
    // Passing null here would erase a quote list that the operation had set itself.
    if (attempt->quote_first != nullptr) curl_easy_setopt(session->curl, CURLOPT_QUOTE, attempt->quote_first);
    return true;
}

CURLcode ftp_perform_once(FtpSession *session, FTP_ResponseHandler *attempt) {
    CURLcode rc = ftp_session_perform(session, &attempt->replies, attempt->tls);
    // A negative binary_mode leaves the session's value as it was.
    if (attempt->replies.binary_mode >= 0) session->binary = attempt->replies.binary_mode == 1;
    return rc;
}

CURLcode ftp_attempt_perform(FTP_ResponseHandler *attempt, curl_slist *before) {
    FtpSession *session = attempt->session;
    if (session->reconnect && !ftp_attempt_prepare(attempt, before)) return CURLE_FAILED_INIT;
    unsigned close_notifies = session->tls_close_notifies;
    CURLcode rc = attempt->op->perform != nullptr ? attempt->op->perform(attempt) : ftp_perform_once(session, attempt);
    // The session's counter runs on across performs, so only a change during this one says that
    // its TLS end was seen.
    attempt->tls_end_seen = session->tls_close_notifies != close_notifies;
    // A refusal read as a PASV reply leaves that reply unread: no further
    // perform may use the connection, not even within this attempt.
    if (ftp_refusal_may_hide(rc)) session->reconnect = true;
    bool listing_450 = false;
    // This may replace rc, so the check above has to come first, while rc is still what the
    // perform returned.
    rc = ftp_refusal_read_as_passive_reply(attempt->replies, rc, &listing_450);
    if (listing_450) attempt->response_code = 450;
    return ftp_refusal_after_preliminary_reply(attempt->replies, rc);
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
    // For a path part of //srv/db.bak the cut keeps //srv/, for /srv/db.bak only the first slash.
    const char *end = slash[1] == '/' ? std::strrchr(url, '/') : slash;
    // The 2 covers the slash itself and the terminator.
    if (static_cast<size_t>(end - url) + 2 > size) return false;
    size_t n = static_cast<size_t>(end - url) + 1;
    std::memcpy(out, url, n);
    out[n] = '\0';
    return true;
}

}  // namespace

CURLcode ftp_probe(const FTPInfo *ftp, FtpSession *session, const FtpRequest *req, curl_slist *quote,
                   FTP_ResponseHandler *answer) {
    ftp_session_renew(session);
    CURL *curl = session->curl;
    answer->curl = curl;
    answer->sink = SinkKind::Body;
    char url[kUrlFieldSize];
    // A null quote is what a failed curl_slist_append leaves. Nothing has been sent at this point.
    if (quote == nullptr || !login_url(req->url, url, sizeof url) || !ftp_setup_connection(ftp, curl, req, answer)) {
        return CURLE_FAILED_INIT;
    }
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_QUOTE, quote);
    ftp_replies_watch(curl, &answer->replies, nullptr);
    CURLcode rc = ftp_perform_once(session, answer);
    if (rc != CURLE_OK) session->reconnect = true;
    return rc;
}

CURLcode ftp_probe_features(const FTPInfo *ftp, FtpSession *session, const FtpRequest *req) {
    FTP_ResponseHandler answer {};
    AttemptResources resources {&answer};
    // The leading asterisk tells libcurl to carry on when the server refuses the command.
    SlistHolder quote {curl_slist_append(nullptr, "*FEAT")};
    CURLcode rc = ftp_probe(ftp, session, req, quote.list, &answer);
    // Copied before any return, so the session has the probe's last reply on failure too.
    std::memcpy(session->last_reply, answer.replies.last_reply, sizeof session->last_reply);
    if (rc == CURLE_FAILED_INIT) return CURLE_OK;  // short of memory: the transfer goes on without
    const FtpReplies &r = answer.replies;
    bool unread = r.pending_count > 0 && std::strcmp(r.pending[0], "FEAT") == 0;
    // FEAT still first among the pending commands means its reply was never made out. The answer
    // is settled as no digest, and the transfer may go on.
    if (rc != CURLE_OK && unread) {
        session->features_known = true;
        session->digest = DigestAlg::None;
        ks_logger_notice("%s %s %s: the server's feature list cannot be read (%s): sizes check this session's "
                         "transfers",
                         ftp_request_label(req), req->local_file, req->remote_file, curl_easy_strerror(rc));
        return CURLE_OK;
    }
    // Any other failure leaves features_known untouched, so nothing is taken as learnt about the
    // server.
    if (rc != CURLE_OK) return rc;
    session->features_known = true;
    session->digest = answer.replies.features_answered ? answer.replies.feature_digest : DigestAlg::None;
    return CURLE_OK;
}

CURLcode ftp_attempt_checksum_lost(FTP_ResponseHandler *attempt, CURLcode rc) {
    const FtpReplies &r = attempt->replies;
    FtpSession *session = attempt->session;
    const FtpRequest *req = attempt->req;
    // Applies only when a checksum was asked for and no reply code to it was read; other failures
    // keep their rc.
    if (rc == CURLE_OK || !attempt->digest.running() || !r.digest_asked || r.digest_reply != 0) return rc;
    session->reconnect = true;
    // Clearing the digest also keeps this notice from being logged again while it stays None.
    if (session->digest != DigestAlg::None) {
        session->digest = DigestAlg::None;
        ks_logger_notice("%s %s %s: the server's reply to %s cannot be read (%s): sizes check this session's "
                         "transfers",
                         ftp_request_label(req), req->local_file, req->remote_file,
                         ftp_digest_command(attempt->digest.alg()), curl_easy_strerror(rc));
    }
    // The file's own reply decides: after a 226 only the checksum was lost and the result is OK,
    // while a 426 or no reply (0) keeps the error.
    bool ended = r.transfer_reply >= 200 && r.transfer_reply < 300;
    return ended ? CURLE_OK : rc;
}
