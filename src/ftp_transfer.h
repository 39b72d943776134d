// SPDX-License-Identifier: Apache-2.0
// Running a prepared attempt on the session's multi handle: a download asked
// for again when its SIZE or its first bytes say so, a refusal that TLS hid
// named as on a plain connection; also the probes around a retry: the
// server's checksum commands, what it holds where an upload may continue,
// and a download's modification time.
#ifndef FTPD_FTP_TRANSFER_H
#define FTPD_FTP_TRANSFER_H

#include <curl/curl.h>

#include "ftp_attempt_sink.h"
#include "ftp_request.h"
#include "ftp_session.h"
#include "ftp_settings.h"

// Runs the prepared transfer.
CURLcode ftp_perform_transfer(FtpSession *session, FtpRequest *req, FTP_ResponseHandler *result);

// Once per session, before its first transfer: the login, and the checksum
// commands the server offers (FEAT), noted in the session. A login or
// connection that fails fails the attempt with its code (the transfer would
// meet the same); asked again by the next attempt.
CURLcode ftp_probe_features(const FTPInfo *ftp, FtpSession *session, const FtpRequest *req);

// Before an upload attempt that may continue: what the server holds under
// the name (SIZE, with its checksum or MDTM, on the connection the attempt
// then uses) and whether it is proven this upload's (ftp_resume.h): a prefix
// to continue after (req->resume.kept, result's digest primed with it) or the
// whole file (proven_whole); nothing when it cannot be proven.
void ftp_probe_stored_prefix(const FTPInfo *ftp, FtpSession *session, FtpRequest *req, FTP_ResponseHandler *result);

// After a failed download that kept bytes, where the server offers no
// checksum: the file's MDTM now, which the next attempt compares; nothing
// is kept when it cannot be had.
void ftp_probe_download_time(const FTPInfo *ftp, FtpSession *session, FtpRequest *req);

#endif
