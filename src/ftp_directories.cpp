// SPDX-License-Identifier: Apache-2.0
#include "ftp_directories.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ftp_curl_options.h"
#include "ftp_listing.h"
#include "ftp_logger.h"
#include "ftp_transfer.h"

namespace {

// Directory levels of one path: the offsets where each level ends.
struct Levels {
    static constexpr int kMax = static_cast<int>(kPathFieldSize / 2) + 1;
    size_t end[kMax];
    int count = 0;
};

// The levels of dir[0, len): one per segment, except empty ones (a leading
// or doubled slash) and "." and "..", which are never created.
void split_levels(const char *dir, size_t len, Levels *levels) {
    size_t start = 0;
    for (size_t i = 0; i <= len; ++i) {
        if (i < len && dir[i] != '/') continue;
        size_t n = i - start;
        if (n > 0 && !ftp_is_dot_name(dir + start, n) && levels->count < Levels::kMax) levels->end[levels->count++] = i;
        start = i + 1;
    }
}

// The directory of a path, without its last slash.
size_t directory_part(const char *path) {
    size_t n = ftp_directory_length(path);
    return n == 0 ? 0 : n - 1;
}

bool is_known(const FtpSession *session, const char *dir, size_t len) {
    const char *known = session->known_directory;
    if (known == nullptr || std::strncmp(known, dir, len) != 0) return false;
    return known[len] == '\0' || known[len] == '/';
}

// Remembers dir[0, len) as existing. Without memory the session only forgets.
void remember(FtpSession *session, const char *dir, size_t len) {
    if (len == 0) return;
    const char *known = session->known_directory;
    if (known != nullptr && std::strlen(known) == len && std::strncmp(known, dir, len) == 0) return;
    std::free(session->known_directory);
    session->known_directory = strndup(dir, len);
}

void forget(FtpSession *session) {
    std::free(session->known_directory);
    session->known_directory = nullptr;
}

// The URL up to and with its last slash: the request's directory, which
// libcurl does not enter under CURLFTPMETHOD_NOCWD.
bool directory_url(const char *url, char *out, size_t size) {
    const char *slash = std::strrchr(url, '/');
    size_t n = slash == nullptr ? 0 : static_cast<size_t>(slash - url) + 1;
    if (n == 0 || n >= size) return false;
    std::memcpy(out, url, n);
    out[n] = '\0';
    return true;
}

// Whether a directory URL names more than the login directory.
bool below_login_directory(const char *dir_url) {
    const char *host = std::strstr(dir_url, "://");
    if (host == nullptr) return false;
    const char *path = std::strchr(host + 3, '/');
    return path != nullptr && path[1] != '\0';
}

struct SlistOwner {
    curl_slist *list = nullptr;
    ~SlistOwner() { curl_slist_free_all(list); }
};

// What every perform of one attempt works with.
struct Attempt {
    const FTPInfo *ftp;
    FtpSession *session;
    FtpRequest *req;
    curl_slist **cmd_list;
    FTP_ResponseHandler *result;

    // The handle set up for the request once more, the way ftp_send_req set
    // it up (on a new connection when the session's one may be out of step),
    // with commands to send before the transfer. They go before its data
    // connection is opened: a refusal that a server answers by resetting that
    // connection's TLS handshake is then still read as the STOR's reply.
    bool prepare(curl_slist *before) {
        if (!ftp_prepare_attempt(ftp, session, req, cmd_list, result)) return false;
        if (before != nullptr) curl_easy_setopt(session->curl, CURLOPT_QUOTE, before);
        return true;
    }

