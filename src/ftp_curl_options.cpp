// SPDX-License-Identifier: Apache-2.0
#include "ftp_curl_options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cstdio>

#include "ftp_logger.h"
#include "ftp_proxy.h"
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

// OpenSSL reads the alert that ends a TLS stream (close_notify); libcurl
// 7.88 takes a data connection that ends without it for a whole one. A
// listing has no size to check its end against, so the alerts read on its
// connections are counted on the session (which outlives them) to tell a
// cut listing from a whole one.
void note_tls_alert(const SSL *ssl, int where, int value) {
    if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (value & 0xff) != SSL_AD_CLOSE_NOTIFY) return;
    auto *session = static_cast<FtpSession *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (session != nullptr) ++session->tls_close_notifies;
}

CURLcode watch_tls_end(CURL *, void *ssl_ctx, void *session) {
    auto *ctx = static_cast<SSL_CTX *>(ssl_ctx);
    SSL_CTX_set_app_data(ctx, session);
    SSL_CTX_set_info_callback(ctx, note_tls_alert);
    return CURLE_OK;
}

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

}  // namespace

bool ftp_append_path_command(const FTPInfo *ftp, const FtpRequest *req, const char *verb, curl_slist **list) {
    char path[kPathFieldSize];
    char command[kPathFieldSize + 16];
    if (!ftp_command_path(ftp, req->remote_file, path, sizeof path)) return false;
    std::snprintf(command, sizeof command, "%s %s", verb, path);
    curl_slist *longer = curl_slist_append(*list, command);
    if (longer == nullptr) return false;
    *list = longer;
    return true;
}

namespace {

// After the 226 the server is asked what it holds under the name (a refused
// SIZE does not fail the transfer: '*').
bool set_upload_options(const FTPInfo *ftp, CURL *curl, FtpRequest *req, curl_slist **cmd_list,
                        FTP_ResponseHandler *result) {
    curl_off_t fs = static_cast<curl_off_t>(ftp_utility_file_size(req->file));
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, result);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ftp_curl_reader);
    curl_easy_setopt(curl, CURLOPT_READDATA, result);
    curl_off_t kept = req->resume.kept;
    // A continuing upload's digest was primed with the prefix the server
    // proved to hold (ftp_probe_stored_prefix).
    bool primed = result->digest_alg == DigestAlg::None ||
                  (result->digest.running() && result->digest.length() == static_cast<unsigned long long>(kept));
    if (kept > 0 && kept < fs && primed && fseeko(req->file, static_cast<off_t>(kept), SEEK_SET) == 0) {
        // The rest, appended to what the server holds (ftp_resume.h).
        ftp_resume_log(req, static_cast<long long>(fs));
        curl_easy_setopt(curl, CURLOPT_APPEND, 1L);
        fs -= kept;
    } else {
        req->resume.kept = 0;
        result->digest.stop();
        if (result->digest_alg != DigestAlg::None) result->digest.start(result->digest_alg);
    }
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, fs);
    curl_slist_free_all(result->pre_cmd);
    result->pre_cmd = nullptr;
    // Where no checksum can prove a stored prefix this upload's, the name's
    // time before the STOR can tell an older file from it; small files are
    // sent whole again instead of paying the round trip.
    bool note_time = !result->digest.running() && req->resume.kept == 0 && ftp_resume_enabled() &&
                     fs >= g_ftp_resume_min_upload;
    if (note_time) {
        if (!ftp_append_path_command(ftp, req, "*MDTM", &result->pre_cmd)) return false;
        curl_easy_setopt(curl, CURLOPT_PREQUOTE, result->pre_cmd);
    }
    // After the 226 the server's checksum of the name where it offers one
    // (which proves the size too), else its SIZE.
    char verb[16];
    std::snprintf(verb, sizeof verb, "*%s", result->digest.running() ? ftp_digest_command(result->digest.alg()) : "SIZE");
    if (!ftp_append_path_command(ftp, req, verb, cmd_list)) {
        ks_logger_error("%s - failed to build the %s command, remote_file: %s", "ftp_setup_curl_params", verb + 1,
                        req->remote_file);
        return false;
    }
    curl_easy_setopt(curl, CURLOPT_POSTQUOTE, *cmd_list);
    return true;
}

}  // namespace

