// SPDX-License-Identifier: Apache-2.0
// One attempt of one prepared request on the session: where an upload may
// continue is asked first, the transfer is prepared and run (with the MKDs
// of ftp_directories.h when an upload's directory may be missing), its
// outcome is judged, and what it leaves for the next attempt to continue
// from is noted. Every attempt releases what it allocated before it returns.
#ifndef FTPD_FTP_ATTEMPT_H
#define FTPD_FTP_ATTEMPT_H

#include "ftp_destination.h"
#include "ftp_request.h"
#include "ftp_session.h"
#include "ftp_settings.h"

// One attempt through the session; a null session fails the attempt.
CmdResponse ftp_send_req(const FTPInfo *ftp, FtpRequest *req, FtpSession *session);

// After a failed attempt that another follows: what the next one needs to
// prove the kept bytes the file's (a download's modification time now).
void ftp_note_for_retry(const FTPInfo *ftp, FtpRequest *req, FtpSession *session);

#endif
