// SPDX-License-Identifier: Apache-2.0
// The record of one attempt: what it runs on, the operation it is a step of,
// what the server answered, where received bytes go (the body, or a
// download's own sink), the release of what it allocated, and libcurl's
// write callback into the body.
#ifndef FTPD_FTP_ATTEMPT_STATE_H
#define FTPD_FTP_ATTEMPT_STATE_H

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>

#include "ftp_destination.h"
#include "ftp_digest.h"
#include "ftp_replies.h"
#include "ftp_request.h"
#include "ftp_session.h"
#include "ftp_settings.h"
#include "ftp_writeback.h"
#include "string_utils.h"

struct FTP_ResponseHandler;

// The floor under a transfer's rate: an attempt whose data moves at less
// than this many bytes per second, averaged over a window, is ended. No
// working link stays below it for long; a trickle just above the stall rule
// would otherwise hold the host's thread (and a listing's memory) without end.
constexpr long kFloorBytesPerSecond = 1024;

// The window the floor is judged over: from the first byte moved; a span
// without any (a reply awaited after the data: the stall rule's, or the
// reply time-out's) starts a new one.
struct FloorWindow {
    long long window_ms;  // how long the floor is averaged over; 0: no floor
    long long quiet_ms;   // a span without a byte moved that starts a new window
    bool started;
    long long start_ms;
    curl_off_t start_bytes;
    curl_off_t last_bytes;
    long long last_move_ms;
    bool passed;          // the transfer was ended below the floor
    curl_off_t moved;     // then: what moved in the window
};

// What one operation adds to the shared steps of an attempt (ftp_upload.h,
// ftp_download.h, ftp_list.h, ftp_delete.h); null hooks add nothing.
struct Operation {
    bool transfers;  // moves a file's bytes: FEAT is asked first, checksums may check it
    // Its options, after the common and connection ones (ftp_curl_options.h).
    // False (logged) when a text they need cannot be built.
    bool (*set_options)(FTP_ResponseHandler *attempt);
    // One run of the prepared transfer (null: a single perform).
    CURLcode (*perform)(FTP_ResponseHandler *attempt);
    // Before the attempt is prepared; true when it is decided then (*done).
    bool (*begin)(FTP_ResponseHandler *attempt, CmdResponse *done);
    // The attempt's performs, from the prepared handle on: the code that counts.
    CURLcode (*run)(FTP_ResponseHandler *attempt);
    // What the attempt's outcome is for the host.
    CmdResponse (*judge)(FTP_ResponseHandler *attempt, CURLcode rc);
    // After the judgement: what the session learns from it.
    void (*judged)(FTP_ResponseHandler *attempt, bool succeeded);
    // What the attempt leaves for the next one to continue from.
    void (*note)(FTP_ResponseHandler *attempt, bool succeeded);
    // After a failed attempt that another follows.
    void (*before_retry)(const FTPInfo *ftp, FtpRequest *req, FtpSession *session);
};

// Where received bytes go.
enum class SinkKind {
    Body,          // the attempt's body: a listing, a probe's replies, read-back bytes
    DownloadFile,  // a download's file, through its own write callback
};

// A download's side of the attempt: its file, what of it is on disk, and
// how its first bytes are weighed against the kept ones.
struct DownloadSink {
    FILE *file;            // borrowed from the request
    WriteBack writeback;   // of the file; counts the bytes it holds
    bool fit_checked;      // the first bytes have been weighed (ftp_resume_fit)
    bool ask_from_zero;    // the file changed: asked for again from byte 0
    curl_slist *validator;   // the file's MDTM, linked after SIZE once that shows a file worth it; owned until then
    char prefix_digest[kDigestHexSize];  // a continuing download: of its kept bytes
    // A continuing download's first bytes repeat the end of the kept ones
    // and are compared with them, not written.
    unsigned char overlap[4096];
    size_t overlap_len;
    size_t overlap_seen;
};

// One attempt of one request. The name is the one the interface's
// description gives this record.
struct FTP_ResponseHandler {
    const FTPInfo *ftp;
    const Operation *op;   // what the request does, chosen by ftp_attempt
    SinkKind sink;         // where received bytes go
    LenString body;        // received data of everything but a download
    LenString headers;     // stays empty
    CURL *curl;
    FtpSession *session;   // the attempt runs on it, borrowed; null: a probe
    long response_code;    // read after a transfer libcurl reports complete
    FtpReplies replies;    // what the server answered during the attempt
    FtpRequest *req;       // the request of the attempt, borrowed
    curl_slist *cmd_list;  // the transfer's command list, owned
    curl_slist *pre_cmd;   // sent before the data connection (a download's SIZE, MDTM, proof and REST; an
                           // upload's MKDs and MDTM), owned
    curl_slist *quote_first;  // commands an upload sends first (the MKDs), borrowed; null: none
    curl_slist *post_cmd;  // a download's checksum command after its 226, owned
    const char *watch_file;  // the file name the replies are watched for (a download's), or null
    long extra_reply_seconds;  // added to the reply time-out by the operation's options
    bool tls;              // the attempt's connections are encrypted
    bool tls_end_seen;     // a close_notify was read during a listing's transfer
    bool binary;           // the connection the attempt starts on is in binary mode (FtpSession)
    DigestAlg digest_alg;  // the server's checksum command (FtpSession), None: none offered
    // Of an upload's source as read for sending (from byte 0, or primed with
    // the prefix the server proved to hold), or of a download's file as it
    // arrives (primed with the kept bytes): compared with the server's own.
    FtpDigest digest;
    bool digest_mismatch;  // the server's digest of the file differs from ours
    long long read_end;    // an upload: how far its source was read for sending
    DownloadSink download;
    size_t body_bound;         // the body ends the transfer past this many bytes; 0: no bound
    bool body_bound_passed;    // it did
    long long announced_passed;  // a download passed the size the server announced (that size); -1: not
    FloorWindow floor;
};

// Releases what one attempt allocated, on every path out of it.
struct AttemptResources {
    FTP_ResponseHandler *attempt;
    ~AttemptResources() {
        std::free(attempt->body.str);
        std::free(attempt->headers.str);
        curl_slist_free_all(attempt->cmd_list);
        curl_slist_free_all(attempt->pre_cmd);
        curl_slist_free_all(attempt->download.validator);
        curl_slist_free_all(attempt->post_cmd);
    }
};

// Owns a curl_slist.
struct SlistHolder {
    curl_slist *list = nullptr;
    SlistHolder() = default;
    explicit SlistHolder(curl_slist *l) : list(l) {}
    SlistHolder(const SlistHolder &) = delete;
    SlistHolder &operator=(const SlistHolder &) = delete;
    ~SlistHolder() { curl_slist_free_all(list); }
};

// The size of an open file in bytes, leaving it positioned at its start.
size_t ftp_utility_file_size(FILE *f);

bool ftp_result_zero_terminate(FTP_ResponseHandler *attempt);

// The name the log gives the write callbacks: the function they were once
// one of. What reads the log matches it, so it stays.
constexpr const char kWriterLogName[] = "ftp_curl_writer";

// libcurl's write callback into the attempt's body, which ends the
// transfer where it would pass body_bound.
size_t ftp_body_writer(char *data, size_t size, size_t nmemb, void *userp);

// libcurl's progress callback (CURLOPT_XFERINFOFUNCTION, userp the
// attempt): ends a transfer whose data moves below the floor (floor.passed).
int ftp_floor_progress(void *userp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);

#endif
