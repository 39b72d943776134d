// SPDX-License-Identifier: Apache-2.0
// Running an attempt on the session's handle: preparing it (renewed first
// when its connection may be out of step; the common options, then the
// operation's), the perform loop, with a refusal that TLS hid named as on a
// plain connection; and the probe primitive: the quote commands alone, on the
// connection the attempt then uses, as the checksum commands a server offers
// (FEAT) are asked once per session.
#ifndef FTPD_FTP_TRANSFER_H
#define FTPD_FTP_TRANSFER_H

#include <curl/curl.h>

#include "ftp_attempt_state.h"
#include "ftp_request.h"
#include "ftp_session.h"
#include "ftp_settings.h"

// The common, connection and operation options on attempt->curl, without
// renewing the handle. The transfer's earlier checksum command goes. False
// (logged) when a text the options need cannot be built.
bool ftp_attempt_set_options(FTP_ResponseHandler *attempt);

// Prepares one perform of the attempt on the session's handle, renewed first
// when its connection may be out of step: the options, the watch of the
// server's replies and the time-outs, and commands to send before the
// transfer (before, null: none). They go before its data connection is
// opened: a refusal that a server answers by resetting that connection's TLS
// handshake is then still read as the transfer command's reply. The previous
// command list is released. False (logged) as ftp_attempt_set_options.
bool ftp_attempt_prepare(FTP_ResponseHandler *attempt, curl_slist *before);

// The prepared transfer, prepared again first (with before) when the
// session's connection may be out of step.
CURLcode ftp_attempt_perform(FTP_ResponseHandler *attempt, curl_slist *before);

// One perform on the session, which then knows the connection's transfer type.
CURLcode ftp_perform_once(FtpSession *session, FTP_ResponseHandler *attempt);

// Where a probe's commands are sent from, for the file of url: the login
// directory ("ftp://host:port/"), or, for a file named by an absolute path,
// its directory, which libcurl does not enter either way. Either leaves
// libcurl believing the connection where the transfer after it expects it,
// so that it sends no CWD of its own. False when it does not fit.
bool ftp_probe_url(const char *url, char *out, size_t size);

// One perform on the login directory that sends only the quote commands, on
// the connection the attempt then uses, what arrives into answer's body; its
// code (CURLE_FAILED_INIT when it could not be set up). After a failure the
// connection is renewed.
CURLcode ftp_probe(const FTPInfo *ftp, FtpSession *session, const FtpRequest *req, curl_slist *quote,
                   FTP_ResponseHandler *answer);

// Once per session, before its first transfer: the login, and the checksum
// commands the server offers (FEAT), noted in the session. A login or
// connection that fails fails the attempt with its code (the transfer would
// meet the same); asked again by the next attempt. A feature list that
// cannot be read (too long for libcurl) is none: the session goes on, on a
// new connection, with sizes.
CURLcode ftp_probe_features(const FTPInfo *ftp, FtpSession *session, const FtpRequest *req);

// After a transfer's perform that ended with rc: a checksum whose reply
// could not be read (a line too long for libcurl: 56; a time-out) ends the
// connection and the session's checksums, which sizes replace from now on,
// as where FEAT cannot be read. After the transfer's 2xx it ends nothing
// else (CURLE_OK): the size checks the transfer.
CURLcode ftp_attempt_checksum_lost(FTP_ResponseHandler *attempt, CURLcode rc);

#endif
