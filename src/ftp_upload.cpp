// SPDX-License-Identifier: Apache-2.0
#include "ftp_upload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ftp_curl_options.h"
#include "ftp_directories.h"
#include "ftp_judgements.h"
#include "ftp_logger.h"
#include "ftp_response.h"
#include "ftp_resume.h"
#include "ftp_transfer.h"
#include "ftp_verdict.h"

namespace {

// libcurl's read callback over the source (userp: the attempt), adding what
// it sends to the digest; a read error aborts, and an upload the server
// ended has no more.
size_t read_source(char *ptr, size_t size, size_t nmemb, void *userp) {
    auto *attempt = static_cast<FTP_ResponseHandler *>(userp);
    if (attempt->replies.upload_ended_by_server) return 0;
    FILE *f = attempt->req->file;
    size_t n = std::fread(ptr, size, nmemb, f);
    // A read error would otherwise look like the end of the file.
    if (n == 0 && std::ferror(f)) return CURL_READFUNC_ABORT;
    // Looked at right before libcurl sends: an end the server made is then
    // the end libcurl sees, and it reads the server's reply. The piece just
    // read is not sent: the source's position stays where the sent bytes end.
    if (attempt->session != nullptr && ftp_session_divert_ended_upload(attempt->session, &attempt->replies)) {
        fseeko(f, -static_cast<off_t>(n * size), SEEK_CUR);
        return 0;
    }
    // Only what goes to the server counts for its checksum.
    attempt->digest.add(ptr, n * size);
    return n;
}

// After the 226 the server is asked what it holds under the name (a refused
// SIZE does not fail the transfer: '*').
bool set_options(FTP_ResponseHandler *attempt) {
    const FTPInfo *ftp = attempt->ftp;
    CURL *curl = attempt->curl;
    FtpRequest *req = attempt->req;
    curl_off_t fs = static_cast<curl_off_t>(ftp_utility_file_size(req->file));
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, attempt);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_source);
    curl_easy_setopt(curl, CURLOPT_READDATA, attempt);
    curl_off_t kept = req->resume.kept;
    // A continuing upload's digest was primed with the prefix the server
    // proved to hold (probe_stored_prefix).
    bool primed = attempt->digest_alg == DigestAlg::None ||
                  (attempt->digest.running() && attempt->digest.length() == static_cast<unsigned long long>(kept));
    if (kept > 0 && kept < fs && primed && fseeko(req->file, static_cast<off_t>(kept), SEEK_SET) == 0) {
        // The rest, appended to what the server holds (ftp_resume.h).
        ftp_resume_log(req, static_cast<long long>(fs));
        curl_easy_setopt(curl, CURLOPT_APPEND, 1L);
        fs -= kept;
    } else {
        req->resume.kept = 0;
        attempt->digest.stop();
        if (attempt->digest_alg != DigestAlg::None) attempt->digest.start(attempt->digest_alg);
    }
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, fs);
    // Sent before the data connection, each costing one round trip (as a
    // pre-transfer command libcurl would wait about a second over TLS, and
    // ProFTPD over TLS would break the data connection's handshake for a STOR
    // it refuses before libcurl read the refusal): the MKDs the attempt makes
    // first, then, where no checksum can prove a stored prefix this upload's,
    // the name's time before the STOR, which tells an older file from it;
    // small files are sent whole again instead of paying the round trip.
    curl_slist_free_all(attempt->pre_cmd);
    attempt->pre_cmd = nullptr;
    for (curl_slist *c = attempt->quote_first; c != nullptr; c = c->next) {
        curl_slist *longer = curl_slist_append(attempt->pre_cmd, c->data);
        if (longer == nullptr) return false;
        attempt->pre_cmd = longer;
    }
    attempt->quote_first = nullptr;  // taken
    bool note_time = !attempt->digest.running() && req->resume.kept == 0 && ftp_resume_enabled() &&
                     fs >= g_ftp_resume_min_upload;
    if (note_time && !ftp_append_path_command(ftp, req, "*MDTM", &attempt->pre_cmd)) return false;
    curl_easy_setopt(curl, CURLOPT_QUOTE, attempt->pre_cmd);
    // After the 226 the server's checksum of the name where it offers one
    // (which proves the size too), else its SIZE.
    char verb[16];
    std::snprintf(verb, sizeof verb, "*%s",
                  attempt->digest.running() ? ftp_digest_command(attempt->digest.alg()) : "SIZE");
    if (!ftp_append_path_command(ftp, req, verb, &attempt->cmd_list)) {
        ks_logger_error("%s - failed to build the %s command, remote_file: %s", kOptionsLogName, verb + 1,
                        req->remote_file);
        return false;
    }
    curl_easy_setopt(curl, CURLOPT_POSTQUOTE, attempt->cmd_list);
    // A server may confirm a large upload only once it has stored it. The
    // file stays where a continuing upload starts.
    struct stat st {};
    if (fstat(fileno(req->file), &st) == 0) {
        attempt->extra_reply_seconds = static_cast<long>(st.st_size / kBytesPerReplySecond);
    }
    return true;
}

