#include "ftp_attempt_sink.h"

#include <cerrno>
#include <cstdlib>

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

// Weighs a continuing download's first bytes against the kept ones; false
// ends the transfer, which is then asked for again from byte 0 (perform).
bool download_fits(FTP_ResponseHandler *result) {
    result->fit_checked = true;
    FtpRequest *req = result->req;
    if (req == nullptr) return true;
    ResumeFit fit = ftp_resume_fit(req, &result->replies);
    if (fit == ResumeFit::Continues) return true;
    ks_logger_notice("%s %s %s: %s, starting over from byte 0", ftp_req_type_str(req->req_type), req->local_file,
                     req->remote_file, fit == ResumeFit::FromZero ? "REST refused" : "the file changed");
    req->resume.kept = 0;
    ftp_request_reset_download(req);
    result->writeback = WriteBack {};
    result->ask_from_zero = fit == ResumeFit::Changed;
    return fit == ResumeFit::FromZero;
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
                size_t n = std::fwrite(data, size, nmemb, result->f);
                if (n == nmemb && !ftp_writeback_advance(&result->writeback, result->f, size * nmemb)) return 0;
                return n;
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
    // the end libcurl sees, and it reads the server's reply.
    if (result->session != nullptr && ftp_session_divert_ended_upload(result->session, &result->replies)) return 0;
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
