// SPDX-License-Identifier: Apache-2.0
// What one attempt hands libcurl and gets back: the record of the attempt
// (received data, the server's replies, a download's file and how much of it
// is on disk), the callbacks that read an upload's source and store what
// arrives, and the release of what the attempt allocated.
#ifndef FTPD_FTP_ATTEMPT_SINK_H
#define FTPD_FTP_ATTEMPT_SINK_H

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>

#include "ftp_digest.h"
#include "ftp_replies.h"
#include "ftp_request.h"
#include "ftp_session.h"
#include "ftp_writeback.h"
#include "string_utils.h"

// The sink of one attempt for received data and the final FTP reply code.
struct FTP_ResponseHandler {
    RequestType req_type;  // decides where received data goes
    LenString body;        // received data of everything but a download
    LenString headers;     // stays empty
    FILE *f;               // a download's local file, borrowed from the request
    CURL *curl;
    FtpSession *session;   // the attempt runs on it, borrowed; null: a probe
    long response_code;    // read after a transfer libcurl reports complete
    FtpReplies replies;    // what the server answered during the attempt
    WriteBack writeback;   // of a download's file; counts the bytes it holds
    FtpRequest *req;       // the request of the attempt, borrowed
    curl_slist *pre_cmd;   // sent right before the transfer command (REST, a proof, MDTM), owned
    curl_slist *post_cmd;  // a download's checksum command after its 226, owned
    bool fit_checked;      // a download's first bytes have been weighed (ftp_resume_fit)
    bool ask_from_zero;    // a download found the file changed: asked for again from byte 0
    bool tls;              // the attempt's connections are encrypted
    bool tls_end_seen;     // a close_notify was read during a listing's transfer
    bool binary;           // the connection the attempt starts on is in binary mode (FtpSession)
    curl_slist *size_quote;  // a download's TYPE I and SIZE, borrowed from the attempt's command list
    DigestAlg digest_alg;  // the server's checksum command (FtpSession), None: none offered
    // Of an upload's source as read for sending (from byte 0, or primed with
    // the prefix the server proved to hold), or of a download's file as it
    // arrives (primed with the kept bytes): compared with the server's own.
    FtpDigest digest;
    char prefix_digest[kDigestHexSize];  // a continuing download: of its kept bytes
    // A continuing download's first bytes repeat the end of the kept ones
    // and are compared with them, not written.
    unsigned char overlap[4096];
    size_t overlap_len;
    size_t overlap_seen;
    bool digest_mismatch;  // the server's digest of the file differs from ours
};

// Releases what one attempt allocated, on every path out of it.
struct AttemptResources {
    FTP_ResponseHandler *result;
    curl_slist *cmd_list = nullptr;
    ~AttemptResources() {
        std::free(result->body.str);
        std::free(result->headers.str);
        curl_slist_free_all(cmd_list);
        curl_slist_free_all(result->pre_cmd);
        curl_slist_free_all(result->post_cmd);
    }
};

// The size of an open file in bytes, leaving it positioned at its start.
size_t ftp_utility_file_size(FILE *f);

bool ftp_result_zero_terminate(FTP_ResponseHandler *result);

// libcurl's write callback: a download's bytes go to its file (its first
// ones weighed against what a continued download keeps), anything else to
// the body.
size_t ftp_curl_writer(char *data, size_t size, size_t nmemb, void *userp);
// libcurl's read callback over an upload's source (userp: the attempt's
// record), adding what it sends to the digest; a read error aborts, and an
// upload the server ended has no more.
size_t ftp_curl_reader(char *ptr, size_t size, size_t nmemb, void *userp);

#endif