// Whether the server's bytes [from, from + n) of the held ones read back
// equal the source's. The last piece is read to the file's end; another
// ends with an ABOR after its bytes, after which libcurl closes the
// connection.
bool piece_matches(const FTPInfo *ftp, FtpSession *session, const FtpRequest *req, long long held, long long from,
                   long long n) {
    char ours[kResumeReadBack];
    if (pread(fileno(req->file), ours, static_cast<size_t>(n), static_cast<off_t>(from)) != n) return false;
    FTP_ResponseHandler back {};
    back.sink = SinkKind::Body;
    AttemptResources resources {&back};
    ftp_session_renew(session);
    CURL *curl = session->curl;
    back.curl = curl;
    if (!ftp_setup_connection(ftp, curl, req, &back)) return false;
    bool to_end = from + n == held;
    char range[48];
    std::snprintf(range, sizeof range, "%lld-%lld", from, from + n - 1);
    if (to_end) {
        curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(from));
    } else {
        curl_easy_setopt(curl, CURLOPT_RANGE, range);
    }
    ftp_replies_watch(curl, &back.replies, ftp_remote_file_name(req->remote_file));
    CURLcode rc = ftp_perform_once(session, &back);
    if (rc != CURLE_OK || !to_end) session->reconnect = true;
    return rc == CURLE_OK && back.body.len == static_cast<size_t>(n) &&
           std::memcmp(back.body.str, ours, static_cast<size_t>(n)) == 0;
}

// Whether pieces spread over the held bytes read back equal the source's:
// the first KiB, one from the middle and the last. A tail alone would take
// another writer's copy of an earlier version that ends the same for ours.
// The last goes last: its connection stays for the transfer (over TLS a read
// to the end on the probe's connection also waited a second more).
bool read_back_matches(const FTPInfo *ftp, FtpSession *session, const FtpRequest *req, long long held) {
    long long n = held < kResumeReadBack ? held : kResumeReadBack;
    if (held >= 2 * n && !piece_matches(ftp, session, req, held, 0, n)) return false;
    if (held >= 3 * n && !piece_matches(ftp, session, req, held, (held - n) / 2, n)) return false;
    return piece_matches(ftp, session, req, held, held - n, n);
}

// Whether the digest of the source's first held bytes is the server's
// (theirs); a continuing upload's digest is left primed with them.
bool source_prefix_matches(FtpRequest *req, DigestAlg alg, long long held, long long source_size, const char *theirs,
                           FTP_ResponseHandler *attempt) {
    // The whole source was read for sending by the failed attempt: its digest is known.
    if (held == source_size && req->resume.source_digest[0] != '\0') {
        return ftp_digest_equal(req->resume.source_digest, theirs);
    }
    char ours[kDigestHexSize];
    if (!attempt->digest.start(alg) || !ftp_digest_file_prefix(&attempt->digest, fileno(req->file), held) ||
        !attempt->digest.hex(ours) || !ftp_digest_equal(ours, theirs)) {
        attempt->digest.stop();
        return false;
    }
    return true;
}

