#include "ftp_transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ftp_logger.h"
#include "ftp_response.h"
#include "ftp_resume.h"

long g_ftp_stall_seconds = 60;
long g_ftp_reply_seconds = 120;

namespace {

// libcurl's 16 KiB default halves the throughput of large transfers. Below
// glibc's 128 KiB mmap threshold: a larger buffer is mapped, and once it is
// unmapped glibc raises that threshold and the trim threshold with it, so
// that every host thread's arena ends up keeping half a MiB it never gives
// back.
constexpr long kReceiveBufferSize = 120L * 1024;
// Larger chunks no longer stay in the CPU cache between being read from the
// file and being sent: 256 KiB cost about 60% more CPU per uploaded byte.
constexpr long kSendBufferSize = 64L * 1024;

// How long a session keeps the parsed trust store.
constexpr long kTrustStoreSeconds = 300;

struct SlistHolder {
    curl_slist *list;
    ~SlistHolder() { curl_slist_free_all(list); }
};

// libcurl keeps a parsed trust store for the connections that follow only
// when no CA directory is set; with the one built into Debian's libcurl it
// parses the whole bundle again for every data connection (tens of ms of
// CPU each). Where the built-in bundle exists it alone is the trust source.
bool trust_bundle_alone(CURL *curl) {
    static const bool bundle_present = [curl] {
        char *bundle = nullptr;
        return curl_easy_getinfo(curl, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle != nullptr &&
               access(bundle, R_OK) == 0;
    }();
    return bundle_present;
}

bool is_completion_reply(long code) { return code == 226 || code == 250 || code == 200; }

void set_common_options(const FTPInfo *ftp, CURL *curl, const FtpRequest *req, FTP_ResponseHandler *result) {
    result->tls = ftp->secure_ssl;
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
        // RFC 4217's command first: some servers refuse AUTH SSL, libcurl's default.
        curl_easy_setopt(curl, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
        if (trust_bundle_alone(curl)) {
            curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char *>(nullptr));
            // A CA added to or removed from the system reaches a long session
            // within minutes rather than libcurl's default of a day.
            curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, kTrustStoreSeconds);
        }
    }
    // The URL is already percent-encoded; "." and ".." are names for the server.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    // Connecting is bounded above; this bounds a transfer or reply that stalls.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, g_ftp_stall_seconds);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kSendBufferSize);
}

// "<verb> <the file's whole path>" appended to *list; false when it does not
// fit (a cut command would name another file) or no memory is left.
bool append_path_command(const FTPInfo *ftp, const FtpRequest *req, const char *verb, curl_slist **list) {
    char path[kPathFieldSize];
    char command[kPathFieldSize + 16];
    if (!ftp_command_path(ftp, req->remote_file, path, sizeof path)) return false;
    std::snprintf(command, sizeof command, "%s %s", verb, path);
    curl_slist *longer = curl_slist_append(*list, command);
    if (longer == nullptr) return false;
    *list = longer;
    return true;
}

// After the 226 the server is asked what it holds under the name (a refused
// SIZE does not fail the transfer: '*').
bool set_upload_options(const FTPInfo *ftp, CURL *curl, FtpRequest *req, curl_slist **cmd_list,
                        FTP_ResponseHandler *result) {
    curl_off_t fs = static_cast<curl_off_t>(ftp_utility_file_size(req->file));
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, result);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ftp_curl_reader);
    curl_easy_setopt(curl, CURLOPT_READDATA, req->file);
    curl_off_t kept = req->resume.kept;
    if (kept > 0 && kept < fs && fseeko(req->file, static_cast<off_t>(kept), SEEK_SET) == 0) {
        // The rest, appended to what the server holds (ftp_resume.h).
        ftp_resume_log(req, static_cast<long long>(fs));
        curl_easy_setopt(curl, CURLOPT_APPEND, 1L);
        fs -= kept;
    } else {
        req->resume.kept = 0;
    }
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, fs);
    if (!append_path_command(ftp, req, "*SIZE", cmd_list)) {
        ks_logger_error("%s - failed to build the SIZE command, remote_file: %s", "ftp_setup_curl_params",
                        req->remote_file);
        return false;
    }
    curl_easy_setopt(curl, CURLOPT_POSTQUOTE, *cmd_list);
    return true;
}