    // The prepared transfer, on a new connection when the session's one may
    // be out of step.
    CURLcode perform(curl_slist *before) {
        if (session->reconnect && !prepare(before)) return CURLE_FAILED_INIT;
        return ftp_perform_transfer(session, req, result);
    }
};

// An MKD for each level of dir from the first'th on, each allowed to fail
// (the level may exist). Null when there is none or no memory.
curl_slist *make_levels(const char *dir, const Levels &levels, int first) {
    curl_slist *list = nullptr;
    for (int i = first < 0 ? 0 : first; i < levels.count; ++i) {
        char command[kPathFieldSize + 8];
        std::snprintf(command, sizeof command, "*MKD %.*s", static_cast<int>(levels.end[i]), dir);
        curl_slist *longer = curl_slist_append(list, command);
        if (longer == nullptr) {
            curl_slist_free_all(list);
            return nullptr;
        }
        list = longer;
    }
    return list;
}

// The MKDs of the levels of dir that the session does not know to exist, from
// the top. A directory believed to exist may be gone since: its own level is
// always made.
curl_slist *missing_levels(const FtpSession *session, const char *dir, size_t len) {
    Levels levels;
    split_levels(dir, len, &levels);
    int known = 0;
    while (known < levels.count && is_known(session, dir, levels.end[known])) ++known;
    if (known == levels.count) --known;
    return make_levels(dir, levels, known);
}

// Before the first STOR into a directory the session has not seen but whose
// parent it knows to exist (the next day's beside the last one), the MKD of
// that directory: one round trip more when it exists; when it is new, the
// refused transfer saved is three (its data connection), and over TLS also
// libcurl's wait of about 250 ms on that connection's handshake before it
// reads the refusal. Elsewhere the STOR goes first, so that a refusal no
// directory explains leaves none behind where the session knows nothing.
curl_slist *new_directory_first(const FtpSession *session, const char *dir, size_t len) {
    if (len == 0 || is_known(session, dir, len)) return nullptr;
    Levels levels;
    split_levels(dir, len, &levels);
    if (levels.count < 2 || !is_known(session, dir, levels.end[levels.count - 2])) return nullptr;
    return make_levels(dir, levels, levels.count - 1);
}

// The STOR refused, by the reply paired with it: before its 150, or after
// it (a server that opens the file only once the data flows), whatever
// code libcurl made of it.
bool store_refused(CURLcode code, const FtpReplies &r) {
    return code != CURLE_OK && std::strcmp(r.transfer_verb, "STOR") == 0 && r.transfer_reply >= 400;
}

// A refusal that a missing directory may explain: 550, unless it says that
// a directory stands in the file's place (ftp-srv's EISDIR), or a 553 that
// says so, or that it could not create the file (vsftpd's only words for
// it). A full disk, a quota or a name not allowed never is.
bool may_mean_missing_directory(const FtpReplies &r) {
    if (r.transfer_reply == 550) {
        return std::strstr(r.transfer_reply_line, "EISDIR") == nullptr &&
               strcasestr(r.transfer_reply_line, "is a directory") == nullptr;
    }
    if (r.transfer_reply != 553) return false;
    return strcasestr(r.transfer_reply_line, "no such file or directory") != nullptr ||
           strcasestr(r.transfer_reply_line, "could not create file") != nullptr;
}

// A STOR whose send failed after its 150, its reply unread: a server that
// refuses the file only after closing the data connection (ftp-srv into a
// missing directory) looks so when libcurl met the closed connection before
// the session could see it close (ftp_session_divert_ended_upload).
bool refusal_unread(CURLcode code, const FtpReplies &r) {
    return code == CURLE_SEND_ERROR && std::strcmp(r.transfer_verb, "STOR") == 0 && r.transfer_accepted &&
           r.transfer_reply == 0;
}

// At most one round of MKDs per attempt after the first STOR: after a refusal
// that a missing directory may explain, the STOR once more, preceded by the
// MKDs of the levels that may be missing; so, too, after a send that failed
// after the 150 into a directory the session does not know. A STOR refused
// for another reason fails then.
CURLcode perform_upload(Attempt &a, const char *path) {
    size_t dir_len = directory_part(path);
    SlistOwner first;
    first.list = new_directory_first(a.session, path, dir_len);
    if (first.list != nullptr && !a.prepare(first.list)) return CURLE_FAILED_INIT;
    CURLcode code = a.perform(first.list);
    const FtpReplies &r = a.result->replies;
    bool append_refused = std::strcmp(r.transfer_verb, "APPE") == 0 && r.transfer_reply >= 400;
    if (code != CURLE_OK && append_refused && a.req->resume.kept > 0) {
        // A server that takes no APPE gets the whole file.
        ks_logger_notice("%s %s %s: APPE refused (%s), sending the whole file", ftp_req_type_str(a.req->req_type),
                         a.req->local_file, a.req->remote_file, r.transfer_reply_line);
        a.req->resume.kept = 0;
        a.req->resume.append_refused = true;
        if (a.prepare(nullptr)) code = a.perform(nullptr);
    }
    const FtpReplies &after = a.result->replies;
    bool unknown_directory = dir_len > 0 && !is_known(a.session, path, dir_len);
    if ((store_refused(code, after) && may_mean_missing_directory(after)) ||
        (refusal_unread(code, after) && unknown_directory)) {
        SlistOwner mkd;
        mkd.list = missing_levels(a.session, path, dir_len);
        // What the session knew may be what went missing.
        forget(a.session);
        if (mkd.list != nullptr && a.prepare(mkd.list)) code = a.perform(mkd.list);
    }
    if (code == CURLE_OK) remember(a.session, path, dir_len);
    return code;
}

// A file missing from a missing directory is reported as that directory
// refused, which is what entering it would have said; the refusal of the
// CWD is then the reply that decided.
CURLcode check_directory(Attempt &a, CURLcode code) {
    char dir_url[kPathFieldSize];
    if (!directory_url(a.req->url, dir_url, sizeof dir_url) || !below_login_directory(dir_url)) return code;
    // The failure may have left the connection out of step.
    if (ftp_session_renew(a.session)) return code;
    a.result->curl = a.session->curl;
    SlistOwner unused;
    CURL *curl = a.session->curl;
    if (!ftp_setup_curl_params(a.ftp, curl, a.req, &unused.list, a.result)) return code;
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTQUOTE, static_cast<curl_slist *>(nullptr));
    curl_easy_setopt(curl, CURLOPT_QUOTE, static_cast<curl_slist *>(nullptr));
    curl_easy_setopt(curl, CURLOPT_URL, dir_url);
    // libcurl then knows where the connection is left.
    curl_easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
    FtpReplies check {};
    ftp_replies_watch(curl, &check, nullptr);
    if (ftp_session_perform(a.session, &check, false) != CURLE_REMOTE_ACCESS_DENIED) return code;
    std::memcpy(a.result->replies.last_reply, check.last_reply, sizeof check.last_reply);
    return CURLE_REMOTE_ACCESS_DENIED;
}

