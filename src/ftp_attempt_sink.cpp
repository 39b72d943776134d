// SPDX-License-Identifier: Apache-2.0
#include "ftp_attempt_sink.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ftp_logger.h"
#include "ftp_resume.h"

size_t ftp_utility_file_size(FILE *f) {
    if (f == nullptr) return 0;
    size_t size = 0;
    std::fseek(f, 0, SEEK_END);
    long end = std::ftell(f);
    if (end == -1) {
        ks_logger_error("%s - ftell error: %d", __func__, errno);
    } else {
        size = static_cast<size_t>(end);
    }
    std::fseek(f, 0, SEEK_SET);
    std::clearerr(f);
    return size;
}

namespace {

// The kept bytes go; asked again (changed) or taken as they come (REST refused).
void start_from_zero(FTP_ResponseHandler *result, bool changed) {
    FtpRequest *req = result->req;
    req->resume.kept = 0;
    req->resume.rest_at = 0;
    ftp_request_reset_download(req);
    result->writeback = WriteBack {};
    result->overlap_len = result->overlap_seen = 0;
    if (result->digest.running()) result->digest.start(result->digest.alg());
    result->ask_from_zero = changed;
}

// Weighs a continuing download's first bytes against the kept ones; false
// ends the transfer, which is then asked for again from byte 0 (perform).
bool download_fits(FTP_ResponseHandler *result) {
    result->fit_checked = true;
    FtpRequest *req = result->req;
    if (req == nullptr) return true;
    ResumeFit fit = ftp_resume_fit(req, &result->replies, result->prefix_digest);
    if (fit == ResumeFit::Continues) return true;
    ks_logger_notice("%s %s %s: %s, starting over from byte 0", ftp_req_type_str(req->req_type), req->local_file,
                     req->remote_file, fit == ResumeFit::FromZero ? "REST refused" : "the file changed");
    start_from_zero(result, fit == ResumeFit::Changed);
    return fit == ResumeFit::FromZero;
}

// The bytes that repeat the end of the kept ones: false (the file changed)
// when they differ. Advances data and size past them.
bool overlap_matches(FTP_ResponseHandler *result, const char **data, size_t *size) {
    size_t n = result->overlap_len - result->overlap_seen;
    if (n > *size) n = *size;
    if (std::memcmp(*data, result->overlap + result->overlap_seen, n) != 0) {
        FtpRequest *req = result->req;
        ks_logger_notice("%s %s %s: the file changed (its bytes before byte %lld differ), starting over from byte 0",
                         ftp_req_type_str(req->req_type), req->local_file, req->remote_file, req->resume.kept);
        start_from_zero(result, true);
        return false;
    }
    result->overlap_seen += n;
    *data += n;
    *size -= n;
    return true;
}

}  // namespace

size_t ftp_curl_writer(char *data, size_t size, size_t nmemb, void *userp) {
    auto *result = static_cast<FTP_ResponseHandler *>(userp);
    switch (result->req_type) {
        case RT_DOWNLOAD:
            if (result->f == nullptr) {
                ks_logger_error("%s - invalid file pointer", __func__);
                return 0;
            }
            if (!result->fit_checked && !download_fits(result)) return 0;
            {
                const char *rest = data;
                size_t n = size * nmemb;
                if (result->overlap_seen < result->overlap_len && !overlap_matches(result, &rest, &n)) return 0;
                if (n == 0) return size * nmemb;
                if (std::fwrite(rest, 1, n, result->f) != n) return 0;
                result->digest.add(rest, n);
                if (!ftp_writeback_advance(&result->writeback, result->f, n)) return 0;
                return size * nmemb;
            }
        case RT_UPLOAD:
        case RT_DELETE:
        case RT_LIST:
            if (!str_len_string_append(&result->body, data, size * nmemb)) {
                ks_logger_error("%s - cannot append received data to the internal buffer (out of memory?)", __func__);
                return 0;
            }
            return size * nmemb;
    }
    ks_logger_notice("%s - request type not handled!, req_type: %d", __func__, static_cast<int>(result->req_type));
    return 0;
}

size_t ftp_curl_reader(char *ptr, size_t size, size_t nmemb, void *userp) {
    auto *result = static_cast<FTP_ResponseHandler *>(userp);
    if (result->replies.upload_ended_by_server) return 0;
    FILE *f = result->req->file;
    size_t n = std::fread(ptr, size, nmemb, f);
    // A read error would otherwise look like the end of the file.
    if (n == 0 && std::ferror(f)) return CURL_READFUNC_ABORT;
    // Looked at right before libcurl sends: an end the server made is then
    // the end libcurl sees, and it reads the server's reply. The piece just
    // read is not sent: the source's position stays where the sent bytes end.
    if (result->session != nullptr && ftp_session_divert_ended_upload(result->session, &result->replies)) {
        fseeko(f, -static_cast<off_t>(n * size), SEEK_CUR);
        return 0;
    }
    // Only what goes to the server counts for its checksum.
    result->digest.add(ptr, n * size);
    return n;
}

bool ftp_result_zero_terminate(FTP_ResponseHandler *result) {
    if (!str_len_string_zero_terminate(&result->body)) {
        ks_logger_error("%s - cannot zero terminate the received body string", __func__);
        return false;
    }
    if (!str_len_string_zero_terminate(&result->headers)) {
        ks_logger_error("%s - cannot zero terminate the received headers string", __func__);
        return false;
    }
    return true;
}