// Before an attempt that may continue: what the server holds under the name
// (SIZE, with its checksum or MDTM, on the connection the attempt then uses)
// and whether it is proven this upload's (ftp_resume.h): a prefix to
// continue after (req->resume.kept, the attempt's digest primed with it) or
// the whole file (proven_whole); nothing when it cannot be proven.
void probe_stored_prefix(FTP_ResponseHandler *attempt) {
    const FTPInfo *ftp = attempt->ftp;
    FtpSession *session = attempt->session;
    FtpRequest *req = attempt->req;
    req->resume.kept = 0;
    req->resume.proven_whole = false;
    FTP_ResponseHandler answer {};
    AttemptResources resources {&answer};
    DigestAlg alg = session->digest;
    // Servers answer SIZE in binary mode only.
    SlistHolder quote {curl_slist_append(nullptr, "TYPE I")};
    char proof[16];
    std::snprintf(proof, sizeof proof, "*%s", alg != DigestAlg::None ? ftp_digest_command(alg) : "MDTM");
    if (quote.list == nullptr || !ftp_append_path_command(ftp, req, "*SIZE", &quote.list) ||
        !ftp_append_path_command(ftp, req, proof, &quote.list) ||
        ftp_probe(ftp, session, req, quote.list, &answer) != CURLE_OK) {
        ftp_resume_log_restart(req, "what the server holds under the name could not be asked");
        return;
    }
    const FtpReplies &r = answer.replies;
    auto source_size = static_cast<long long>(ftp_utility_file_size(req->file));
    long long held = ftp_resume_upload_held(req, &r, source_size);
    if (held <= 0) {
        char why[kReplyLineSize + 80];
        std::snprintf(why, sizeof why, "the server holds no prefix of it under the name (SIZE: %s)",
                      r.size_reply != 0 ? r.size_reply_line : "no answer");
        ftp_resume_log_restart(req, why);
        return;
    }
    const char *how = nullptr;
    if (alg != DigestAlg::None) {
        if (ftp_digest_answered(r) && source_prefix_matches(req, alg, held, source_size, r.digest, attempt)) {
            how = ftp_digest_name(alg);
        }
    } else if (held < g_ftp_resume_min_upload) {
        // Reading pieces back costs some 20 round trips: as much as sending
        // a few MiB again across a WAN.
        char why[120];
        std::snprintf(why, sizeof why, "the %lld bytes under the name are too few to be worth reading back", held);
        ftp_resume_log_restart(req, why);
        return;
    } else if (ftp_resume_upload_modified_since(req, &r) && read_back_matches(ftp, session, req, held)) {
        how = "pieces of its head, middle and tail read back and its modification time";
    }
    if (how == nullptr) {
        ks_logger_notice("%s %s %s: nothing proves the %lld bytes under the name this upload's, sending the whole file",
                         ftp_request_label(req), req->local_file, req->remote_file, held);
        return;
    }
    if (held == source_size) {
        req->resume.proven_whole = true;
        ks_logger_notice("%s %s %s: the server holds the whole file (proven by %s), not sent again",
                         ftp_request_label(req), req->local_file, req->remote_file, how);
        return;
    }
    req->resume.kept = held;
}

// An upload continues only after what this attempt's probe proved; a whole
// file proven held decides the attempt.
bool begin(FTP_ResponseHandler *attempt, CmdResponse *done) {
    FtpRequest *req = attempt->req;
    req->resume.kept = 0;
    const char *not_wanted = ftp_resume_upload_not_wanted(req);
    if (not_wanted != nullptr) ftp_resume_log_restart(req, not_wanted);
    if (!ftp_resume_upload_wanted(req)) return false;
    probe_stored_prefix(attempt);
    if (!req->resume.proven_whole) return false;
    ftp_resume_note_upload(req, &attempt->replies, 0, 0, true);
    ftp_verdict_proof(attempt, attempt->session->digest, true);
    *done = ftp_ok_response();
    return true;
}

