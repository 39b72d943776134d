// SPDX-License-Identifier: Apache-2.0
#include "ftp_judgements.h"

#include <strings.h>

#include <cstring>

#include "ftp_digest.h"

namespace {

// Reads an attempt's outcome from libcurl's code together with the recorded verb, the 150 and the
// reply codes. The functions that correct a code return it unchanged unless their whole pattern
// matches, so they can be applied to outcomes they do not concern. The size and digest verdicts
// test in a fixed order, and the first match wins. Nothing is kept between calls.
bool sent(const FtpReplies &r, const char *verb) { return std::strcmp(r.transfer_verb, verb) == 0; }

bool upload_verb(const FtpReplies &r) { return sent(r, "STOR") || sent(r, "APPE"); }

}  // namespace

bool ftp_store_refused(CURLcode code, const FtpReplies &r) {
    return code != CURLE_OK && sent(r, "STOR") && r.transfer_reply >= 400;
}

// The two codes have opposite defaults: a 550 counts unless its text names a directory, a 553 only
// if its text fits. So "553 Could not create file" gives true and "550 x: Is a directory" false.
bool ftp_may_mean_missing_directory(const FtpReplies &r) {
    if (r.transfer_reply == 550) {
        return std::strstr(r.transfer_reply_line, "EISDIR") == nullptr &&
               strcasestr(r.transfer_reply_line, "is a directory") == nullptr;
    }
    if (r.transfer_reply != 553) return false;
    return strcasestr(r.transfer_reply_line, "no such file or directory") != nullptr ||
           strcasestr(r.transfer_reply_line, "could not create file") != nullptr;
}

bool ftp_refusal_unread(CURLcode code, const FtpReplies &r) {
    return code == CURLE_SEND_ERROR && sent(r, "STOR") && r.transfer_accepted && r.transfer_reply == 0;
}

CURLcode ftp_refusal_after_preliminary_reply(const FtpReplies &r, CURLcode rc) {
    // With CURLE_PARTIAL_FILE after the 150, a 550 becomes CURLE_UPLOAD_FAILED, while a 426 stays
    // below 500 and keeps its code.
    if (rc != CURLE_PARTIAL_FILE || !upload_verb(r) || !r.transfer_accepted || r.transfer_reply < 500) return rc;
    return CURLE_UPLOAD_FAILED;
}

bool ftp_listing_ended_by_2xx(const FtpReplies &r, CURLcode rc) {
    bool listing = sent(r, "NLST") || sent(r, "LIST") || sent(r, "MLSD");
    return rc == CURLE_PARTIAL_FILE && listing && r.transfer_accepted && r.transfer_reply >= 200 &&
           r.transfer_reply < 300;
}

bool ftp_refusal_may_hide(CURLcode rc) { return rc == CURLE_FTP_WEIRD_PASV_REPLY || rc == CURLE_SSL_CONNECT_ERROR; }

CURLcode ftp_refusal_read_as_passive_reply(const FtpReplies &r, CURLcode rc, bool *listing_450) {
    *listing_450 = false;
    if (!ftp_refusal_may_hide(rc) || r.transfer_reply < 400) return rc;
    if (upload_verb(r)) return CURLE_UPLOAD_FAILED;
    if (sent(r, "RETR")) return r.transfer_reply == 550 ? CURLE_REMOTE_FILE_NOT_FOUND : CURLE_FTP_COULDNT_RETR_FILE;
    // Neither an upload nor a RETR is left here. CURLE_OK is no success by itself: the caller has
    // to look at *listing_450 first.
    if (r.transfer_reply == 450) {
        *listing_450 = true;
        return CURLE_OK;
    }
    return CURLE_FTP_COULDNT_RETR_FILE;
}

DownloadSize ftp_download_size_verdict(const FtpReplies &r, long long rest_at, long long kept, long long kept_size,
                                       long long written, long long *size_in_150) {
    // A copy, so the correction below leaves the caller's replies as they were. With rest_at 600,
    // a 150 naming 400 and 1000 bytes written, the figure becomes 1000.
    FtpReplies sizes = r;
    // Some servers count only the rest in the 150 of a continued transfer.
    if (rest_at > 0 && sizes.size_in_150 >= 0 && sizes.size_in_150 + rest_at == written) sizes.size_in_150 = written;
    *size_in_150 = sizes.size_in_150;
    // Comes before the match, because bytes kept from a file of another size spoil the result even
    // when the total length fits.
    if (kept > 0 && sizes.size_announced != kept_size) return DownloadSize::Changed;
    if (ftp_replies_sizes_match(&sizes, written)) return DownloadSize::Whole;
    bool both = sizes.size_announced >= 0 && sizes.size_in_150 >= 0 && sizes.size_announced != sizes.size_in_150;
    if (both && (written == sizes.size_announced || written == sizes.size_in_150)) return DownloadSize::FiguresDisagree;
    return DownloadSize::Short;
}

UploadHeld ftp_upload_held_verdict(const FtpReplies &r, long long sent_bytes) {
    // Only with SIZE unanswered does the digest's 550 decide, and not when its text speaks of
    // permission, since the file may then exist.
    if (r.digest_reply == 550 && r.size_reply == 0 && !ftp_reply_speaks_of_permission(r.digest_reply_line)) {
        return UploadHeld::MissingByDigest;
    }
    if (r.size_reply == 213 && r.size_announced != sent_bytes) return UploadHeld::SizeDiffers;
    if (ftp_replies_size_says_missing(&r)) return UploadHeld::MissingBySize;
    return UploadHeld::Held;
}

bool ftp_digest_answered(const FtpReplies &r) { return ftp_replies_digest_answered(&r); }

DigestVerdict ftp_digest_verdict(const FtpReplies &r, DigestAlg alg, const char *ours) {
    if (ours == nullptr) return DigestVerdict::Unchecked;
    // The form is checked before comparing, so a digest of another algorithm counts as unread and
    // not as a difference.
    if (!ftp_digest_answered(r) || !ftp_digest_form_fits(alg, r.digest)) return DigestVerdict::Unread;
    return ftp_digest_equal(ours, r.digest) ? DigestVerdict::Agree : DigestVerdict::Differ;
}

bool ftp_checksum_unread(const FtpReplies &r, DigestAlg alg) {
    bool ended = r.transfer_reply >= 200 && r.transfer_reply < 300;
    return ended && alg != DigestAlg::None && !(ftp_digest_answered(r) && ftp_digest_form_fits(alg, r.digest));
}
