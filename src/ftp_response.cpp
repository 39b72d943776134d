// SPDX-License-Identifier: Apache-2.0
#include "ftp_response.h"

#include <cstdio>
#include <cstdlib>

#include "ftp_logger.h"

namespace {

// Value-initialization leaves the message empty until a constructor writes it. The code need not
// be a named RCode: libcurl codes and FTP reply numbers are cast into the same field.
CmdResponse with_code(int code) {
    CmdResponse r {};
    r.code = static_cast<RCode>(code);
    return r;
}

// Reports a formatting error under the constructor's own name.
void check_format(int n, const char *constructor) {
    // snprintf returns the length it wanted, so a cut message gives a positive count and passes
    // here unlogged; only an encoding failure is negative.
    if (n < 0) ks_logger_error("%s - failed to build the error string", constructor);
}

}  // namespace

CmdResponse ftp_ok_response() { return with_code(RC_OK); }

CmdResponse ftp_internal_error() {
    CmdResponse r = with_code(RC_ERROR);
    std::snprintf(r.result_msg, sizeof r.result_msg, "Internal Error");
    return r;
}

CmdResponse ftp_response_error_invalid_params(const char *fn) {
    CmdResponse r = with_code(RC_INVALID_PARAMS);
    check_format(std::snprintf(r.result_msg, sizeof r.result_msg, "%s - Invalid parameters", fn), __func__);
    return r;
}

// With a null estr the caller's e is dropped too, and the record carries RC_ERROR. The text goes
// through "%s", so percent signs in it are copied literally.
CmdResponse ftp_response_error_str(int e, const char *estr) {
    if (estr == nullptr) return ftp_internal_error();
    CmdResponse r = with_code(e);
    check_format(std::snprintf(r.result_msg, sizeof r.result_msg, "%s", estr), __func__);
    return r;
}

CmdResponse ftp_set_curl_error(const char *msg, CURLcode cc) {
    CmdResponse r = with_code(cc);
    check_format(std::snprintf(r.result_msg, sizeof r.result_msg, "%s: %s", msg, curl_easy_strerror(cc)), __func__);
    return r;
}

// 550 stays 550, while 99 or 1000 becomes RC_ERROR. The range is tested on the long, before the
// cast to int could change the value.
CmdResponse ftp_extract_error_msg_from_body(long reply_code) {
    // A reply code that is no FTP reply (0 when none was read) must not read
    // as success.
    CmdResponse r = with_code(reply_code >= 100 && reply_code <= 999 ? static_cast<int>(reply_code) : RC_ERROR);
    std::snprintf(r.result_msg, sizeof r.result_msg, "Error response");
    return r;
}

// The caller owns the block and releases it with free(), not delete.
CmdResponse *CmdResponse_init() {
    auto *r = static_cast<CmdResponse *>(std::calloc(1, sizeof(CmdResponse)));
    if (r == nullptr) ks_logger_error("%s - cannot allocate memory", __func__);
    return r;
}
