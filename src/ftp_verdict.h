// SPDX-License-Identifier: Apache-2.0
// The steps every operation's verdict shares: what libcurl reported and the
// reply code it read, and the server's checksum against ours. Each
// operation's own verdict (ftp_upload.h, ftp_download.h, ...) puts them
// together with its checks.
#ifndef FTPD_FTP_VERDICT_H
#define FTPD_FTP_VERDICT_H

#include <curl/curl.h>

#include "ftp_attempt_state.h"
#include "ftp_destination.h"

// The name the log gives the verdicts' lines: the function that once judged
// every attempt. What reads the log matches it, so it stays.
constexpr const char kVerdictLogName[] = "ftp_send_req";

// Reply codes that complete a transfer or command.
bool ftp_is_completion_reply(long code);

// After a transfer libcurl completed: the received body terminated and the
// final reply code in attempt->response_code. False with *failure set.
bool ftp_verdict_read_reply(FTP_ResponseHandler *attempt, CmdResponse *failure);

// The reply code judged: a completion is RC_OK, anything else a failure
// that carries the code and the server's words.
CmdResponse ftp_verdict_reply_code(const FTP_ResponseHandler *attempt);

// The server's checksum of the file after the transfer against ours of the
// bytes sent or arrived: RC_OK when they agree or no digest was answered (the
// sizes then decide), else a failed attempt naming both (logged;
// attempt->digest_mismatch set). upload: the bytes were sent, not received.
CmdResponse ftp_verdict_digests(FTP_ResponseHandler *attempt, bool upload);

// The checksum whose value the server answered and ours matched, or None.
DigestAlg ftp_verdict_digest_agreed(const FTP_ResponseHandler *attempt);

// Says how a success was proven, only to a process that asked for its own
// lines (ftp_logger_channel_line): by_digest's checksum, else "size" where
// the server's size was checked, else "none" (the server's word alone). The
// log file and the result record stay as they are.
void ftp_verdict_proof(const FTP_ResponseHandler *attempt, DigestAlg by_digest, bool size_checked);

// The checksum that checks the attempt's transfer (None: none).
DigestAlg ftp_verdict_checked_by(const FTP_ResponseHandler *attempt);

// The transfer ended with a 2xx and was to be checked by a checksum whose
// answer is no digest of its form (another code or form, a refusal, none
// read): its size checks it instead, in the same attempt.
bool ftp_verdict_checksum_unread(const FTP_ResponseHandler *attempt);

// The Notice naming that answer; instead: what checks the transfer now.
void ftp_verdict_note_checksum_unread(const FTP_ResponseHandler *attempt, const char *instead);

#endif
