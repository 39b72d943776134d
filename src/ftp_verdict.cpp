// SPDX-License-Identifier: Apache-2.0
#include "ftp_verdict.h"

#include <cstdio>

#include "ftp_judgements.h"
#include "ftp_logger.h"
#include "ftp_request.h"
#include "ftp_response.h"

// Turns what an attempt ended with into the result its caller gets, in steps that an operation's
// own verdict calls in turn. They share the attempt: its reply code, the replies noted from the
// server and the running digest of the bytes transferred. The reply must be read before its code
// is judged, since the judging step takes the stored code as it finds it. A digest counts only
// while it is running, so stopping it leaves the sizes to decide.
bool ftp_is_completion_reply(long code) { return code == 226 || code == 250 || code == 200; }

bool ftp_verdict_read_reply(FTP_ResponseHandler *attempt, CmdResponse *failure) {
    if (!ftp_result_zero_terminate(attempt)) {
        *failure = ftp_internal_error();
        return false;
    }
    // Zero means no code is stored yet; one already there is kept and libcurl is not asked.
    if (attempt->response_code == 0) {
        CURLcode info_ret = curl_easy_getinfo(attempt->session->curl, CURLINFO_RESPONSE_CODE, &attempt->response_code);
        if (info_ret != CURLE_OK) {
            *failure = ftp_set_curl_error("curl_easy_getinfo", info_ret);
            return false;
        }
    }
    return true;
}

CmdResponse ftp_verdict_reply_code(const FTP_ResponseHandler *attempt) {
    CmdResponse r = ftp_is_completion_reply(attempt->response_code)
                        ? ftp_ok_response()
                        : ftp_extract_error_msg_from_body(attempt->response_code);
    // Only an empty message is filled from the received headers. They are cut to fit without a log
    // line: snprintf goes negative on an encoding error, not on truncation.
    if (r.code != RC_OK && r.result_msg[0] == '\0' &&
        std::snprintf(r.result_msg, sizeof r.result_msg, "%s", attempt->headers.str) < 0) {
        // Named for the function this step was once part of, as the log has it.
        ks_logger_error("%s - failed to the result string", "ftp_process_req_response");
    }
    return r;
}

CmdResponse ftp_verdict_digests(FTP_ResponseHandler *attempt, bool upload) {
    const FtpReplies &r = attempt->replies;
    char ours[kDigestHexSize];
    // Ours is taken only where the server answered one.
    bool kept = ftp_digest_answered(r) && attempt->digest.running() && attempt->digest.hex(ours);
    // Null stands for no digest of ours. The message below prints ours, which is filled only when
    // kept is true, so Differ has to imply kept.
    if (ftp_digest_verdict(r, attempt->digest.alg(), kept ? ours : nullptr) != DigestVerdict::Differ) {
        return ftp_ok_response();
    }
    attempt->digest_mismatch = true;
    // The fixed words take at most 50 characters (the download wording), which leaves the rest of
    // the 100 for the algorithm's name and the terminator.
    char msg[kPathFieldSize + 2 * kDigestHexSize + 100];
    std::snprintf(msg, sizeof msg, "%s: the server's %s of %s is %s, %s %s", upload ? "upload" : "download",
                  ftp_digest_name(attempt->digest.alg()), attempt->req->remote_file, r.digest,
                  upload ? "the source's is" : "what arrived has", ours);
    // An attempt's verdict: the last failed attempt's line is the Error.
    ks_logger_notice("%s - %s", kVerdictLogName, msg);
    return ftp_response_error_str(CURLE_PARTIAL_FILE, msg);
}

// Stricter than the verdict above: an absent digest passes there but gives None here, so that such
// a success is not reported as proven by a checksum.
DigestAlg ftp_verdict_digest_agreed(const FTP_ResponseHandler *attempt) {
    char ours[kDigestHexSize];
    bool kept = ftp_digest_answered(attempt->replies) && attempt->digest.running() && attempt->digest.hex(ours);
    bool agree = kept && ftp_digest_verdict(attempt->replies, attempt->digest.alg(), ours) == DigestVerdict::Agree;
    return agree ? attempt->digest.alg() : DigestAlg::None;
}

void ftp_verdict_proof(const FTP_ResponseHandler *attempt, DigestAlg by_digest, bool size_checked) {
    const char *proof = size_checked ? "size" : "none";
    // A checksum outranks the size: Sha256 with size_checked gives "sha256", None with it "size".
    // An algorithm without a case here would be reported as "size" or "none".
    switch (by_digest) {
        case DigestAlg::Sha256: proof = "sha256"; break;
        case DigestAlg::Sha512: proof = "sha512"; break;
        case DigestAlg::Sha1: proof = "sha1"; break;
        case DigestAlg::Md5: proof = "md5"; break;
        case DigestAlg::Crc32: proof = "crc32"; break;
        case DigestAlg::None: break;
    }
    const FtpRequest *req = attempt->req;
    ftp_logger_channel_line("Proof: %s %s %s: %s", ftp_request_label(req), req->local_file, req->remote_file, proof);
}

DigestAlg ftp_verdict_checked_by(const FTP_ResponseHandler *attempt) {
    return attempt->digest.running() ? attempt->digest.alg() : DigestAlg::None;
}

bool ftp_verdict_checksum_unread(const FTP_ResponseHandler *attempt) {
    return ftp_checksum_unread(attempt->replies, ftp_verdict_checked_by(attempt));
}

void ftp_verdict_note_checksum_unread(const FTP_ResponseHandler *attempt, const char *instead) {
    const FtpReplies &r = attempt->replies;
    const FtpRequest *req = attempt->req;
    char answer[kReplyLineSize + 64];
    // With no reply code there is no line to quote, so the command that went unanswered is named.
    if (r.digest_reply != 0) {
        std::snprintf(answer, sizeof answer, "%s", r.digest_reply_line);
    } else {
        std::snprintf(answer, sizeof answer, "no reply to %s could be read", ftp_digest_command(attempt->digest.alg()));
    }
    ks_logger_notice("%s %s %s: the server's checksum answer is no digest (%s): %s", ftp_request_label(req),
                     req->local_file, req->remote_file, answer, instead);
}
