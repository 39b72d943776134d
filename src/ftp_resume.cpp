// SPDX-License-Identifier: Apache-2.0
#include "ftp_resume.h"

#include <cstdlib>
#include <cstring>

#include "ftp_logger.h"

long long g_ftp_resume_min_upload = 8LL * 1024 * 1024;

bool ftp_resume_enabled() {
    const char *v = std::getenv("FTPD_RESUME");
    return v == nullptr || std::strcmp(v, "0") != 0;
}

void ftp_resume_note_download(FtpRequest *req, const FtpReplies *r, unsigned long long total, bool succeeded,
                              bool untrusted) {
    ResumeState &s = req->resume;
    auto kept = static_cast<long long>(total);
    // Only a size the server gave can tell the next attempt that the file is
    // still the one these bytes came from.
    long long size = r->size_reply == 213 ? static_cast<long long>(r->size_announced) : -1;
    // An attempt that ended before asking leaves what was kept as it was.
    if (!succeeded && !untrusted && r->size_reply == 0 && kept == s.kept) return;
    bool figures_agree = r->size_in_150 < 0 || r->size_in_150 == size || r->size_in_150 == size - s.rest_at;
    // Bytes of anything but the file's RETR (libcurl short of memory lists the
    // directory instead) are no prefix of it.
    bool of_the_file = r->retrieved_by_name && std::strcmp(r->transfer_verb, "RETR") == 0;
    s.mtime_known = false;
    // All of it may have come with the end reply lost: kept == size.
    if (succeeded || untrusted || !ftp_resume_enabled() || !of_the_file || size <= 0 || kept <= 0 || kept > size ||
        !figures_agree) {
        s.kept = 0;
        s.rest_at = 0;
        return;
    }
    s.kept = kept;
    s.size = size;
}

bool ftp_resume_download_needs_mtime(const FtpRequest *req, DigestAlg alg) {
    return req->resume.kept > 0 && alg == DigestAlg::None;
}

void ftp_resume_note_mtime(FtpRequest *req, const FtpReplies *probe) {
    ResumeState &s = req->resume;
    s.mtime_known = probe->mdtm_reply == 213 && probe->mdtm[0] != '\0';
    if (!s.mtime_known) {
        s.kept = 0;
        return;
    }
    std::memcpy(s.mtime, probe->mdtm, sizeof s.mtime);
}

ResumeFit ftp_resume_fit(const FtpRequest *req, const FtpReplies *r, const char *prefix_digest) {
    const ResumeState &s = req->resume;
    if (s.kept <= 0) return ResumeFit::Continues;
    if (r->rest_reply < 300 || r->rest_reply >= 400) return ResumeFit::FromZero;
    if (r->size_reply != 213 || r->size_announced != s.size) return ResumeFit::Changed;
    if (prefix_digest[0] != '\0') {
        return ftp_replies_digest_answered(r) && ftp_digest_equal(prefix_digest, r->digest) ? ResumeFit::Continues
                                                                                  : ResumeFit::Changed;
    }
    bool same_time = s.mtime_known && r->mdtm_reply == 213 && std::strcmp(r->mdtm, s.mtime) == 0;
    return same_time ? ResumeFit::Continues : ResumeFit::Changed;
}

void ftp_resume_note_upload(FtpRequest *req, const FtpReplies *r, long long read_end, long long source_size,
                            bool succeeded) {
    ResumeState &s = req->resume;
    if (succeeded) {
        s = ResumeState {};
        return;
    }
    s.proven_whole = false;
    bool stor = std::strcmp(r->transfer_verb, "STOR") == 0;
    bool appe = std::strcmp(r->transfer_verb, "APPE") == 0;
    if (stor && r->transfer_accepted && r->transfer_reply < 500) {
        // A STOR from byte 0 that the server took has replaced what was there
        // (one it refused after its 150 with a 5xx left nothing of ours to
        // continue; a 4xx is transient); the name's time before it tells an
        // older file from this one's bytes.
        s.stored = true;
        s.mtime_known = r->mdtm_reply == 213 || r->mdtm_reply == 550;
        std::memcpy(s.mtime, r->mdtm_reply == 213 ? r->mdtm : "", r->mdtm_reply == 213 ? sizeof s.mtime : 1);
    }
    if (appe && r->transfer_reply >= 500) s.append_refused = true;
    // An APPE the server took and completed, whose result was judged wrong: a
    // server that does not append (one that writes each upload anew) gets the
    // whole file from now on.
    if (appe && r->transfer_reply >= 200 && r->transfer_reply < 300) s.append_refused = true;
    // The server can hold no byte that was never read for sending.
    if (read_end > s.sent_end) s.sent_end = read_end;
    if (read_end < source_size || !(stor || appe) || !r->transfer_accepted) s.source_digest[0] = '\0';
}

bool ftp_resume_upload_wanted(const FtpRequest *req) {
    return ftp_resume_enabled() && req->resume.stored && !req->resume.append_refused && req->resume.sent_end > 0;
}

long long ftp_resume_upload_held(const FtpRequest *req, const FtpReplies *probe, long long source_size) {
    const ResumeState &s = req->resume;
    long long held = probe->size_reply == 213 ? static_cast<long long>(probe->size_announced) : -1;
    // Larger than the source, of no known size, or more than was sent: not
    // (only) ours.
    if (held <= 0 || held > source_size || held > s.sent_end) return 0;
    return held;
}

namespace {

// MDTM's "YYYYMMDDHHMMSS[.sss]": later by its digits, a fraction counting
// only where both have one.
bool later(const char *a, const char *b) {
    int c = std::strncmp(a, b, 14);
    if (c != 0) return c > 0;
    if (a[14] != '.' || b[14] != '.') return false;
    return std::strcmp(a + 15, b + 15) > 0;
}

}  // namespace

bool ftp_resume_upload_modified_since(const FtpRequest *req, const FtpReplies *probe) {
    const ResumeState &s = req->resume;
    if (!s.mtime_known || probe->mdtm_reply != 213 || probe->mdtm[0] == '\0') return false;
    return s.mtime[0] == '\0' || later(probe->mdtm, s.mtime);
}

void ftp_resume_log_restart(const FtpRequest *req, const char *why) {
    ks_logger_notice("%s %s %s: %s, sending the whole file", ftp_request_label(req), req->local_file,
                     req->remote_file, why);
}

const char *ftp_resume_upload_not_wanted(const FtpRequest *req) {
    const ResumeState &s = req->resume;
    if (s.sent_end <= 0 || ftp_resume_upload_wanted(req)) return nullptr;
    if (!ftp_resume_enabled()) return "continuing is turned off (FTPD_RESUME=0)";
    if (s.append_refused) return "the server takes no APPE of it";
    return "the server took no STOR of it that a retry could continue";
}

void ftp_resume_log(const FtpRequest *req, long long of) {
    ks_logger_notice("%s %s %s continuing at byte %lld of %lld", ftp_request_label(req), req->local_file,
                     req->remote_file, req->resume.kept, of);
}
