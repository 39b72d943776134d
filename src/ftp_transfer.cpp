#include "ftp_transfer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ftp_logger.h"
#include "ftp_response.h"

long g_ftp_stall_seconds = 60;

namespace {

// libcurl's 16 KiB default halves the throughput of large transfers.
constexpr long kReceiveBufferSize = 256L * 1024;
// Larger chunks no longer stay in the CPU cache between being read from the
// file and being sent: 256 KiB cost about 60% more CPU per uploaded byte.
constexpr long kSendBufferSize = 64L * 1024;

// Releases what one attempt allocated, on every path out of it.
struct AttemptResources {
    FTP_ResponseHandler *result;
    curl_slist *cmd_list = nullptr;
    ~AttemptResources() {
        std::free(result->body.str);
        std::free(result->headers.str);
        curl_slist_free_all(cmd_list);
    }
};

bool is_completion_reply(long code) { return code == 226 || code == 250 || code == 200; }

void set_common_options(const FTPInfo *ftp, CURL *curl, const CmdRequest *req, FTP_ResponseHandler *result) {
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(ftp->connection_timeout));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ftp_curl_writer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, result);
    curl_easy_setopt(curl, CURLOPT_URL, req->url);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_FTPPORT, ftp->passive_ftp ? nullptr : "-");
    if (ftp->secure_ssl) {
        // TLS 1.3 uploads were seen to lose their last bytes with this libcurl.
        curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
        curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    }
    // The URL is already percent-encoded; "." and ".." are names for the server.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    // Connecting is bounded above; this bounds a transfer or reply that stalls.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, g_ftp_stall_seconds);
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, g_ftp_stall_seconds);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kSendBufferSize);
}

bool set_delete_options(CURL *curl, const CmdRequest *req, curl_slist **cmd_list) {
    // Sent after libcurl has changed into the file's directory (the URL), so
    // the name resolves the same on a fresh and on a reused connection.
    char delete_cmd[kPathFieldSize];
    int n = std::snprintf(delete_cmd, sizeof delete_cmd, "DELE %s", ftp_remote_file_name(req->remote_file));
    // A cut command would name another file.
    bool fits = n >= 0 && static_cast<size_t>(n) < sizeof delete_cmd;
    if (fits) *cmd_list = curl_slist_append(nullptr, delete_cmd);
    if (*cmd_list == nullptr) {
        ks_logger_error("%s - failed to build the delete command, remote_file: %s", "ftp_setup_curl_params",
                        req->remote_file);
        return false;
    }
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTQUOTE, *cmd_list);
    return true;
}

}  // namespace

bool ftp_setup_curl_params(const FTPInfo *ftp, CURL *curl, CmdRequest *req, curl_slist **cmd_list,
                           FTP_ResponseHandler *result) {
    // Clears every option of an earlier request; the connection stays.
    curl_easy_reset(curl);
    set_common_options(ftp, curl, req, result);

    char credentials[512];
    if (std::snprintf(credentials, sizeof credentials, "%s:%s", ftp->username, ftp->password) < 0) {
        ks_logger_error("%s - failed to build the credentials string", __func__);
        return false;
    }
    // Without them libcurl would log in anonymously and report success.
    CURLcode set = curl_easy_setopt(curl, CURLOPT_USERPWD, credentials);
    explicit_bzero(credentials, sizeof credentials);
    if (set != CURLE_OK) {
        ks_logger_error("%s - cannot set the credentials: %s", __func__, curl_easy_strerror(set));
        return false;
    }

    switch (req->req_type) {
        case RT_UPLOAD: {
            curl_off_t fs = static_cast<curl_off_t>(ftp_utility_file_size(req->file));
            curl_easy_setopt(curl, CURLOPT_HEADERDATA, result);
            curl_easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_MULTICWD));
            curl_easy_setopt(curl, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR_RETRY));
            curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(curl, CURLOPT_READFUNCTION, ftp_curl_reader);
            curl_easy_setopt(curl, CURLOPT_READDATA, req->file);
            curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, fs);
            break;
        }
        case RT_DOWNLOAD: ftp_request_reset_download(req); break;
        case RT_DELETE: return set_delete_options(curl, req, cmd_list);
        case RT_LIST: curl_easy_setopt(curl, CURLOPT_DIRLISTONLY, 1L); break;
        default: ks_logger_notice("%s - Unhandled request type: %d", __func__, static_cast<int>(req->req_type)); break;
    }
    return true;
}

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

size_t ftp_curl_writer(char *data, size_t size, size_t nmemb, void *userp) {
    auto *result = static_cast<FTP_ResponseHandler *>(userp);
    switch (result->req_type) {
        case RT_DOWNLOAD:
            if (result->f == nullptr) {
                ks_logger_error("%s - invalid file pointer", __func__);
                return 0;
            }
            return std::fwrite(data, size, nmemb, result->f);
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
    auto *f = static_cast<FILE *>(userp);
    size_t n = std::fread(ptr, size, nmemb, f);
    // A read error would otherwise look like the end of the file.
    if (n == 0 && std::ferror(f)) return CURL_READFUNC_ABORT;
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

CmdResponse ftp_process_req_response(const CmdRequest *req, FTP_ResponseHandler *result) {
    CmdResponse r {};
    r.code = static_cast<RCode>(result->response_code);
    switch (req->req_type) {
        case RT_LIST:
            // Some servers answer an empty directory with "450 No files found".
            if (is_completion_reply(result->response_code) || result->response_code == 450) {
                r = ftp_ok_response();
                // The names change hands instead of being copied.
                r.result_data = result->body.str;
                result->body = LenString {};
                break;
            }
            r = ftp_extract_error_msg_from_body(result);
            break;
        case RT_DOWNLOAD:
        case RT_UPLOAD:
        case RT_DELETE:
            r = is_completion_reply(result->response_code) ? ftp_ok_response()
                                                           : ftp_extract_error_msg_from_body(result);
            break;
    }
    if (r.code != RC_OK && r.result_msg[0] == '\0' &&
        std::snprintf(r.result_msg, sizeof r.result_msg, "%s", result->headers.str) < 0) {
        ks_logger_error("%s - failed to the result string", __func__);
    }
    return r;
}

CmdResponse ftp_send_req(const FTPInfo *ftp, CmdRequest *req, CURL *curl) {
    CmdResponse res {};
    res.code = RC_ERROR;
    FTP_ResponseHandler result {};
    AttemptResources resources {&result};

    if (curl == nullptr) {
        ks_logger_error("%s - Cannot initialize curl!", __func__);
        return res;
    }
    result.curl = curl;
    result.f = req->file;
    result.req_type = req->req_type;
    if (!ftp_setup_curl_params(ftp, curl, req, &resources.cmd_list, &result)) return res;

    CURLcode curl_ret = curl_easy_perform(curl);
    if (curl_ret != CURLE_OK) return ftp_set_curl_error("curl_easy_perform", curl_ret);
    // A delete is judged by libcurl alone: it has seen DELE answered below 400.
    if (req->req_type == RT_DELETE) return ftp_ok_response();
    if (!ftp_result_zero_terminate(&result)) return ftp_internal_error();
    CURLcode info_ret = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.response_code);
    if (info_ret != CURLE_OK) return ftp_set_curl_error("curl_easy_getinfo", info_ret);
    return ftp_process_req_response(req, &result);
}
