// The steps of one attempt of a prepared request through libcurl: the handle
// is reset (its connection and TLS session cache survive) and configured for
// the request, the transfer runs, and its outcome becomes a CmdResponse; also
// the SIZE that tells where an upload may continue. ftp_attempt.h puts the
// steps together.
#ifndef FTPD_FTP_TRANSFER_H
#define FTPD_FTP_TRANSFER_H

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>

#include "cv_destination.h"
#include "ftp_replies.h"
#include "ftp_request.h"
#include "ftp_session.h"
#include "ftp_settings.h"
#include "ftp_writeback.h"
#include "string_utils.h"

// The sink of one attempt for received data and the final FTP reply code.
struct FTP_ResponseHandler {
    RequestType req_type;  // decides where received data goes
    LenString body;        // received data of everything but a download
    LenString headers;     // stays empty
    FILE *f;               // a download's local file, borrowed from the request
    CURL *curl;
    long response_code;    // read after a transfer libcurl reports complete
    FtpReplies replies;    // what the server answered during the attempt
    WriteBack writeback;   // of a download's file; counts the bytes it holds
    FtpRequest *req;       // the request of the attempt, borrowed
    curl_slist *rest_cmd;  // a continuing download's REST, owned
    bool fit_checked;      // a download's first bytes have been weighed (ftp_resume_fit)
    bool ask_from_zero;    // a download found the file changed: asked for again from byte 0
    bool tls;              // the attempt's connections are encrypted
    bool binary;           // the connection the attempt starts on is in binary mode (FtpSession)
    curl_slist *size_quote;  // a download's TYPE I and SIZE, borrowed from the attempt's command list
};

// Releases what one attempt allocated, on every path out of it.
struct AttemptResources {
    FTP_ResponseHandler *result;
    curl_slist *cmd_list = nullptr;
    ~AttemptResources() {
        std::free(result->body.str);
        std::free(result->headers.str);
        curl_slist_free_all(cmd_list);
        curl_slist_free_all(result->rest_cmd);
    }
};

// A transfer during which less than one byte per second flows for this many
// seconds is aborted as a failed attempt. Tests shorten it.
extern long g_ftp_stall_seconds;

// How long any reply is waited for, in seconds; an upload adds one second per
// 10 MiB for servers that commit a file before they confirm it. Tests shorten it.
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

// Runs the prepared transfer.
CURLcode ftp_perform_transfer(FtpSession *session, FtpRequest *req, FTP_ResponseHandler *result);

// Before an upload attempt that may continue: what the server holds under
// the name (one SIZE, on the connection the attempt then uses), noted in
// req->resume; nothing kept when the server cannot tell.
void ftp_probe_stored_prefix(const FTPInfo *ftp, FtpSession *session, FtpRequest *req);

// The outcome of a performed attempt whose transfer ended with rc; curl is
// the handle it ran on.
CmdResponse ftp_judge_attempt(const FtpRequest *req, CURL *curl, CURLcode rc, FTP_ResponseHandler *result);

// The size of an open file in bytes, leaving it positioned at its start.
size_t ftp_utility_file_size(FILE *f);

bool ftp_result_zero_terminate(FTP_ResponseHandler *result);

// Judges the reply code of a transfer that libcurl completed. A listing
// keeps only bare names (ftp_bare_names).
CmdResponse ftp_process_req_response(const FtpRequest *req, FTP_ResponseHandler *result);

// A listing refused with 450 or 550 whose text says there are no files (a
// phrase such as "No files found"): an empty directory. Any other wording (a
// busy or locked server, a missing directory) is a failure.
bool ftp_listing_reply_says_empty(const FTP_ResponseHandler *result);

// Rewrites a listing in place to the names alone: a line that the server
// prefixed with the directory keeps what follows its last slash, and the
// entries "." and ".." go, and so does a line that is the directory listed
// (listed, the NLST argument; may be empty) as itself.
void ftp_bare_names(LenString *body, const char *listed);

size_t ftp_curl_writer(char *data, size_t size, size_t nmemb, void *userp);
size_t ftp_curl_reader(char *ptr, size_t size, size_t nmemb, void *userp);

#endif
