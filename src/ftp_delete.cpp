// SPDX-License-Identifier: Apache-2.0
#include "ftp_delete.h"

#include <cstdio>

#include "ftp_curl_options.h"
#include "ftp_directories.h"
#include "ftp_logger.h"
#include "ftp_response.h"
#include "ftp_transfer.h"
#include "ftp_verdict.h"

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

CURLcode run(FTP_ResponseHandler *attempt) {
    // A preliminary reply to DELE makes one more command follow it (ftp_replies.h).
    attempt->replies.delete_commands = attempt->cmd_list;
    return ftp_directory_perform(attempt, CURLE_QUOTE_ERROR);
}

// libcurl takes any reply below 400 for a done DELE; only a completion is
// one (250, or 200 from some servers; 202 says the command did nothing).
CmdResponse judge(FTP_ResponseHandler *attempt, CURLcode rc) {
    if (rc != CURLE_OK) return ftp_set_curl_error("curl_easy_perform", rc);
    const FtpReplies &r = attempt->replies;
    if (r.delete_reply == 250 || r.delete_reply == 200) return ftp_ok_response();
    char msg[kReplyLineSize + 100];
    if (r.delete_reply != 0 || r.delete_reply_line[0] == '\0') {
        std::snprintf(msg, sizeof msg, "delete: the server did not confirm the delete (%s)",
                      r.delete_reply != 0 ? r.delete_reply_line : "no reply to DELE");
    } else {
        std::snprintf(msg, sizeof msg, "delete: the server did not confirm the delete (%s, and no final reply to DELE)",
                      r.delete_reply_line);
    }
    ks_logger_error("%s - %s: %s", kVerdictLogName, attempt->req->remote_file, msg);
    return ftp_response_error_str(CURLE_QUOTE_ERROR, msg);
}

// The reply to the command after DELE's preliminary one may be unread: the
// connection is out of step.
void judged(FTP_ResponseHandler *attempt, bool) {
    if (attempt->replies.pending_count > 0) attempt->session->reconnect = true;
}

}  // namespace

const Operation kDeleteOperation {
    false, set_options, nullptr, nullptr, run, judge, judged, nullptr, nullptr,
};
