// SPDX-License-Identifier: Apache-2.0
// Judging a performed attempt: what libcurl reported and what the server
// answered become the request's CmdResponse. A download is whole only at the
// size the server announced, an upload only when the server holds what was
// sent under the name; a listing reaches the host as bare names.
#ifndef FTPD_FTP_VERDICT_H
#define FTPD_FTP_VERDICT_H

#include <curl/curl.h>

#include "ftp_attempt_sink.h"
#include "ftp_destination.h"
#include "ftp_request.h"

// The outcome of a performed attempt whose transfer ended with rc; curl is
// the handle it ran on.
CmdResponse ftp_judge_attempt(const FtpRequest *req, CURL *curl, CURLcode rc, FTP_ResponseHandler *result);

// Judges the reply code of a transfer that libcurl completed. A listing
// keeps only bare names (ftp_bare_names).
CmdResponse ftp_process_req_response(const FtpRequest *req, FTP_ResponseHandler *result);

#endif
