// One attempt of one prepared request through libcurl: the handle is reset
// (its connection and TLS session cache survive) and configured for the
// request, the transfer runs, and its outcome becomes a CmdResponse. Every
// attempt releases what it allocated before it returns.
#ifndef FTPD_FTP_TRANSFER_H
#define FTPD_FTP_TRANSFER_H

#include <curl/curl.h>

#include <cstdio>

#include "cv_destination.h"
#include "ftp_request.h"
#include "ftp_settings.h"
#include "string_utils.h"

// The sink of one attempt for received data and the final FTP reply code.
struct FTP_ResponseHandler {
    RequestType req_type;  // decides where received data goes
    LenString body;        // received data of everything but a download
    LenString headers;     // stays empty
    FILE *f;               // a download's local file, borrowed from the request
    CURL *curl;
    long response_code;    // read after a transfer libcurl reports complete
};

// A transfer during which less than one byte per second flows for this many
// seconds is aborted as a failed attempt. Tests shorten it.
extern long g_ftp_stall_seconds;

CmdResponse ftp_send_req(const FTPInfo *ftp, CmdRequest *req, CURL *curl);

// Sets every option of the attempt; the delete command list is stored through
// cmd_list and must outlive the transfer. False (logged) when a text the
// options need cannot be built.
bool ftp_setup_curl_params(const FTPInfo *ftp, CURL *curl, CmdRequest *req, curl_slist **cmd_list,
                           FTP_ResponseHandler *result);

// The size of an open file in bytes, leaving it positioned at its start.
size_t ftp_utility_file_size(FILE *f);

bool ftp_result_zero_terminate(FTP_ResponseHandler *result);

// Judges the reply code of a transfer that libcurl completed.
CmdResponse ftp_process_req_response(const CmdRequest *req, FTP_ResponseHandler *result);

size_t ftp_curl_writer(char *data, size_t size, size_t nmemb, void *userp);
size_t ftp_curl_reader(char *ptr, size_t size, size_t nmemb, void *userp);

#endif
