#include "ftp_resume.h"

#include <cstdlib>
#include <cstring>

#include "ftp_logger.h"

bool ftp_resume_enabled() {
    const char *v = std::getenv("FTPD_RESUME");
    return v == nullptr || std::strcmp(v, "0") != 0;
}

void ftp_resume_note_download(FtpRequest *req, const FtpReplies *r, unsigned long long total, bool succeeded) {
    ResumeState &s = req->resume;
    auto kept = static_cast<long long>(total);
    // Only a size the server gave can tell the next attempt that the file is
    // still the one these bytes came from.
    long long size = r->size_reply == 213 ? static_cast<long long>(r->size_announced) : -1;
    // An attempt that ended before asking leaves what was kept as it was.
    if (!succeeded && r->size_reply == 0 && kept == s.kept) return;
    bool figures_agree = r->size_in_150 < 0 || r->size_in_150 == size || r->size_in_150 == size - s.kept;
    // Bytes of anything but the file's RETR (libcurl short of memory lists the
    // directory instead) are no prefix of it.
    bool of_the_file = r->retrieved_by_name && std::strcmp(r->transfer_verb, "RETR") == 0;
    if (succeeded || !ftp_resume_enabled() || !of_the_file || size <= 0 || kept <= 0 || kept >= size ||
        !figures_agree) {
        s.kept = 0;
        return;
    }
    s.kept = kept;
    s.size = size;
}

ResumeFit ftp_resume_fit(const FtpRequest *req, const FtpReplies *r) {
    if (req->resume.kept <= 0) return ResumeFit::Continues;
    if (r->rest_reply < 300 || r->rest_reply >= 400) return ResumeFit::FromZero;
    if (r->size_reply != 213 || r->size_announced != req->resume.size) return ResumeFit::Changed;
    return ResumeFit::Continues;
}

void ftp_resume_note_upload(FtpRequest *req, const FtpReplies *r, long long read_end, bool succeeded) {
    ResumeState &s = req->resume;
    if (succeeded) {
        s = ResumeState {};
        return;
    }
    // A STOR from byte 0 that the server took has replaced what was there;
    // one it refused after its 150 left nothing of ours to continue.
    if (r->transfer_accepted && r->transfer_reply < 450) s.stored = true;
    if (std::strcmp(r->transfer_verb, "APPE") == 0 && r->transfer_reply >= 500) s.append_refused = true;
    // The server can hold no byte that was never read for sending.
    if (read_end > s.sent_end) s.sent_end = read_end;
}

bool ftp_resume_upload_wanted(const FtpRequest *req) {
    return ftp_resume_enabled() && req->resume.stored && !req->resume.append_refused && req->resume.sent_end > 0;
}

void ftp_resume_upload_from(FtpRequest *req, const FtpReplies *probe, long long source_size) {
    ResumeState &s = req->resume;
    long long held = probe->size_reply == 213 ? static_cast<long long>(probe->size_announced) : -1;
    // Larger than the source, of no known size, or more than was sent: not
    // (only) ours.
    s.kept = held > 0 && held < source_size && held <= s.sent_end ? held : 0;
}

void ftp_resume_log(const FtpRequest *req, long long of) {
    ks_logger_notice("%s %s %s continuing at byte %lld of %lld", ftp_req_type_str(req->req_type), req->local_file,
                     req->remote_file, req->resume.kept, of);
}