// At most one round of MKDs per attempt after the first STOR: after a refusal
// that a missing directory may explain, the STOR once more, preceded by the
// MKDs of the levels that may be missing; so, too, after a send that failed
// after the 150 into a directory the session does not know, where a CWD
// shows it missing (else it was a cut, which the next attempt continues). A
// STOR refused for another reason fails then.
CURLcode perform_upload(FTP_ResponseHandler *attempt, const char *path) {
    FtpSession *session = attempt->session;
    FtpRequest *req = attempt->req;
    size_t dir_len = ftp_directory_part(path);
    SlistHolder first {ftp_directory_new_first(session, path, dir_len)};
    if (first.list != nullptr && !ftp_attempt_prepare(attempt, first.list)) return CURLE_FAILED_INIT;
    CURLcode code = ftp_attempt_perform(attempt, first.list);
    const FtpReplies &r = attempt->replies;
    bool append_refused = std::strcmp(r.transfer_verb, "APPE") == 0 && r.transfer_reply >= 400;
    if (code != CURLE_OK && append_refused && req->resume.kept > 0) {
        // A server that takes no APPE gets the whole file.
        ks_logger_notice("%s %s %s: APPE refused (%s), sending the whole file", ftp_request_label(req),
                         req->local_file, req->remote_file, r.transfer_reply_line);
        req->resume.kept = 0;
        req->resume.append_refused = true;
        if (ftp_attempt_prepare(attempt, nullptr)) code = ftp_attempt_perform(attempt, nullptr);
    }
    const FtpReplies &after = attempt->replies;
    bool unknown_directory = dir_len > 0 && !ftp_directory_known(session, path, dir_len);
    bool refused = ftp_store_refused(code, after) && ftp_may_mean_missing_directory(after);
    bool missing = !refused && ftp_refusal_unread(code, after) && unknown_directory &&
                   ftp_directory_shown_missing(attempt, path, dir_len);
    if (refused || missing) {
        SlistHolder mkd {ftp_directory_missing_levels(session, path, dir_len)};
        // What the session knew may be what went missing.
        ftp_directory_forget(session);
        // Said before the replies are watched afresh.
        char why[kReplyLineSize + 80];
        std::snprintf(why, sizeof why, "its directory may be missing (%s), making it",
                      refused ? after.transfer_reply_line : "a CWD into it refused");
        bool sent_some = after.transfer_accepted;
        if (mkd.list != nullptr && ftp_attempt_prepare(attempt, mkd.list)) {
            if (sent_some) ftp_resume_log_restart(req, why);
            code = ftp_attempt_perform(attempt, mkd.list);
        }
    }
    if (code == CURLE_OK) ftp_directory_remember(session, path, dir_len);
    return code;
}

// The server's SIZE of the name, into the attempt's replies (left
// unanswered when it cannot be had).
void ask_size(FTP_ResponseHandler *attempt) {
    FtpSession *session = attempt->session;
    FTP_ResponseHandler answer {};
    AttemptResources resources {&answer};
    // Servers answer SIZE in binary mode only.
    bool binary = session->binary && !session->reconnect;
    SlistHolder quote {binary ? nullptr : curl_slist_append(nullptr, "TYPE I")};
    if ((!binary && quote.list == nullptr) ||
        !ftp_append_path_command(attempt->ftp, attempt->req, "*SIZE", &quote.list) ||
        ftp_probe(attempt->ftp, session, attempt->req, quote.list, &answer) != CURLE_OK) {
        return;
    }
    FtpReplies &r = attempt->replies;
    r.size_reply = answer.replies.size_reply;
    r.size_announced = answer.replies.size_announced;
    std::memcpy(r.size_reply_line, answer.replies.size_reply_line, sizeof r.size_reply_line);
}

// A checksum that answered no digest leaves the upload to the SIZE of the
// name, asked in the same attempt.
CURLcode run(FTP_ResponseHandler *attempt) {
    char path[kPathFieldSize];
    CURLcode code = ftp_command_path(attempt->ftp, attempt->req->remote_file, path, sizeof path)
                        ? perform_upload(attempt, path)
                        : ftp_attempt_perform(attempt, nullptr);
    attempt->read_end = static_cast<long long>(ftello(attempt->req->file));
    code = ftp_attempt_checksum_lost(attempt, code);
    if (code == CURLE_OK && ftp_verdict_checksum_unread(attempt)) {
        ftp_verdict_note_checksum_unread(attempt, "its SIZE checks this upload");
        ask_size(attempt);
    }
    return code;
}

CmdResponse held_failure(const FtpRequest *req, const FtpReplies &replies, UploadHeld held, long long sent) {
    char msg[kPathFieldSize + kReplyLineSize + 100];
    CURLcode code = CURLE_UPLOAD_FAILED;
    if (held == UploadHeld::SizeDiffers) {
        std::snprintf(msg, sizeof msg, "upload: the server holds %lld bytes under %s, %lld were sent",
                      static_cast<long long>(replies.size_announced), req->remote_file, sent);
        code = CURLE_PARTIAL_FILE;
    } else {
        // A checksum command refused for a missing file says what SIZE would.
        std::snprintf(msg, sizeof msg, "upload: the server answered 226 but holds no file named %s (%s)",
                      req->remote_file,
                      held == UploadHeld::MissingByDigest ? replies.digest_reply_line : replies.size_reply_line);
    }
    ks_logger_notice("%s - %s", kVerdictLogName, msg);
    return ftp_response_error_str(code, msg);
}

