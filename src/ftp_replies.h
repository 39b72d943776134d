// SPDX-License-Identifier: Apache-2.0
// What the server answered during one attempt, read from libcurl's debug
// stream: each command libcurl sent is paired with the final reply to it, so
// that the transfer layer can tell what really happened whatever libcurl
// reported: whether the file was asked for by its name, the sizes the server
// announced, a refused SIZE, the reply to REST, whether the server accepted
// the transfer command (a 1xx), its final reply (also when libcurl read it as
// the answer to a later command), the last reply line, the checksum commands
// a FEAT reply offers, a file's modification time (MDTM) and a checksum
// command's digest, the final reply to DELE.
// Only command verbs are kept, never their arguments (the password is one),
// apart from the directory that NLST names.
#ifndef FTPD_FTP_REPLIES_H
#define FTPD_FTP_REPLIES_H

#include <curl/curl.h>

#include <cstddef>

#include "ftp_digest.h"

constexpr size_t kReplyLineSize = 400;

struct FtpReplies {
    const char *file_name;               // a download's remote file name, borrowed; null otherwise
    char last_reply[kReplyLineSize];     // the last reply line, without CR LF; empty: none came
    bool retrieved_by_name;              // RETR <file_name> (or RETR <dir>/<file_name>) was sent
    int size_reply;                      // final reply code to SIZE; 0: not sent or not answered
    curl_off_t size_announced;           // by "213 N" to SIZE; -1: none
    char size_reply_line[kReplyLineSize];  // the final reply to SIZE
    int rest_reply;                      // final reply code to REST; 0: not sent or not answered
    curl_off_t size_in_150;              // by "150 ... (N bytes)" (or 125) to RETR; -1: none
    char transfer_verb[5];               // STOR, APPE, RETR, NLST, LIST or MLSD once sent; empty before
    bool transfer_accepted;              // a 125 or 150 came for it
    int transfer_reply;                  // final reply code to it; 0: none read
    char transfer_reply_line[kReplyLineSize];
    char listed[kReplyLineSize];         // the argument of the last NLST; empty: none, or too long to keep
    // The server closed an upload's data connection after its 150 and has
    // a reply waiting: the rest of the source is not sent, the reply is read.
    bool upload_ended_by_server;
    bool upload_end_waited;  // the reply to such an end was waited for, once
    // The control connection's transfer type as the attempt leaves it: 1
    // binary (TYPE I answered 2xx), 0 not known to be (a login or another
    // TYPE came after), -1 the attempt changed nothing.
    int binary_mode;
    char type_sent;                      // the argument of a TYPE awaiting its reply
    // Commands sent and not yet answered, oldest first (libcurl sends at most
    // a few ahead of the replies).
    char pending[4][5];
    int pending_count;
    bool features_answered;              // FEAT was answered 2xx
    DigestAlg feature_digest;            // the strongest checksum command it offered
    int mdtm_reply;                      // final reply code to MDTM; 0: not sent or not answered
    char mdtm[24];                       // its time stamp as given ("YYYYMMDDHHMMSS[.sss]"); empty: none
    bool digest_asked;                   // a checksum command was sent since the transfer's end (or before one)
    int digest_reply;                    // final reply code to the last checksum command; 0: none read
    char digest[kDigestHexSize];         // its digest ("250 HEX", "213 HEX"); empty: none
    char digest_reply_line[kReplyLineSize];
    // The final reply to DELE (0: none read) and its line (else the
    // preliminary one's, if any came). After a
    // preliminary reply a command is added to delete_commands (the list
    // libcurl is sending, when set), so that libcurl reads one more reply:
    // the final one.
    int delete_reply;
    char delete_reply_line[kReplyLineSize];
    curl_slist *delete_commands;
    // A command worth its round trip only for a large file, sent after SIZE:
    // once SIZE answers at least extend_from bytes, *extension is linked at
    // the end of quote_list (libcurl reads its quote list as it goes), which
    // then owns it (*extension becomes null). Null: none.
    curl_slist **extension;
    curl_slist *quote_list;
    curl_off_t extend_from;
    // SIZE's round trip on the control connection, in ns (0: not timed).
    long long size_sent_ns;
    long long size_round_trip_ns;
    // Once SIZE answers at least hand_over_from bytes after a round trip of
    // at least hand_over_round_trip_ns, *hand_over is set and handed_over
    // is true: the download may be taken over before its first byte. Null:
    // never.
    bool *hand_over;
    curl_off_t hand_over_from;
    long long hand_over_round_trip_ns;
    bool handed_over;
    // An HTTP proxy's tunnel request, and then its reply, are passing: they
    // share the stream with the FTP commands and replies and are neither.
    bool tunnel_request;
    bool tunnel_reply;
};

// Starts watching an attempt on curl: resets r (file_name may be null) and
// sets the debug callback. r must outlive the transfer.
void ftp_replies_watch(CURL *curl, FtpReplies *r, const char *file_name);

// True when written equals each size the server announced for a download
// (none announced: true). A SIZE of 0 beside a 150 that names a size is not
// held against it: some servers answer SIZE so in binary mode.
bool ftp_replies_sizes_match(const FtpReplies *r, curl_off_t written);

// True when the reply to SIZE refused it (4xx or 5xx).
bool ftp_replies_size_refused(const FtpReplies *r);

// True when SIZE was refused because the file is not there (550 without
// words of permission), not because the server does not answer SIZE.
bool ftp_replies_size_says_missing(const FtpReplies *r);

// True when a refusal's line speaks of permission ("denied", "not
// permitted", ...) rather than of a missing file.
bool ftp_reply_speaks_of_permission(const char *line);

// True when the last checksum command was answered with a digest ("250
// HEX", or "213 HEX" as some servers word it), of whatever form.
bool ftp_replies_digest_answered(const FtpReplies *r);

// The debug callback: feeds one piece of libcurl's debug stream into r.
int ftp_replies_debug(CURL *curl, curl_infotype type, char *data, size_t size, void *r);

#endif
