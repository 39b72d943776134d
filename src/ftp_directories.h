// SPDX-License-Identifier: Apache-2.0
// Remote directories without walking through them. Every request names the
// whole path in one command (STOR, SIZE and RETR, DELE, NLST or MLSD), so a
// change of directory costs no CWD. The session remembers which directories
// exist, so that a new directory below a known one costs one MKD per new
// level (ftp_upload.h sends them). A download, delete or listing that fails
// in a missing directory is reported as a refused change of directory, as a
// walk would have reported it.
#ifndef FTPD_FTP_DIRECTORIES_H
#define FTPD_FTP_DIRECTORIES_H

#include <curl/curl.h>

#include <cstddef>

#include "ftp_attempt_state.h"
#include "ftp_session.h"

// The directory of a path, without its last slash: its length.
size_t ftp_directory_part(const char *path);

// Whether the session knows dir[0, len) to exist.
bool ftp_directory_known(const FtpSession *session, const char *dir, size_t len);

// Remembers dir[0, len) as existing. Without memory the session only forgets.
void ftp_directory_remember(FtpSession *session, const char *dir, size_t len);

// Forgets what the session knew: it may be what went missing.
void ftp_directory_forget(FtpSession *session);

// The MKDs of the levels of dir[0, len) that the session does not know to
// exist, from the top, each allowed to fail (the level may exist). A
// directory believed to exist may be gone since: its own level is always
// made. Null when there is none or no memory.
curl_slist *ftp_directory_missing_levels(const FtpSession *session, const char *dir, size_t len);

// Before the first STOR into a directory the session has not seen but whose
// parent it knows to exist (the next day's beside the last one), the MKD of
// that directory: one round trip more when it exists; when it is new, the
// refused transfer saved is three (its data connection), and over TLS also
// libcurl's wait of about 250 ms on that connection's handshake before it
// reads the refusal. Elsewhere the STOR goes first, so that a refusal no
// directory explains leaves none behind where the session knows nothing.
// Null: none.
curl_slist *ftp_directory_new_first(const FtpSession *session, const char *dir, size_t len);

// A file missing from a missing directory is reported as that directory
// refused, which is what entering it would have said; the refusal of the
// CWD is then the reply that decided. code: the attempt's own, returned
// when the directory is there or cannot be asked.
CURLcode ftp_directory_check(FTP_ResponseHandler *attempt, CURLcode code);

// After an upload's send failed past its 150 with the reply unread, into a
// directory the session has not met: whether dir[0, len) is shown missing
// (a CWD from the login directory refused with 550). One round trip on the
// connection the attempt then goes on with; where it was entered, that
// connection is renewed before its next use. Not shown (false) when the
// probe could not be made.
bool ftp_directory_shown_missing(FTP_ResponseHandler *attempt, const char *dir, size_t len);

// The attempt's transfer of a file: its directory remembered when it
// succeeds, checked (ftp_directory_check) when it fails with missing, the
// code a missing file gives.
CURLcode ftp_directory_perform(FTP_ResponseHandler *attempt, CURLcode missing);

#endif