// A success only when the name the host gave holds the bytes sent, by the
// server's checksum or SIZE after the 226. A server that does not answer
// SIZE keeps its 226 as its word.
// An upload the server refused after its 150, by its own words: libcurl's
// text for 25 speaks of a transfer that never started.
CmdResponse refused_after_preliminary_reply(const FtpRequest *req, const FtpReplies &r, long long at) {
    char msg[kPathFieldSize + kReplyLineSize + 100];
    std::snprintf(msg, sizeof msg, "upload: the server refused %s after its 150, at byte %lld: %s", req->remote_file,
                  at, r.transfer_reply_line);
    return ftp_response_error_str(CURLE_UPLOAD_FAILED, msg);
}

CmdResponse judge(FTP_ResponseHandler *attempt, CURLcode rc) {
    const FtpReplies &replies = attempt->replies;
    if (rc == CURLE_UPLOAD_FAILED && replies.transfer_accepted && replies.transfer_reply >= 500) {
        return refused_after_preliminary_reply(attempt->req, replies, attempt->read_end);
    }
    if (rc != CURLE_OK) return ftp_set_curl_error("curl_easy_perform", rc);
    CmdResponse failure {};
    if (!ftp_verdict_read_reply(attempt, &failure)) return failure;
    // The last reply is the SIZE's; the STOR's own one counts.
    if (replies.transfer_reply != 0) attempt->response_code = replies.transfer_reply;
    CmdResponse r = ftp_verdict_reply_code(attempt);
    if (r.code != RC_OK) return r;
    CmdResponse digest = ftp_verdict_digests(attempt, true);
    if (digest.code != RC_OK) return digest;
    auto sent = static_cast<long long>(ftp_utility_file_size(attempt->req->file));
    UploadHeld held = ftp_upload_held_verdict(replies, sent);
    if (held != UploadHeld::Held) return held_failure(attempt->req, replies, held, sent);
    ftp_verdict_proof(attempt, ftp_verdict_digest_agreed(attempt), replies.size_reply == 213);
    return r;
}

// An upload that the server took at its word alone (no digest, SIZE not
// answered): once per session, since a server that does not answer SIZE
// answers it for no upload.
void judged(FTP_ResponseHandler *attempt, bool succeeded) {
    const FtpRequest *req = attempt->req;
    const FtpReplies &r = attempt->replies;
    FtpSession *session = attempt->session;
    bool by_digest = ftp_verdict_checked_by(attempt) != DigestAlg::None && !ftp_verdict_checksum_unread(attempt);
    bool unanswered = r.size_reply == 0 || (ftp_replies_size_refused(&r) && !ftp_replies_size_says_missing(&r));
    if (!succeeded || by_digest || session->size_unanswered_noted || !unanswered) return;
    session->size_unanswered_noted = true;
    ks_logger_notice("%s %s %s: the server does not answer SIZE (%s): the uploads of this session are taken at "
                     "its word, their size unchecked",
                     ftp_request_label(req), req->local_file, req->remote_file, r.size_reply_line);
}

void note(FTP_ResponseHandler *attempt, bool succeeded) {
    FtpRequest *req = attempt->req;
    long long read_end = attempt->read_end;
    auto source_size = static_cast<long long>(ftp_utility_file_size(req->file));
    ftp_resume_note_upload(req, &attempt->replies, read_end, source_size, succeeded);
    // All of the source read for sending: its digest proves a whole file
    // the server may hold after a lost end reply, without reading it again.
    bool whole = !succeeded && attempt->digest.running() &&
                 attempt->digest.length() == static_cast<unsigned long long>(source_size) && read_end == source_size;
    if (!whole || !attempt->digest.hex(req->resume.source_digest)) req->resume.source_digest[0] = '\0';
}

}  // namespace

const Operation kUploadOperation {
    true, set_options, nullptr, begin, run, judge, judged, note, nullptr,
};
