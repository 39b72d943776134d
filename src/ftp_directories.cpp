// SPDX-License-Identifier: Apache-2.0
#include "ftp_directories.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

}  // namespace

size_t ftp_directory_part(const char *path) {
    size_t n = ftp_directory_length(path);
    return n == 0 ? 0 : n - 1;
}

bool ftp_directory_known(const FtpSession *session, const char *dir, size_t len) {
    const char *known = session->known_directory;
    if (known == nullptr || std::strncmp(known, dir, len) != 0) return false;
    return known[len] == '\0' || known[len] == '/';
}

void ftp_directory_remember(FtpSession *session, const char *dir, size_t len) {
    if (len == 0) return;
    const char *known = session->known_directory;
    if (known != nullptr && std::strlen(known) == len && std::strncmp(known, dir, len) == 0) return;
    std::free(session->known_directory);
    session->known_directory = strndup(dir, len);
}

void ftp_directory_forget(FtpSession *session) {
    std::free(session->known_directory);
    session->known_directory = nullptr;
}

curl_slist *ftp_directory_missing_levels(const FtpSession *session, const char *dir, size_t len) {
    Levels levels;
    split_levels(dir, len, &levels);
    int known = 0;
    while (known < levels.count && ftp_directory_known(session, dir, levels.end[known])) ++known;
    if (known == levels.count) --known;
    return make_levels(dir, levels, known);
}

curl_slist *ftp_directory_new_first(const FtpSession *session, const char *dir, size_t len) {
    if (len == 0 || ftp_directory_known(session, dir, len)) return nullptr;
    Levels levels;
    split_levels(dir, len, &levels);
    if (levels.count < 2 || !ftp_directory_known(session, dir, levels.end[levels.count - 2])) return nullptr;
    return make_levels(dir, levels, levels.count - 1);
}

CURLcode ftp_directory_check(FTP_ResponseHandler *attempt, CURLcode code) {
    char dir_url[kPathFieldSize];
    if (!directory_url(attempt->req->url, dir_url, sizeof dir_url) || !below_login_directory(dir_url)) return code;
    FtpSession *session = attempt->session;
    // The failure may have left the connection out of step.
    if (ftp_session_renew(session)) return code;
    attempt->curl = session->curl;
    CURL *curl = session->curl;
    if (!ftp_attempt_set_options(attempt)) return code;
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTQUOTE, static_cast<curl_slist *>(nullptr));
    curl_easy_setopt(curl, CURLOPT_QUOTE, static_cast<curl_slist *>(nullptr));
    curl_easy_setopt(curl, CURLOPT_URL, dir_url);
    // libcurl then knows where the connection is left.
    curl_easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
    FtpReplies check {};
    ftp_replies_watch(curl, &check, nullptr);
    if (ftp_session_perform(session, &check, false) != CURLE_REMOTE_ACCESS_DENIED) return code;
    std::memcpy(attempt->replies.last_reply, check.last_reply, sizeof check.last_reply);
    return CURLE_REMOTE_ACCESS_DENIED;
}

bool ftp_directory_shown_missing(FTP_ResponseHandler *attempt, const char *dir, size_t len) {
    FTP_ResponseHandler answer {};
    AttemptResources resources {&answer};
    char command[kPathFieldSize + 8];
    std::snprintf(command, sizeof command, "*CWD %.*s", static_cast<int>(len), dir);
    SlistHolder quote {curl_slist_append(nullptr, command)};
    FtpSession *session = attempt->session;
    if (ftp_probe(attempt->ftp, session, attempt->req, quote.list, &answer) != CURLE_OK) return false;
    const char *line = answer.replies.last_reply;
    bool coded = line[0] >= '1' && line[0] <= '5' && std::isdigit(static_cast<unsigned char>(line[1])) &&
                 std::isdigit(static_cast<unsigned char>(line[2]));
    int code = coded ? (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0') : 0;
    // Entered: the connection is no longer where libcurl believes it.
    if (code < 400) session->reconnect = true;
    return code == 550;
}

CURLcode ftp_directory_perform(FTP_ResponseHandler *attempt, CURLcode missing) {
    char path[kPathFieldSize];
    if (!ftp_command_path(attempt->ftp, attempt->req->remote_file, path, sizeof path)) {
        return ftp_attempt_perform(attempt, nullptr);
    }
    CURLcode code = ftp_attempt_perform(attempt, nullptr);
    if (code == CURLE_OK) ftp_directory_remember(attempt->session, path, ftp_directory_part(path));
    return code == missing ? ftp_directory_check(attempt, code) : code;
}
