// SPDX-License-Identifier: Apache-2.0
// What the server's replies to an attempt mean, as pure functions of them
// and of libcurl's code: a refusal a missing directory may explain, a
// refusal that came after the 150 or that libcurl read as a PASV reply, and
// the verdicts of sizes and digests. They run without a server.
#ifndef FTPD_FTP_JUDGEMENTS_H
#define FTPD_FTP_JUDGEMENTS_H

#include <curl/curl.h>

#include "ftp_replies.h"

// The STOR refused, by the reply paired with it: before its 150, or after
// it (a server that opens the file only once the data flows), whatever
// code libcurl made of it.
bool ftp_store_refused(CURLcode code, const FtpReplies &r);

// A refusal that a missing directory may explain: 550, unless it says that
// a directory stands in the file's place, or a 553 that says so, or that it
// could not create the file. A full disk, a quota or a name not allowed
// never is.
bool ftp_may_mean_missing_directory(const FtpReplies &r);

// A STOR whose send failed after its 150, its reply unread: a server that
// refuses the file only after closing the data connection looks so when
// libcurl met the closed connection before the session could see it close
// (ftp_session_divert_ended_upload).
bool ftp_refusal_unread(CURLcode code, const FtpReplies &r);

// Some servers open an upload's file only after their 150 and refuse it
// then (550); libcurl reports that as a partial file. It is the refusal it
// is, as before the 150. A 4xx there is transient (a cut's 426, Pure-FTPd's
// 451 for a cut): a failed attempt that the next one continues; a 552
// libcurl already names a full disk (70).
CURLcode ftp_refusal_after_preliminary_reply(const FtpReplies &r, CURLcode rc);

// libcurl takes only 226 and 250 for the end of a transfer (18 otherwise): a
// listing whose data connection ended at its end of file (18, not a receive
// error) and whose command was then answered 2xx (aioftp's "200 mlsd
// transfer done") is complete. Over TLS its close_notify is still required.
bool ftp_listing_ended_by_2xx(const FtpReplies &r, CURLcode rc);

// libcurl starts a data connection's TLS handshake before it has read the
// reply to STOR or RETR. A server that handshakes only for an accepted
// command closes the connection instead; libcurl then falls back to PASV and
// reads the refusal as the PASV reply (13), or, when the command came after
// a quote command (a download's SIZE), reports the broken handshake (35).
bool ftp_refusal_may_hide(CURLcode rc);

// That refusal named as libcurl names it on a plain connection. A listing's
// 450 is judged by its text, as on a plain connection: CURLE_OK with
// *listing_450 set.
CURLcode ftp_refusal_read_as_passive_reply(const FtpReplies &r, CURLcode rc, bool *listing_450);

// A completed download's length against the server's figures.
enum class DownloadSize {
    Whole,             // as announced
    Changed,           // a continued download's file announced at another size
    FiguresDisagree,   // SIZE and the 150 differ, and the data matches one of them
    Short,             // not what the server announced
};
// rest_at: where its REST continued; kept and kept_size: the bytes kept and
// the size they belong to (kept 0: from byte 0); *size_in_150 is the 150's
// figure for the whole file (-1: none).
DownloadSize ftp_download_size_verdict(const FtpReplies &r, long long rest_at, long long kept, long long kept_size,
                                       long long written, long long *size_in_150);

// What the server holds after an upload's 226 against the bytes sent.
enum class UploadHeld {
    Held,             // the sent size, or a server that does not answer SIZE
    MissingByDigest,  // its checksum command refused for a missing file, SIZE unanswered
    SizeDiffers,      // SIZE gives another size
    MissingBySize,    // SIZE says no such file
};
UploadHeld ftp_upload_held_verdict(const FtpReplies &r, long long sent);

// The server answered its checksum command with a digest, of whatever form.
bool ftp_digest_answered(const FtpReplies &r);

// The server's digest after the transfer against ours of alg (null: none
// kept).
enum class DigestVerdict {
    Unchecked,  // no digest of ours
    Unread,     // no digest of alg's form answered (another code or form, a refusal, none): the sizes decide
    Agree,
    Differ,
};
DigestVerdict ftp_digest_verdict(const FtpReplies &r, DigestAlg alg, const char *ours);

// A transfer that the server ended with a 2xx, to be checked by the checksum
// of alg (None: none), whose answer is no digest of that form.
bool ftp_checksum_unread(const FtpReplies &r, DigestAlg alg);

#endif
