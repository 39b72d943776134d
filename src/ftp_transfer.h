// Running a prepared attempt on the session's multi handle: a download asked
// for again when its SIZE or its first bytes say so, a refusal that TLS hid
// named as on a plain connection; also the SIZE that tells where an upload
// may continue.
#ifndef FTPD_FTP_TRANSFER_H
#define FTPD_FTP_TRANSFER_H

#include <curl/curl.h>

#include "ftp_attempt_sink.h"
#include "ftp_request.h"
#include "ftp_session.h"
#include "ftp_settings.h"

// Runs the prepared transfer.
CURLcode ftp_perform_transfer(FtpSession *session, FtpRequest *req, FTP_ResponseHandler *result);

// Before an upload attempt that may continue: what the server holds under
// the name (one SIZE, on the connection the attempt then uses), noted in
// req->resume; nothing kept when the server cannot tell.
void ftp_probe_stored_prefix(const FTPInfo *ftp, FtpSession *session, FtpRequest *req);

#endif
