// SPDX-License-Identifier: Apache-2.0
// The exported entry points of interface version 2: the only place where the
// host's untyped handles become typed ones. Every operation answers with a
// malloc()ed CmdResponse that the host owns; only when that block cannot be
// had is the answer null.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>

#include "ftp_destination.h"
#include "ftp_logger.h"
#include "ftp_mask.h"
#include "ftp_operations.h"
#include "ftp_response.h"
#include "ftp_session.h"
#include "ftp_settings.h"
#include "string_utils.h"

namespace {

// Turns the host's calls into FTP operations. init_v2 takes hold of the log, starts libcurl and
// parses the parameters into the FTPInfo record that the host then passes back as params;
// session_init_v2 gives the session that upload, download and delete run on, while list_v2 makes
// one for itself. These operations share one course: mask scope, answer block, argument checks,
// the work, then the answer. dtor_v2 undoes init_v2, so it comes last, after the sessions are
// closed.
constexpr const char *kLogFilePath = "/usr/local/kestrow/var/log/corvexa5/ftp/ftp.log";

FTPInfo *ftp_new() {
    // Zeroed, so a record whose parsing stops halfway holds zeros and not stray bytes.
    auto *ftp = static_cast<FTPInfo *>(std::calloc(1, sizeof(FTPInfo)));
    if (ftp == nullptr) ks_logger_error("%s - cannot allocate memory", __func__);
    return ftp;
}

void ftp_free(FTPInfo *ftp) { std::free(ftp); }

// Undoes init_v2 for a finished record and for a failed start alike: a null ftp is fine, since
// free ignores it, and libcurl and the log are still given back.
void ftp_close(FTPInfo *ftp) {
    ftp_free(ftp);
    curl_global_cleanup();
    ftp_logger_release();
    // The TLS library frees a thread's state when the thread ends, after
    // its session closed.
    ftp_give_back_freed_memory();
}

// Copies the record into the host's block; null only without memory. The
// message may quote the server, which may quote the password.
void *answer(CmdResponse *block, const CmdResponse &record) {
    *block = record;
    // Masks the host's copy in place, while the caller's mask scope is still alive.
    ftp_mask_password_in_output(block->result_msg, sizeof block->result_msg);
    return block;
}

// Accepts null because the mask scope is set up before params is checked.
const char *password_of(const void *params) {
    return params == nullptr ? nullptr : static_cast<const FTPInfo *>(params)->password;
}

CmdResponse no_session() { return ftp_response_error_str(RC_ERROR, "curl initialization error"); }

}  // namespace

int get_interface_version(void) { return 2; }

bool valid_init_param(const char *param) {
    if (param == nullptr) {
        ks_logger_error("%s - init param is NULL", __func__);
        return false;
    }
    if (str_contains_non_ascii_char(param)) {
        ks_logger_error("%s - invalid characters in the param string", __func__);
        return false;
    }
    return true;
}

void *init_v2(const char *params) {
    if (!valid_init_param(params)) return nullptr;
    if (!ftp_logger_hold(kLogFilePath)) {
        // The log could not be opened, so stderr has to carry this message.
        std::fprintf(stderr, "%s - Cannot initialize the log file: %s\n", __func__, kLogFilePath);
        return nullptr;
    }
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
        // Logs only the address of params, which keeps their text out of the log.
        ks_logger_error("%s - invalid arguments, params: %p", __func__, static_cast<const void *>(params));
        ftp_logger_release();
        return nullptr;
    }
    FTPInfo *ftp = ftp_new();
    if (ftp != nullptr && ftp_init_extract_params(ftp, params)) return ftp;
    // Also reached with ftp null when the allocation failed.
    ftp_close(ftp);
    return nullptr;
}

void *session_init_v2(void) { return ftp_session_new(); }

void session_close_v2(void *session) { ftp_session_free(static_cast<FtpSession *>(session)); }

void *upload_v2(const char *from, const char *to, void *params, void *session) {
    FtpMaskScope mask(password_of(params));
    // Taken before any work, so no transfer runs whose result could not be reported.
    CmdResponse *block = CmdResponse_init();
    if (block == nullptr) return nullptr;
    if (from == nullptr || to == nullptr || params == nullptr) {
        return answer(block, ftp_response_error_invalid_params(__func__));
    }
    if (session == nullptr) return answer(block, no_session());
    return answer(block, ftp_upload_file(static_cast<const FTPInfo *>(params), from, to, static_cast<FtpSession *>(session)));
}

void *download_v2(const char *from, const char *to, void *params, void *session) {
    FtpMaskScope mask(password_of(params));
    CmdResponse *block = CmdResponse_init();
    if (block == nullptr) return nullptr;
    if (from == nullptr || to == nullptr || params == nullptr) {
        return answer(block, ftp_response_error_invalid_params(__func__));
    }
    if (session == nullptr) return answer(block, no_session());
    // The local file comes first below.
    return answer(block, ftp_download_file(static_cast<const FTPInfo *>(params), to, from, static_cast<FtpSession *>(session)));
}

void *delete_v2(const char *path, void *params, void *session) {
    FtpMaskScope mask(password_of(params));
    CmdResponse *block = CmdResponse_init();
    if (block == nullptr) return nullptr;
    if (path == nullptr || params == nullptr) return answer(block, ftp_response_error_invalid_params(__func__));
    if (session == nullptr) return answer(block, no_session());
    return answer(block, ftp_delete_file(static_cast<const FTPInfo *>(params), path, static_cast<FtpSession *>(session)));
}

void *list_v2(const char *path, void *params) {
    FtpMaskScope mask(password_of(params));
    CmdResponse *block = CmdResponse_init();
    if (block == nullptr) return nullptr;
    if (params == nullptr || path == nullptr) return answer(block, ftp_response_error_invalid_params(__func__));
    FtpSession *session = ftp_session_new();
    if (session == nullptr) return answer(block, no_session());
    // The result is copied into the block before the session is freed, so the answer does not
    // depend on the session's lifetime.
    answer(block, ftp_list_dir(static_cast<const FTPInfo *>(params), path, session));
    ftp_session_free(session);
    return block;
}

void dtor_v2(void *params) {
    // A failed init_v2 returns null after giving back what it took, so nothing is released a
    // second time here.
    if (params == nullptr) return;
    ftp_close(static_cast<FTPInfo *>(params));
}