// A download that continues after the bytes its file keeps asks for the
// rest right before RETR ('*': a refused REST makes the server send the
// whole file, which ftp_curl_writer then takes from byte 0).
namespace {

// What proves a continuing download's kept bytes the file's: the server's
// checksum of their range, compared with ours of them, or the file's
// modification time; and the kept bytes' end, which the first bytes that
// arrive repeat. False when the kept bytes cannot be read back (nothing is
// then continued).
bool prepare_proof(const FTPInfo *ftp, FtpRequest *req, FTP_ResponseHandler *result) {
    long long kept = req->resume.kept;
    long long overlap = kept < kResumeOverlap ? kept : kResumeOverlap;
    req->resume.rest_at = kept - overlap;
    int fd = fileno(req->file);
    if (pread(fd, result->overlap, static_cast<size_t>(overlap), static_cast<off_t>(kept - overlap)) != overlap) return false;
    result->overlap_len = static_cast<size_t>(overlap);
    char path[kPathFieldSize];
    char proof[kPathFieldSize + 64];
    if (!ftp_command_path(ftp, req->remote_file, path, sizeof path)) return false;
    if (result->digest.running()) {
        if (!ftp_digest_file_prefix(&result->digest, fd, kept) || !result->digest.hex(result->prefix_digest)) return false;
        std::snprintf(proof, sizeof proof, "*%s %s 0 %lld", ftp_digest_command(result->digest.alg()), path, kept);
    } else {
        std::snprintf(proof, sizeof proof, "*MDTM %s", path);
    }
    result->pre_cmd = curl_slist_append(nullptr, proof);
    if (result->pre_cmd == nullptr) return false;
    return true;
}

}  // namespace

bool ftp_continue_download(const FTPInfo *ftp, CURL *curl, FtpRequest *req, FTP_ResponseHandler *result) {
    curl_easy_setopt(curl, CURLOPT_PREQUOTE, static_cast<curl_slist *>(nullptr));
    curl_slist_free_all(result->pre_cmd);
    result->pre_cmd = nullptr;
    result->overlap_len = result->overlap_seen = 0;
    result->prefix_digest[0] = '\0';
    result->digest.stop();
    if (result->digest_alg != DigestAlg::None) result->digest.start(result->digest_alg);
    if (req->resume.kept > 0 && (ftp == nullptr || !prepare_proof(ftp, req, result))) {
        curl_slist_free_all(result->pre_cmd);
        result->pre_cmd = nullptr;
        result->overlap_len = 0;
        req->resume.kept = 0;
        ftp_request_reset_download(req);
        if (result->digest.running()) result->digest.start(result->digest_alg);
    }
    auto kept = static_cast<unsigned long long>(req->resume.kept);
    result->writeback = WriteBack {kept, kept, kept};
    result->fit_checked = false;
    if (kept == 0) {
        req->resume.rest_at = 0;
        return true;
    }
    char rest[40];
    std::snprintf(rest, sizeof rest, "*REST %lld", req->resume.rest_at);
    curl_slist *longer = curl_slist_append(result->pre_cmd, rest);
    if (longer == nullptr) return false;
    result->pre_cmd = longer;
    curl_easy_setopt(curl, CURLOPT_PREQUOTE, result->pre_cmd);
    ftp_resume_log(req, req->resume.size);
    return true;
}

curl_slist *ftp_download_quote(const FTP_ResponseHandler *result) {
    return result->binary ? result->size_quote->next : result->size_quote;
}

