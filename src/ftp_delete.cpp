// SPDX-License-Identifier: Apache-2.0
#include "ftp_delete.h"

#include <cstdio>

#include "ftp_curl_options.h"
#include "ftp_directories.h"
#include "ftp_logger.h"
#include "ftp_response.h"
#include "ftp_transfer.h"

namespace {

bool set_options(FTP_ResponseHandler *attempt) {
    const FtpRequest *req = attempt->req;
    // The whole path, sent after libcurl has made sure the connection is in
    // the login directory, so it resolves the same on a fresh and on a
    // reused connection.
    char path[kPathFieldSize];
    char delete_cmd[kPathFieldSize + 8];
    // A cut command would name another file.
    bool fits = ftp_command_path(attempt->ftp, req->remote_file, path, sizeof path);
    if (fits) std::snprintf(delete_cmd, sizeof delete_cmd, "DELE %s", path);
    if (fits) attempt->cmd_list = curl_slist_append(nullptr, delete_cmd);
    if (attempt->cmd_list == nullptr) {
        ks_logger_error("%s - failed to build the delete command, remote_file: %s", kOptionsLogName,
                        req->remote_file);
        return false;
    }
    curl_easy_setopt(attempt->curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(attempt->curl, CURLOPT_POSTQUOTE, attempt->cmd_list);
    return true;
}

CURLcode run(FTP_ResponseHandler *attempt) { return ftp_directory_perform(attempt, CURLE_QUOTE_ERROR); }

// libcurl has seen DELE answered below 400.
CmdResponse judge(FTP_ResponseHandler *, CURLcode rc) {
    return rc == CURLE_OK ? ftp_ok_response() : ftp_set_curl_error("curl_easy_perform", rc);
}

}  // namespace

const Operation kDeleteOperation {
    false, set_options, nullptr, nullptr, run, judge, nullptr, nullptr, nullptr,
};
