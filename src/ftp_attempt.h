// SPDX-License-Identifier: Apache-2.0
// One attempt of one prepared request on the session, and the one place that
// tells the operations apart: the request's kind chooses its steps
// (ftp_upload.h, ftp_download.h, ftp_list.h, ftp_delete.h), which run over
// the shared ones: the server's checksum commands asked first for a
// transfer, the handle prepared and the transfer run (ftp_transfer.h), the
// outcome judged, what the session and the next attempt learn from it
// noted. Every attempt releases what it allocated before it returns.
#ifndef FTPD_FTP_ATTEMPT_H
#define FTPD_FTP_ATTEMPT_H

#include "ftp_attempt_state.h"
#include "ftp_destination.h"
#include "ftp_request.h"
#include "ftp_session.h"
#include "ftp_settings.h"

// One attempt through the session; a null session fails the attempt.
CmdResponse ftp_send_req(const FTPInfo *ftp, FtpRequest *req, FtpSession *session);

// After a failed attempt that another follows: what the next one needs to
// prove the kept bytes the file's (a download's modification time now).
void ftp_note_for_retry(const FTPInfo *ftp, FtpRequest *req, FtpSession *session);

// Judges the reply code of a transfer that libcurl completed, as the
// request's operation does. A listing keeps only bare names.
CmdResponse ftp_process_req_response(const FtpRequest *req, FTP_ResponseHandler *attempt);

#endif
