// SPDX-License-Identifier: Apache-2.0
// What a request asks of libcurl: every option of one attempt on the
// session's handle (reset first; its connection and TLS session cache
// survive), the commands sent around the transfer, and the time-outs.
#ifndef FTPD_FTP_CURL_OPTIONS_H
#define FTPD_FTP_CURL_OPTIONS_H

#include <curl/curl.h>

#include "ftp_attempt_sink.h"
#include "ftp_request.h"
#include "ftp_session.h"
#include "ftp_settings.h"

// A transfer during which less than one byte per second flows for this many
// seconds is aborted as a failed attempt. Tests shorten it.
extern long g_ftp_stall_seconds;

// How long any reply is waited for, in seconds; an upload adds one second per
// 10 MiB for servers that commit a file before they confirm it, a download
// checked by the server's checksum the same for a file of known size. Tests
// shorten it.
extern long g_ftp_reply_seconds;

// True when the linked libcurl cannot do TLS with active-mode data
// connections (7.87 and 7.88 leave an empty remote file and stall).
bool ftp_tls_active_mode_broken();

// Sets every option of the attempt; the delete command list is stored through
// cmd_list and must outlive the transfer. False (logged) when a text the
// options need cannot be built.
bool ftp_setup_curl_params(const FTPInfo *ftp, CURL *curl, FtpRequest *req, curl_slist **cmd_list,
                           FTP_ResponseHandler *result);

// Prepares one perform of the attempt on the session's handle, renewed first
// when its connection may be out of step: the request's options, the watch of
// the server's replies and the reply time-out. The previous command list is
// released. False (logged) as ftp_setup_curl_params.
bool ftp_prepare_attempt(const FTPInfo *ftp, FtpSession *session, FtpRequest *req, curl_slist **cmd_list,
                         FTP_ResponseHandler *result);

// "<verb> <the file's whole path>" appended to *list; false when it does not
// fit (a cut command would name another file) or no memory is left.
bool ftp_append_path_command(const FTPInfo *ftp, const FtpRequest *req, const char *verb, curl_slist **list);

// Points a download at the bytes its file keeps: when it continues, the
// proof that they are the file's and a REST before RETR a few KiB before
// their end (those compared, not written), the count of what is on disk
// either way. Kept bytes that cannot be read back are dropped. False when no
// memory is left for the commands.
bool ftp_continue_download(const FTPInfo *ftp, CURL *curl, FtpRequest *req, FTP_ResponseHandler *result);

// The options every perform needs to reach the server and log in: handle
// reset, connection, TLS, credentials. False (logged) when they cannot be set.
bool ftp_setup_connection(const FTPInfo *ftp, CURL *curl, const FtpRequest *req, FTP_ResponseHandler *result);

// The commands a download sends before its data connection.
curl_slist *ftp_download_quote(const FTP_ResponseHandler *result);

#endif
