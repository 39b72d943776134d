// SPDX-License-Identifier: Apache-2.0
#include "ftp_resume.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ftp_logger.h"

long long g_ftp_resume_min_upload = 8LL * 1024 * 1024;
long long g_ftp_resume_min_download = 8LL * 1024 * 1024;

bool ftp_resume_enabled() {
    const char *v = std::getenv("FTPD_RESUME");
    return v == nullptr || std::strcmp(v, "0") != 0;
}

void ftp_resume_drop_download(FtpRequest *req, const char *why) {
    ResumeState &s = req->resume;
    if (s.kept > 0) {
        ks_logger_notice("%s %s %s: the %lld bytes kept are dropped (%s), the next attempt starts from byte 0",
                         ftp_request_label(req), req->local_file, req->remote_file, s.kept, why);
    }
    s.kept = 0;
    s.rest_at = 0;
    s.mtime_known = false;
}

void ftp_resume_note_download(FtpRequest *req, const FtpReplies *r, unsigned long long total, bool succeeded,
                              bool untrusted, bool digest_offered) {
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
    bool continued = s.kept > 0;
    if (req->restore.once) digest_offered = false;  // its time is the proof
    s.kept = kept;
    const char *why = nullptr;
    if (succeeded || !ftp_resume_enabled() || kept <= 0) {
        why = "";
    } else if (untrusted) {
        why = "the server's checksum of the file disowns them";
    } else if (!of_the_file) {
        why = "they are not the file's";
    } else if (size <= 0 || kept > size || !figures_agree) {
        why = size <= 0 ? "the server gave no size" : "they do not fit the size the server gave";
    } else if (!req->restore.once && size < g_ftp_resume_min_download) {
        why = "the file is too small to be worth continuing";
    } else if (!digest_offered && !continued && (r->mdtm_reply != 213 || r->mdtm[0] == '\0')) {
        why = "no modification time was had before their RETR";
    }
    if (why != nullptr) {
        if (why[0] == '\0') s.kept = 0;
        ftp_resume_drop_download(req, why);
        return;
    }
    s.size = size;
    // The validator is the file's time before the RETR whose bytes are kept;
    // an attempt that continued them had it compared already.
    if (!continued && !digest_offered) {
        std::memcpy(s.mtime, r->mdtm, sizeof s.mtime);
        s.mtime_known = true;
    }
}

bool ftp_resume_download_needs_mtime(const FtpRequest *req, DigestAlg alg) {
    return req->resume.kept > 0 && (alg == DigestAlg::None || req->restore.once);
}

void ftp_resume_note_mtime(FtpRequest *req, const FtpReplies *probe) {
    ResumeState &s = req->resume;
    if (probe->mdtm_reply != 213 || probe->mdtm[0] == '\0') {
        // A server still down, say: the next attempt proves them or not.
        ks_logger_notice("%s %s %s: the server did not answer MDTM after the failed attempt (%s): the %lld bytes "
                         "kept wait for the next attempt's proof",
                         ftp_request_label(req), req->local_file, req->remote_file,
                         probe->mdtm_reply != 0 ? probe->last_reply : "no answer", s.kept);
        return;
    }
    if (!s.mtime_known || std::strcmp(probe->mdtm, s.mtime) != 0) {
        char why[160];
        std::snprintf(why, sizeof why, "the file's modification time is now %s, it was %s before their RETR",
                      probe->mdtm, s.mtime_known ? s.mtime : "not known");
        ftp_resume_drop_download(req, why);
    }
}

bool ftp_resume_download_validates(const FtpRequest *req, DigestAlg alg) {
    if (!ftp_resume_enabled()) return false;
    // A stream's kept bytes cannot be digested again: its time proves them.
    if (req->restore.once) return true;
    if (alg != DigestAlg::None) return false;
    if (req->resume.kept > 0) return true;
    return req->resume.size >= g_ftp_resume_min_download;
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