// A download that continues after the bytes its file keeps asks for the
// rest right before RETR ('*': a refused REST makes the server send the
// whole file, which ftp_curl_writer then takes from byte 0).
bool continue_download(CURL *curl, FtpRequest *req, FTP_ResponseHandler *result) {
    curl_easy_setopt(curl, CURLOPT_PREQUOTE, static_cast<curl_slist *>(nullptr));
    curl_slist_free_all(result->rest_cmd);
    result->rest_cmd = nullptr;
    auto kept = static_cast<unsigned long long>(req->resume.kept);
    result->writeback = WriteBack {kept, kept, kept};
    result->fit_checked = false;
    if (kept == 0) return true;
    char rest[40];
    std::snprintf(rest, sizeof rest, "*REST %llu", kept);
    result->rest_cmd = curl_slist_append(nullptr, rest);
    if (result->rest_cmd == nullptr) return false;
    curl_easy_setopt(curl, CURLOPT_PREQUOTE, result->rest_cmd);
    ftp_resume_log(req, req->resume.size);
    return true;
}

// What a download sends before its data connection.
curl_slist *download_quote(const FTP_ResponseHandler *result) {
    return result->binary ? result->size_quote->next : result->size_quote;
}

// libcurl would stop storing at SIZE's figure and take that for the whole
// file; it is told to ignore sizes, the SIZE is asked for before RETR and
// every size is checked against what arrived (judge_download). A refused
// SIZE ends the transfer before RETR (perform).
bool set_download_options(const FTPInfo *ftp, CURL *curl, FtpRequest *req, curl_slist **cmd_list,
                          FTP_ResponseHandler *result) {
    if (!ftp_resume_enabled()) req->resume.kept = 0;
    ftp_request_reset_download(req);
    if (!continue_download(curl, req, result)) return false;
    // Before the data connection is opened, so that a refusal is read as the
    // reply to its own command; in binary mode, where servers answer SIZE:
    // the TYPE goes only to a connection that is not known to be in it.
    *cmd_list = curl_slist_append(nullptr, "TYPE I");
    if (*cmd_list == nullptr || !append_path_command(ftp, req, "SIZE", cmd_list)) {
        ks_logger_error("%s - failed to build the SIZE command, remote_file: %s", "ftp_setup_curl_params",
                        req->remote_file);
        return false;
    }
    result->size_quote = *cmd_list;
    curl_easy_setopt(curl, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    curl_easy_setopt(curl, CURLOPT_QUOTE, download_quote(result));
    return true;
}

bool set_delete_options(const FTPInfo *ftp, CURL *curl, const FtpRequest *req, curl_slist **cmd_list) {
    // The whole path, sent after libcurl has made sure the connection is in
    // the login directory, so it resolves the same on a fresh and on a
    // reused connection.
    char path[kPathFieldSize];
    char delete_cmd[kPathFieldSize + 8];
    // A cut command would name another file.
    bool fits = ftp_command_path(ftp, req->remote_file, path, sizeof path);
    if (fits) std::snprintf(delete_cmd, sizeof delete_cmd, "DELE %s", path);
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

bool ftp_setup_curl_params(const FTPInfo *ftp, CURL *curl, FtpRequest *req, curl_slist **cmd_list,
                           FTP_ResponseHandler *result) {
    // Clears every option of an earlier request; the connection stays.
    curl_easy_reset(curl);
    set_common_options(ftp, curl, req, result);

    // Without them libcurl would log in anonymously and report success. Apart,
    // so that a colon in the user name stays in it.
    CURLcode set = curl_easy_setopt(curl, CURLOPT_USERNAME, ftp->username);
    if (set == CURLE_OK) set = curl_easy_setopt(curl, CURLOPT_PASSWORD, ftp->password);
    if (set != CURLE_OK) {
        ks_logger_error("%s - cannot set the credentials: %s", __func__, curl_easy_strerror(set));
        return false;
    }

    // The whole path goes in the command: changing directories would cost
    // round trips (ftp_directories.h), and some servers refuse a bare NLST.
    curl_easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    switch (req->req_type) {
        case RT_UPLOAD: return set_upload_options(ftp, curl, req, cmd_list, result);
        case RT_DOWNLOAD: return set_download_options(ftp, curl, req, cmd_list, result);
        case RT_DELETE: return set_delete_options(ftp, curl, req, cmd_list);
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

CmdResponse ftp_process_req_response(const FtpRequest *req, FTP_ResponseHandler *result) {
    CmdResponse r {};
    r.code = static_cast<RCode>(result->response_code);
    switch (req->req_type) {
        case RT_LIST:
            if (is_completion_reply(result->response_code) || ftp_listing_reply_says_empty(result)) {
                ftp_bare_names(&result->body, result->replies.listed);
                r = ftp_ok_response();
                // The names change hands instead of being copied.
                r.result_data = result->body.str;
                result->body = LenString {};
                break;
            }
            r = ftp_extract_error_msg_from_body(result->response_code);
            break;
        case RT_DOWNLOAD:
        case RT_UPLOAD:
        case RT_DELETE:
            r = is_completion_reply(result->response_code) ? ftp_ok_response()
                                                           : ftp_extract_error_msg_from_body(result->response_code);
            break;
    }
    if (r.code != RC_OK && r.result_msg[0] == '\0' &&
        std::snprintf(r.result_msg, sizeof r.result_msg, "%s", result->headers.str) < 0) {
        ks_logger_error("%s - failed to the result string", __func__);
    }
    return r;
}

// What the server answered, weighed against what libcurl reported.
namespace {

// Seconds added to the reply wait for each this many bytes uploaded.
constexpr curl_off_t kUploadBytesPerReplySecond = 10L * 1024 * 1024;

// Options of the attempt that depend on what it is and on the session.
void set_attempt_options(CURL *curl, FtpRequest *req, FTP_ResponseHandler *result,
                         bool fresh_connection) {
    ftp_replies_watch(curl, &result->replies,
                      req->req_type == RT_DOWNLOAD ? ftp_remote_file_name(req->remote_file) : nullptr);
    // A server may confirm a large upload only once it has stored it.
    long reply_seconds = g_ftp_reply_seconds;
    if (req->req_type == RT_UPLOAD) {
        struct stat st {};
        // The file stays where a continuing upload starts.
        if (fstat(fileno(req->file), &st) == 0) reply_seconds += static_cast<long>(st.st_size / kUploadBytesPerReplySecond);
    }
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, reply_seconds);
    if (fresh_connection) {
        curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    }
}

// libcurl starts a data connection's TLS handshake before it has read the
// reply to STOR or RETR. A server that handshakes only for an accepted
// command closes the connection instead; libcurl then falls back to PASV and
// reads the refusal as the PASV reply (13), or, when the command came after
// a quote command (a download's SIZE), reports the broken handshake (35).
// That refusal is named here as libcurl names it on a plain connection.
bool refusal_may_hide(CURLcode rc) { return rc == CURLE_FTP_WEIRD_PASV_REPLY || rc == CURLE_SSL_CONNECT_ERROR; }

CURLcode refusal_read_as_passive_reply(FTP_ResponseHandler *result, CURLcode rc) {
    const FtpReplies &r = result->replies;
    if (!refusal_may_hide(rc) || r.transfer_reply < 400) return rc;
    if (std::strcmp(r.transfer_verb, "STOR") == 0 || std::strcmp(r.transfer_verb, "APPE") == 0) {
        return CURLE_UPLOAD_FAILED;
    }
    if (std::strcmp(r.transfer_verb, "RETR") == 0) {
        return r.transfer_reply == 550 ? CURLE_REMOTE_FILE_NOT_FOUND : CURLE_FTP_COULDNT_RETR_FILE;
    }
    // A listing's 450 is judged by its text, as on a plain connection.
    if (r.transfer_reply == 450) {
        result->response_code = 450;
        return CURLE_OK;
    }
    return CURLE_FTP_COULDNT_RETR_FILE;
}

CmdResponse sizes_differ(const FtpRequest *req, const FtpReplies &r, curl_off_t written);

// A download succeeds only with the file itself: asked for by its name (when
// memory runs short libcurl may list the directory instead), and whole.
CmdResponse judge_download(const FtpRequest *req, FTP_ResponseHandler *result) {
    const FtpReplies &r = result->replies;
    if (!r.retrieved_by_name) {
        ks_logger_error("%s - the server was not asked for the file (no RETR of %s)", "ftp_send_req",
                        ftp_remote_file_name(req->remote_file));
        return ftp_response_error_str(RC_ERROR, "download: the file was not retrieved");
    }
    auto written = static_cast<curl_off_t>(result->writeback.written);
    FtpReplies sizes = r;
    // Some servers count only the rest in the 150 of a continued transfer.
    curl_off_t from = req->resume.kept;
    if (from > 0 && sizes.size_in_150 >= 0 && sizes.size_in_150 + from == written) sizes.size_in_150 = written;
    if (from > 0 && sizes.size_announced != req->resume.size) {
        ks_logger_error("%s - %s changed during the download (%lld bytes, were %lld)", "ftp_send_req",
                        req->remote_file, static_cast<long long>(sizes.size_announced), req->resume.size);
        return ftp_set_curl_error("curl_easy_perform", CURLE_PARTIAL_FILE);
    }
    if (!ftp_replies_sizes_match(&sizes, written)) return sizes_differ(req, sizes, written);
    return ftp_process_req_response(req, result);
}

// A download whose length is not what the server announced. When SIZE and
// the 150 disagree and the data matches one of them, the server's figures
// are at fault, not the transfer.
CmdResponse sizes_differ(const FtpRequest *req, const FtpReplies &r, curl_off_t written) {
    auto n = [](curl_off_t v) { return static_cast<long long>(v); };
    bool both = r.size_announced >= 0 && r.size_in_150 >= 0 && r.size_announced != r.size_in_150;
    if (both && (written == r.size_announced || written == r.size_in_150)) {
        char msg[200];
        std::snprintf(msg, sizeof msg,
                      "download: the server's figures disagree: SIZE %lld bytes, the 150 reply %lld bytes; %lld arrived",
                      n(r.size_announced), n(r.size_in_150), n(written));
        ks_logger_error("%s - %s: %s", "ftp_send_req", req->remote_file, msg);
        return ftp_response_error_str(CURLE_PARTIAL_FILE, msg);
    }
    ks_logger_error("%s - received %lld bytes of %s, the server announced %lld", "ftp_send_req", n(written),
                    req->remote_file, n(r.size_in_150 >= 0 ? r.size_in_150 : r.size_announced));
    return ftp_set_curl_error("curl_easy_perform", CURLE_PARTIAL_FILE);
}

// An upload is a success only when the name the host gave holds the bytes
// sent, by the server's SIZE after the 226. A server that does not answer
// SIZE keeps its 226 as its word.
CmdResponse judge_upload(const FtpRequest *req, FTP_ResponseHandler *result) {
    const FtpReplies &replies = result->replies;
    // The last reply is the SIZE's; the STOR's own one counts.
    if (replies.transfer_reply != 0) result->response_code = replies.transfer_reply;
    CmdResponse r = ftp_process_req_response(req, result);
    if (r.code != RC_OK) return r;
    auto sent = static_cast<long long>(ftp_utility_file_size(req->file));
    char msg[kPathFieldSize + kReplyLineSize + 100];
    if (replies.size_reply == 213 && replies.size_announced != sent) {
        std::snprintf(msg, sizeof msg, "upload: the server holds %lld bytes under %s, %lld were sent",
                      static_cast<long long>(replies.size_announced), req->remote_file, sent);
        ks_logger_error("%s - %s", "ftp_send_req", msg);
        return ftp_response_error_str(CURLE_PARTIAL_FILE, msg);
    }
    if (ftp_replies_size_says_missing(&replies)) {
        std::snprintf(msg, sizeof msg, "upload: the server answered 226 but holds no file named %s (%s)",
                      req->remote_file, replies.size_reply_line);
        ks_logger_error("%s - %s", "ftp_send_req", msg);
        return ftp_response_error_str(CURLE_UPLOAD_FAILED, msg);
    }
    return r;
}

// One perform on the session, which then knows the connection's transfer type.
CURLcode perform_once(FtpSession *session, FTP_ResponseHandler *result) {
    CURLcode rc = ftp_session_perform(session, result->tls ? &result->replies : nullptr);
    if (result->replies.binary_mode >= 0) session->binary = result->replies.binary_mode == 1;
    return rc;
}

// Once more after a download's first perform, from its quote commands on
// (quote, null: none), watched afresh.
CURLcode perform_download_again(FtpSession *session, FtpRequest *req, FTP_ResponseHandler *result,
                                curl_slist *quote) {
    continue_download(session->curl, req, result);
    ftp_replies_watch(session->curl, &result->replies, ftp_remote_file_name(req->remote_file));
    curl_easy_setopt(session->curl, CURLOPT_QUOTE, quote);
    return perform_once(session, result);
}

// Runs the transfer. A download whose SIZE was refused is a missing file
// when the refusal says so, as RETR would say (some servers also break the
// data connection's TLS handshake for a refused RETR); one refused on a
// connection that had to log in again, without the TYPE that its SIZE
// needs, is asked once more with it; otherwise it is asked for again
// without SIZE.
CURLcode perform(FtpSession *session, FtpRequest *req, FTP_ResponseHandler *result) {
    CURLcode rc = perform_once(session, result);
    if (result->ask_from_zero && rc == CURLE_WRITE_ERROR) {
        result->ask_from_zero = false;
        rc = perform_download_again(session, req, result, download_quote(result));
    }
    const FtpReplies &r = result->replies;
    if (req->req_type != RT_DOWNLOAD || rc != CURLE_QUOTE_ERROR || !ftp_replies_size_refused(&r) ||
        r.transfer_verb[0] != '\0') {
        return rc;
    }
    if (result->binary && r.binary_mode == 0) {
        result->binary = false;
        rc = perform_download_again(session, req, result, download_quote(result));
        if (rc != CURLE_QUOTE_ERROR || !ftp_replies_size_refused(&r) || r.transfer_verb[0] != '\0') return rc;
    }
    if (ftp_replies_size_says_missing(&r)) return CURLE_REMOTE_FILE_NOT_FOUND;
    req->resume.kept = 0;  // nothing could tell a changed file
    ftp_request_reset_download(req);
    return perform_download_again(session, req, result, nullptr);
}

}  // namespace

CmdResponse ftp_judge_attempt(const FtpRequest *req, CURL *curl, CURLcode rc, FTP_ResponseHandler *result) {
    // Some servers refuse the listing of an empty directory (libcurl: 19).
    bool no_files = req->req_type == RT_LIST && ftp_listing_reply_says_empty(result);
    if (rc != CURLE_OK && !no_files) return ftp_set_curl_error("curl_easy_perform", rc);
    // A delete is judged by libcurl alone: it has seen DELE answered below 400.
    if (req->req_type == RT_DELETE) return ftp_ok_response();
    if (!ftp_result_zero_terminate(result)) return ftp_internal_error();
    if (result->response_code == 0) {
        CURLcode info_ret = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result->response_code);
        if (info_ret != CURLE_OK) return ftp_set_curl_error("curl_easy_getinfo", info_ret);
    }
    if (req->req_type == RT_DOWNLOAD) return judge_download(req, result);
    if (req->req_type == RT_UPLOAD) return judge_upload(req, result);
    return ftp_process_req_response(req, result);
}

namespace {

bool is_word_character(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Whether text holds phrase (any case) as whole words.
bool holds_phrase(const char *text, const char *phrase) {
    size_t n = std::strlen(phrase);
    for (const char *at = strcasestr(text, phrase); at != nullptr; at = strcasestr(at + 1, phrase)) {
        bool starts = at == text || !is_word_character(at[-1]);
        if (starts && !is_word_character(at[n])) return true;
    }
    return false;
}

}  // namespace

bool ftp_listing_reply_says_empty(const FTP_ResponseHandler *result) {
    const FtpReplies &r = result->replies;
    if (r.transfer_reply != 450 && r.transfer_reply != 550) return false;
    if (std::strcmp(r.transfer_verb, "NLST") != 0 && std::strcmp(r.transfer_verb, "LIST") != 0) return false;
    // How servers word "no files"; busy, locked or missing is no such thing.
    static const char *const kPhrases[] = {"no files",          "no file found",      "no file(s)",
                                           "no matching files", "directory is empty", "nothing to list"};
    for (const char *phrase : kPhrases) {
        if (holds_phrase(r.transfer_reply_line + 3, phrase)) return true;
    }
    return false;
}

void ftp_bare_names(LenString *body, const char *listed) {
    if (body->str == nullptr) return;
    size_t listed_len = std::strlen(listed);
    size_t out = 0;
    for (size_t at = 0; at < body->len;) {
        const char *line = body->str + at;
        const char *lf = static_cast<const char *>(std::memchr(line, '\n', body->len - at));
        size_t n = lf == nullptr ? body->len - at : static_cast<size_t>(lf - line) + 1;
        size_t end = n;
        while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) --end;
        size_t line_end = end;
        // A server that cannot open the directory may list it as a file of
        // that name: the very path it was asked for.
        bool itself = listed_len > 0 && end == listed_len && std::memcmp(line, listed, end) == 0;
        while (end > 0 && (line[end - 1] == '/' || line[end - 1] == '\r')) --end;
        size_t start = end;
        while (start > 0 && line[start - 1] != '/') --start;
        if (!itself && end > start && !ftp_is_dot_name(line + start, end - start)) {
            // The name, then the line's own ending.
            std::memmove(body->str + out, line + start, end - start);
            out += end - start;
            std::memmove(body->str + out, line + line_end, n - line_end);
            out += n - line_end;
        }
        at += n;
    }
    // The zero byte after the text stays where the text now ends.
    if (out < body->len) body->str[out] = '\0';
    body->len = out;
}

bool ftp_tls_active_mode_broken() {
    const curl_version_info_data *v = curl_version_info(CURLVERSION_NOW);
    unsigned minor = (v->version_num >> 8) & 0xFF;
    return (v->version_num >> 16) == 7 && (minor == 87 || minor == 88);
}

bool ftp_prepare_attempt(const FTPInfo *ftp, FtpSession *session, FtpRequest *req, curl_slist **cmd_list,
                         FTP_ResponseHandler *result) {
    curl_slist_free_all(*cmd_list);
    *cmd_list = nullptr;
    bool fresh_connection = ftp_session_renew(session);
    result->curl = session->curl;
    result->binary = session->binary && !fresh_connection;
    // The download's file starts empty again (ftp_setup_curl_params).
    result->writeback = WriteBack {};
    if (!ftp_setup_curl_params(ftp, session->curl, req, cmd_list, result)) return false;
    set_attempt_options(session->curl, req, result, fresh_connection);
    return true;
}

CURLcode ftp_perform_transfer(FtpSession *session, FtpRequest *req, FTP_ResponseHandler *result) {
    CURLcode rc = perform(session, req, result);
    // A refusal read as a PASV reply leaves that reply unread: no further
    // perform may use the connection, not even within this attempt.
    if (refusal_may_hide(rc)) session->reconnect = true;
    return refusal_read_as_passive_reply(result, rc);
}

namespace {

// The URL of the login directory: "ftp://host:port/".
bool login_url(const char *url, char *out, size_t size) {
    const char *host = std::strstr(url, "://");
    const char *slash = host == nullptr ? nullptr : std::strchr(host + 3, '/');
    if (slash == nullptr || static_cast<size_t>(slash - url) + 2 > size) return false;
    size_t n = static_cast<size_t>(slash - url) + 1;
    std::memcpy(out, url, n);
    out[n] = '\0';
    return true;
}

}  // namespace

void ftp_probe_stored_prefix(const FTPInfo *ftp, FtpSession *session, FtpRequest *req) {
    req->resume.kept = 0;
    FTP_ResponseHandler probe {};
    probe.req_type = RT_UPLOAD;
    AttemptResources resources {&probe};
    ftp_session_renew(session);
    CURL *curl = session->curl;
    probe.curl = curl;
    char url[kUrlFieldSize];
    if (!login_url(req->url, url, sizeof url) || !ftp_setup_curl_params(ftp, curl, req, &resources.cmd_list, &probe)) {
        return;
    }
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_POSTQUOTE, static_cast<curl_slist *>(nullptr));
    // Servers answer SIZE in binary mode only.
    SlistHolder quote {curl_slist_append(nullptr, "TYPE I")};
    if (quote.list == nullptr || !append_path_command(ftp, req, "*SIZE", &quote.list)) return;
    curl_easy_setopt(curl, CURLOPT_QUOTE, quote.list);
    ftp_replies_watch(curl, &probe.replies, nullptr);
    if (perform_once(session, &probe) != CURLE_OK) {
        session->reconnect = true;
        return;
    }
    ftp_resume_upload_from(req, &probe.replies, static_cast<long long>(ftp_utility_file_size(req->file)));
}
