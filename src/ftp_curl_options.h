// SPDX-License-Identifier: Apache-2.0
// The options every attempt asks of libcurl on the session's handle (reset
// first; its connection and TLS session cache survive): connection, TLS,
// credentials, buffers and the time-outs; and the commands that name the
// request's file. What one operation adds is in its own module.
#ifndef FTPD_FTP_CURL_OPTIONS_H
#define FTPD_FTP_CURL_OPTIONS_H

#include <curl/curl.h>

#include "ftp_attempt_state.h"
#include "ftp_request.h"
#include "ftp_session.h"
#include "ftp_settings.h"

// A transfer during which less than one byte per second flows for this many
// seconds is aborted as a failed attempt. Tests shorten it.
extern long g_ftp_stall_seconds;

// The window over which data must move at kFloorBytesPerSecond at least
// (ftp_attempt_state.h), in seconds. Tests shorten it.
extern long g_ftp_floor_seconds;

// How long any reply is waited for, in seconds; an upload adds one second per
// 10 MiB for servers that commit a file before they confirm it, a download
// checked by the server's checksum the same for a file of known size. Tests
// shorten it.
extern long g_ftp_reply_seconds;

// Seconds added to the reply wait for each this many bytes the server stores
// or reads for its checksum.
constexpr long long kBytesPerReplySecond = 10LL * 1024 * 1024;

// The name the log gives the failures of the options: the function that once
// set all of them. What reads the log matches it, so it stays.
constexpr const char kOptionsLogName[] = "ftp_setup_curl_params";

// True when the linked libcurl cannot do TLS with active-mode data
// connections (7.87 and 7.88 leave an empty remote file and stall).
bool ftp_tls_active_mode_broken();

// "<verb> <the file's whole path>" appended to *list; false when it does not
// fit (a cut command would name another file) or no memory is left.
bool ftp_append_path_command(const FTPInfo *ftp, const FtpRequest *req, const char *verb, curl_slist **list);

// The options every perform needs to reach the server and log in: handle
// reset, connection, TLS, credentials, received bytes into the attempt's
// body. False (logged) when they cannot be set.
bool ftp_setup_connection(const FTPInfo *ftp, CURL *curl, const FtpRequest *req, FTP_ResponseHandler *attempt);

// The time-outs of one attempt (the operation's extra reply seconds
// included) and, after a connection that may be out of step, a fresh one.
void ftp_set_attempt_limits(CURL *curl, const FTP_ResponseHandler *attempt, bool fresh_connection);

// Counts on the session the TLS close_notify alerts read on the handle's
// connections: a listing has no size to check its end against.
void ftp_watch_tls_end(CURL *curl, FtpSession *session);

#endif