namespace {

// libcurl would stop storing at SIZE's figure and take that for the whole
// file; it is told to ignore sizes, the SIZE is asked for before RETR and
// every size is checked against what arrived (judge_download). A refused
// SIZE ends the transfer before RETR (perform).
bool set_download_options(const FTPInfo *ftp, CURL *curl, FtpRequest *req, curl_slist **cmd_list,
                          FTP_ResponseHandler *result) {
    if (!ftp_resume_enabled()) req->resume.kept = 0;
    ftp_request_reset_download(req);
    if (!ftp_continue_download(ftp, curl, req, result)) return false;
    // What arrived is checked against the server's checksum of the file
    // before it takes the target's place.
    if (result->digest.running()) {
        char verb[16];
        std::snprintf(verb, sizeof verb, "*%s", ftp_digest_command(result->digest.alg()));
        if (!ftp_append_path_command(ftp, req, verb, &result->post_cmd)) return false;
        curl_easy_setopt(curl, CURLOPT_POSTQUOTE, result->post_cmd);
    }
    // Before the data connection is opened, so that a refusal is read as the
    // reply to its own command; in binary mode, where servers answer SIZE:
    // the TYPE goes only to a connection that is not known to be in it.
    *cmd_list = curl_slist_append(nullptr, "TYPE I");
    if (*cmd_list == nullptr || !ftp_append_path_command(ftp, req, "SIZE", cmd_list)) {
        ks_logger_error("%s - failed to build the SIZE command, remote_file: %s", "ftp_setup_curl_params",
                        req->remote_file);
        return false;
    }
    result->size_quote = *cmd_list;
    curl_easy_setopt(curl, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    curl_easy_setopt(curl, CURLOPT_QUOTE, ftp_download_quote(result));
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

bool ftp_setup_connection(const FTPInfo *ftp, CURL *curl, const FtpRequest *req, FTP_ResponseHandler *result) {
    // Clears every option of an earlier request; the connection stays.
    curl_easy_reset(curl);
    set_common_options(ftp, curl, req, result);
    if (!ftp_proxy_apply(curl)) {
        ks_logger_error("%s - FTPD_PROXY names no SOCKS5 or HTTP proxy", __func__);
        return false;
    }

    // Without them libcurl would log in anonymously and report success. Apart,
    // so that a colon in the user name stays in it.
    CURLcode set = curl_easy_setopt(curl, CURLOPT_USERNAME, ftp->username);
    if (set == CURLE_OK) set = curl_easy_setopt(curl, CURLOPT_PASSWORD, ftp->password);
    if (set != CURLE_OK) {
        ks_logger_error("%s - cannot set the credentials: %s", "ftp_setup_curl_params", curl_easy_strerror(set));
        return false;
    }

    // The whole path goes in the command: changing directories would cost
    // round trips (ftp_directories.h), and some servers refuse a bare NLST.
    curl_easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    return true;
}

bool ftp_setup_curl_params(const FTPInfo *ftp, CURL *curl, FtpRequest *req, curl_slist **cmd_list,
                           FTP_ResponseHandler *result) {
    if (!ftp_setup_connection(ftp, curl, req, result)) return false;
    curl_slist_free_all(result->post_cmd);
    result->post_cmd = nullptr;
    switch (req->req_type) {
        case RT_UPLOAD: return set_upload_options(ftp, curl, req, cmd_list, result);
        case RT_DOWNLOAD: return set_download_options(ftp, curl, req, cmd_list, result);
        case RT_DELETE: return set_delete_options(ftp, curl, req, cmd_list);
        case RT_LIST: curl_easy_setopt(curl, CURLOPT_DIRLISTONLY, 1L); break;
        default: ks_logger_notice("%s - Unhandled request type: %d", __func__, static_cast<int>(req->req_type)); break;
    }
    return true;
}

namespace {

// Seconds added to the reply wait for each this many bytes the server stores
// or reads for its checksum.
constexpr curl_off_t kBytesPerReplySecond = 10L * 1024 * 1024;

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
        if (fstat(fileno(req->file), &st) == 0) reply_seconds += static_cast<long>(st.st_size / kBytesPerReplySecond);
    } else if (req->req_type == RT_DOWNLOAD && result->digest_alg != DigestAlg::None && req->resume.size > 0) {
        // The server's checksum of a file it reads whole, where its size is known.
        reply_seconds += static_cast<long>(req->resume.size / kBytesPerReplySecond);
    }
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, reply_seconds);
    if (fresh_connection) {
        curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    }
}

}  // namespace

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
    result->session = session;
    result->binary = session->binary && !fresh_connection;
    result->digest_alg = session->digest;
    // The download's file starts empty again (ftp_setup_curl_params).
    result->writeback = WriteBack {};
    if (!ftp_setup_curl_params(ftp, session->curl, req, cmd_list, result)) return false;
    set_attempt_options(session->curl, req, result, fresh_connection);
    if (ftp->secure_ssl && req->req_type == RT_LIST) {
        curl_easy_setopt(session->curl, CURLOPT_SSL_CTX_FUNCTION, watch_tls_end);
        curl_easy_setopt(session->curl, CURLOPT_SSL_CTX_DATA, session);
    }
    return true;
}
