// SPDX-License-Identifier: Apache-2.0
// Remote directories without walking through them. Every request names the
// whole path in one command (STOR, SIZE and RETR, DELE, NLST or MLSD), so a change of
// directory costs no CWD. An upload whose STOR is refused in a way that a
// missing directory may explain (550, or a 553 that says so) is sent once
// more after one MKD for each level that may be missing; the session
// remembers which directories exist, so that a new directory below a known
// one costs one MKD per new level. A download, delete or listing that fails
// in a missing directory is reported as a refused change of directory, as a
// walk would have reported it.
#ifndef FTPD_FTP_DIRECTORIES_H
#define FTPD_FTP_DIRECTORIES_H

#include <curl/curl.h>

#include "ftp_attempt_sink.h"
#include "ftp_request.h"
#include "ftp_session.h"
#include "ftp_settings.h"

// Runs the transfer that ftp_setup_curl_params prepared on the session's
// handle; an upload refused in what may be a missing directory is prepared by
// that same function once more and sent after the MKDs of the levels that may
// be missing. Returns the code that counts for the request.
CURLcode ftp_perform_request(const FTPInfo *ftp, FtpSession *session, FtpRequest *req, curl_slist **cmd_list,
                             FTP_ResponseHandler *result);

#endif
