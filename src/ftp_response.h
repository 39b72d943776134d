// SPDX-License-Identifier: Apache-2.0
// Result records: the constructors that every layer uses to build the
// CmdResponse it passes upwards by value, and the heap block handed to the
// host. A record's message is cut to 1023 bytes; only a formatting error is
// logged, and the record keeps its code even then.
#ifndef FTPD_FTP_RESPONSE_H
#define FTPD_FTP_RESPONSE_H

#include <curl/curl.h>

#include "ftp_destination.h"

CmdResponse ftp_ok_response();
CmdResponse ftp_internal_error();                          // RC_ERROR, "Internal Error"
CmdResponse ftp_response_error_invalid_params(const char *fn);  // RC_INVALID_PARAMS, "<fn> - Invalid parameters"
CmdResponse ftp_response_error_str(int e, const char *estr);   // null estr: ftp_internal_error()
CmdResponse ftp_set_curl_error(const char *msg, CURLcode cc);  // code cc, "<msg>: <libcurl text>"
CmdResponse ftp_extract_error_msg_from_body(long reply_code);  // reply code, "Error response"

// A zero-filled block from malloc() for the host, or null (logged).
CmdResponse *CmdResponse_init();

#endif
