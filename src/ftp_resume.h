// SPDX-License-Identifier: Apache-2.0
// Retries that continue where the last attempt stopped, or accept what the
// server already holds, only on proof that the bytes on the other side are
// this transfer's. A failed download keeps what it received in its temporary
// file; the next attempt asks for the rest (REST, a few KiB before the kept
// end, those compared with the kept ones) when the server announces the same
// size and either its checksum of the kept range matches the kept bytes or
// the file's modification time is the one it had when the kept bytes came;
// otherwise it starts over. A failed upload's next attempt asks the server
// what it holds under the name and appends the rest (APPE), or takes a whole
// file as sent, when the server's checksum of it matches the source, or,
// where no checksum is offered, when it was modified after the name's time
// before the STOR and pieces of it read back (its first, middle and last KiB)
// match; otherwise it sends the whole file, saying why. Either way the end is
// judged as any transfer's. FTPD_RESUME=0 in the environment turns it off
// (benchmarks compare with a full restart).
#ifndef FTPD_FTP_RESUME_H
#define FTPD_FTP_RESUME_H

#include <curl/curl.h>

#include "ftp_replies.h"
#include "ftp_request.h"

bool ftp_resume_enabled();

// Below this source size an upload on a server without a checksum command
// asks no MDTM before its STOR, so a retry sends it whole; nor are fewer
// bytes held under the name read back to prove them. Tests lower it.
extern long long g_ftp_resume_min_upload;

// Below this size a cut download is fetched whole again by the next attempt:
// its first attempt asks no modification time before its RETR, where no
// checksum command is offered. Tests lower it.
extern long long g_ftp_resume_min_download;

// How many kept bytes a continuing download asks for again and compares.
constexpr long long kResumeOverlap = 4096;
// How many bytes of a stored prefix an upload reads back where no checksum
// command is offered.
constexpr long long kResumeReadBack = 1024;

// Records what a download attempt left: total is the bytes its file holds;
// untrusted when the server's checksum disowned them. Where no checksum is
// offered the bytes are kept only with the file's modification time asked
// before the RETR that brought them (r's MDTM), their validator; every drop
// of kept bytes is logged with its reason.
void ftp_resume_note_download(FtpRequest *req, const FtpReplies *r, unsigned long long total, bool succeeded,
                              bool untrusted = false, bool digest_offered = false);

// Drops a download's kept bytes, logging why (where there were any).
void ftp_resume_drop_download(FtpRequest *req, const char *why);

// Whether a failed download's kept bytes need the file's modification time
// asked now, to compare with their validator (no checksum command offered).
bool ftp_resume_download_needs_mtime(const FtpRequest *req, DigestAlg alg);
// Notes that MDTM's answer: another time drops the kept bytes; none (a
// server still down) leaves them for the next attempt to prove.
void ftp_resume_note_mtime(FtpRequest *req, const FtpReplies *probe);

// Whether a download attempt asks the file's MDTM before its RETR: as the
// proof of kept bytes, or as the validator of the bytes it may keep (a
// stream, a file of a size worth continuing) where no checksum is offered.
// A first attempt's file of unknown size asks it once SIZE has answered a
// size worth it (ftp_curl_options.h).
bool ftp_resume_download_validates(const FtpRequest *req, DigestAlg alg);

// How the data of a continuing download fits the kept bytes, decided when
// its first bytes arrive (the replies to SIZE, the proof and REST are in by
// then). prefix_digest: ours of the kept bytes, "" where the server offers
// no checksum (the MDTM is compared instead).
enum class ResumeFit {
    Continues,  // the rest of the same file
    FromZero,   // REST refused: the whole file is coming, the kept bytes go
    Changed,    // another file, or nothing proves it the same: ask again from 0
};
ResumeFit ftp_resume_fit(const FtpRequest *req, const FtpReplies *r, const char *prefix_digest = "");

// Records what an upload attempt left: read_end is how far the source was
// read for sending, of source_size bytes.
void ftp_resume_note_upload(FtpRequest *req, const FtpReplies *r, long long read_end, long long source_size,
                            bool succeeded);

// Whether the next upload attempt should first ask what the server holds.
bool ftp_resume_upload_wanted(const FtpRequest *req);

// What the server's SIZE of the name (probe) allows to be proven: its size
// when it is no larger than the source and than what was sent since the last
// transfer from byte 0, else 0. A whole file counts only when all of it was
// read for sending.
long long ftp_resume_upload_held(const FtpRequest *req, const FtpReplies *probe, long long source_size);

// Where no checksum is offered: the name's MDTM now (probe) is later than the
// one it had before the STOR from byte 0 (or no file was there).
bool ftp_resume_upload_modified_since(const FtpRequest *req, const FtpReplies *probe);

// The Notice "...: WHY, sending the whole file" of an upload that had sent
// bytes before and starts from byte 0 again.
void ftp_resume_log_restart(const FtpRequest *req, const char *why);

// Why the next upload attempt does not ask what the server holds though an
// earlier one sent bytes; null when it asks or nothing was sent.
const char *ftp_resume_upload_not_wanted(const FtpRequest *req);

// The Notice "... continuing at byte N of M".
void ftp_resume_log(const FtpRequest *req, long long of);

#endif
