// SPDX-License-Identifier: Apache-2.0
#include "ftp_operations.h"

#include <cstring>

#include "ftp_logger.h"
#include "ftp_request.h"
#include "ftp_response.h"
#include "ftp_retry.h"
#include "string_utils.h"

namespace {

// Each operation passes its paths through a validator, builds a request owned by a local
// FtpRequestPtr, and hands it to the retry loop with the caller's session. The validators build on
// one another: length first, then segments and control characters, then the file name. An
// operation that fails before sending returns an RC_ERROR record at once; download alone has a
// further step after the transfer.
constexpr size_t kMaxPathLength = 4096;

// Returns ok unchanged, so callers can chain checks with &&: the first bad argument stops the
// chain and is the one logged, under the caller's __func__.
bool check(bool ok, const char *checker, const char *what) {
    if (!ok) ks_logger_notice("%s - Invalid %s argument", checker, what);
    return ok;
}

}  // namespace

bool ftp_valid_path(const char *p) { return str_length_between(p, 1, kMaxPathLength); }

bool ftp_valid_remote_path(const char *p) {
    if (!ftp_valid_path(p)) return false;
    const char *segment = p;
    for (;; ++p) {
        // A server on Windows takes a backslash for a separator too.
        if (*p == '/' || *p == '\\' || *p == '\0') {
            // The terminator closes a segment as a separator does, so a trailing ".." is tested
            // before the path is accepted. In "a/../b" the slash at index 4 closes the segment
            // begun at 2, and the length of 2 leads to the dot test; "..b" has length 3 and
            // passes.
            if (p - segment == 2 && segment[0] == '.' && segment[1] == '.') return false;
            if (*p == '\0') return true;
            segment = p + 1;
        } else if (static_cast<unsigned char>(*p) < 0x20) {
            // The cast to unsigned keeps bytes from 0x80 up, as in UTF-8 names, from counting as
            // control characters where char is signed.
            return false;
        }
    }
}

bool ftp_valid_remote_file(const char *p) {
    if (!ftp_valid_remote_path(p)) return false;
    const char *name = ftp_remote_file_name(p);
    size_t n = std::strlen(name);
    return n > 0 && !ftp_is_dot_name(name, n);
}

bool ftp_valid_upload_params(const char *from, const char *to) {
    return check(ftp_valid_path(from), __func__, "from") && check(ftp_valid_remote_file(to), __func__, "to");
}

bool ftp_valid_download_params(const char *from, const char *to) {
    return check(ftp_valid_remote_file(from), __func__, "from") && check(ftp_valid_path(to), __func__, "to");
}

bool ftp_valid_delete_param(const char *path) { return check(ftp_valid_remote_file(path), __func__, "path"); }

bool ftp_valid_list_params(const char *path) { return check(ftp_valid_remote_path(path), __func__, "path"); }

CmdResponse ftp_upload_file(const FTPInfo *ftp, const char *from, const char *to, FtpSession *session) {
    if (!ftp_valid_upload_params(from, to)) return ftp_response_error_str(RC_ERROR, "upload: wrong from / to arguments");
    FtpRequestPtr req(ftp_upload_request(ftp, from, to));
    if (!req) return ftp_response_error_str(RC_ERROR, "ftp_upload_file - cannot create the request");
    return ftp_send_req_retry(ftp, req.get(), session);
}

CmdResponse ftp_download_file(const FTPInfo *ftp, const char *local_file, const char *remote_file, FtpSession *session) {
    // The validator takes source before destination, so the remote file goes first here, the
    // reverse of this function's own parameters.
    if (!ftp_valid_download_params(remote_file, local_file)) {
        return ftp_response_error_str(RC_ERROR, "Wrong from / to arguments");
    }
    FtpRequestPtr req(ftp_download_request(ftp, local_file, remote_file));
    if (!req) return ftp_response_error_str(RC_ERROR, "ftp_download_file - cannot create the request");
    CmdResponse r = ftp_send_req_retry(ftp, req.get(), session);
    // Only a complete download replaces the local file; otherwise the
    // temporary file goes with the request.
    if (r.code == RC_OK && !ftp_request_commit_download(req.get())) {
        // This replaces the transfer's RC_OK, so the caller sees success only once the commit has
        // succeeded too.
        return ftp_response_error_str(RC_ERROR, "ftp_download_file - cannot store the downloaded file");
    }
    return r;
}

CmdResponse ftp_delete_file(const FTPInfo *ftp, const char *remote_file, FtpSession *session) {
    if (!ftp_valid_delete_param(remote_file)) return ftp_response_error_str(RC_ERROR, "delete: wrong path argument");
    FtpRequestPtr req(ftp_delete_request(ftp, remote_file));
    if (!req) return ftp_response_error_str(RC_ERROR, "ftp_delete_file - cannot create the request");
    return ftp_send_req_retry(ftp, req.get(), session);
}

CmdResponse ftp_list_dir(const FTPInfo *ftp, const char *remote_file, FtpSession *session) {
    if (!ftp_valid_list_params(remote_file)) return ftp_response_error_str(RC_ERROR, "list: wrong path argument");
    FtpRequestPtr req(ftp_list_request(ftp, remote_file));
    if (!req) {
        ks_logger_error("%s - cannot create the request", __func__);
        // The reason goes to the log; the record itself is given just the code.
        CmdResponse r {};
        r.code = RC_ERROR;
        return r;
    }
    return ftp_send_req_retry(ftp, req.get(), session);
}
