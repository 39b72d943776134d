// SPDX-License-Identifier: Apache-2.0
#include "ftp_curl_options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cstdio>

#include "ftp_logger.h"
#include "ftp_proxy.h"

long g_ftp_stall_seconds = 60;
long g_ftp_floor_seconds = 300;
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

void set_common_options(const FTPInfo *ftp, CURL *curl, const FtpRequest *req, FTP_ResponseHandler *attempt) {
    attempt->tls = ftp->secure_ssl;
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(ftp->connection_timeout));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ftp_body_writer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, attempt);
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
    // The floor beside it, for a trickle above it.
    attempt->floor = FloorWindow {};
    attempt->floor.window_ms = g_ftp_floor_seconds * 1000;
    attempt->floor.quiet_ms = g_ftp_stall_seconds * 1000;
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, ftp_floor_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, attempt);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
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

bool ftp_setup_connection(const FTPInfo *ftp, CURL *curl, const FtpRequest *req, FTP_ResponseHandler *attempt) {
    // Clears every option of an earlier request; the connection stays.
    curl_easy_reset(curl);
    set_common_options(ftp, curl, req, attempt);
    if (!ftp_proxy_apply(curl)) {
        ks_logger_error("%s - FTPD_PROXY names no SOCKS5 or HTTP proxy", __func__);
        return false;
    }

    // Without them libcurl would log in anonymously and report success. Apart,
    // so that a colon in the user name stays in it.
    CURLcode set = curl_easy_setopt(curl, CURLOPT_USERNAME, ftp->username);
    if (set == CURLE_OK) set = curl_easy_setopt(curl, CURLOPT_PASSWORD, ftp->password);
    if (set != CURLE_OK) {
        ks_logger_error("%s - cannot set the credentials: %s", kOptionsLogName, curl_easy_strerror(set));
        return false;
    }

    // The whole path goes in the command: changing directories would cost
    // round trips (ftp_directories.h), and some servers refuse a bare NLST.
    curl_easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    return true;
}

void ftp_set_attempt_limits(CURL *curl, const FTP_ResponseHandler *attempt, bool fresh_connection) {
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, g_ftp_reply_seconds + attempt->extra_reply_seconds);
    if (fresh_connection) {
        curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    }
}

void ftp_watch_tls_end(CURL *curl, FtpSession *session) {
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, watch_tls_end);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, session);
}

bool ftp_tls_active_mode_broken() {
    const curl_version_info_data *v = curl_version_info(CURLVERSION_NOW);
    unsigned minor = (v->version_num >> 8) & 0xFF;
    return (v->version_num >> 16) == 7 && (minor == 87 || minor == 88);
}
