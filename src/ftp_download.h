// SPDX-License-Identifier: Apache-2.0
// A download: its options (SIZE, the file's MDTM that validates the bytes
// it may keep and every proof before the data connection, its checksum
// after the 226), continuing after the bytes its file keeps or starting over
// (the proof of the kept bytes, the REST, the overlap compared), its own
// write callback into its file or stream (a stream takes each byte once),
// the performs (asked again when its SIZE or first bytes say so), and its
// verdict: whole only at the size the server announced and by its checksum
// where it offers one.
#ifndef FTPD_FTP_DOWNLOAD_H
#define FTPD_FTP_DOWNLOAD_H

#include "ftp_attempt_state.h"
#include "ftp_request.h"
#include "ftp_session.h"
#include "ftp_settings.h"

// The download's steps of an attempt.
extern const Operation kDownloadOperation;

// After a failed download that kept bytes, where the server offers no
// checksum (or into a stream): the file's MDTM now, against their
// validator; another time drops them, none leaves them to the next attempt.
void ftp_probe_download_time(const FTPInfo *ftp, FtpSession *session, FtpRequest *req);

#endif