// A server without NLST (aioftp) is listed with MLSD, on the same
// connection; its entries become names as NLST's would be.
CURLcode list_by_mlsd(Attempt &a) {
    if (!a.prepare(nullptr)) return CURLE_FAILED_INIT;
    curl_easy_setopt(a.session->curl, CURLOPT_DIRLISTONLY, 0L);
    curl_easy_setopt(a.session->curl, CURLOPT_CUSTOMREQUEST, "MLSD");
    LenString &body = a.result->body;
    if (body.str != nullptr) body.str[0] = '\0';
    body.len = 0;
    CURLcode code = a.perform(nullptr);
    ftp_mlsd_names(&body);
    return code;
}

// A listing that brought no name may be of a missing directory: servers
// answer NLST of one with an empty listing, "no files" or a refusal of their
// own. Entering the directory tells; the reply to the NLST still counts.
CURLcode perform_listing(Attempt &a) {
    CURLcode code = a.perform(nullptr);
    if (code != CURLE_OK && ftp_listing_nlst_missing(&a.result->replies)) code = list_by_mlsd(a);
    ftp_bare_names(&a.result->body, a.result->replies.listed);
    bool listed_nothing = (code == CURLE_OK || code == CURLE_FTP_COULDNT_RETR_FILE) && a.result->body.len == 0;
    if (!listed_nothing) return code;
    curl_easy_getinfo(a.session->curl, CURLINFO_RESPONSE_CODE, &a.result->response_code);
    return check_directory(a, code);
}

}  // namespace

CURLcode ftp_perform_request(const FTPInfo *ftp, FtpSession *session, FtpRequest *req, curl_slist **cmd_list,
                             FTP_ResponseHandler *result) {
    Attempt a {ftp, session, req, cmd_list, result};
    char path[kPathFieldSize];
    if (req->req_type == RT_LIST) return perform_listing(a);
    if (!ftp_command_path(ftp, req->remote_file, path, sizeof path)) return a.perform(nullptr);
    if (req->req_type == RT_UPLOAD) return perform_upload(a, path);
    CURLcode code = a.perform(nullptr);
    if (code == CURLE_OK) remember(session, path, directory_part(path));
    bool missing = (req->req_type == RT_DOWNLOAD && code == CURLE_REMOTE_FILE_NOT_FOUND) ||
                   (req->req_type == RT_DELETE && code == CURLE_QUOTE_ERROR);
    return missing ? check_directory(a, code) : code;
}
