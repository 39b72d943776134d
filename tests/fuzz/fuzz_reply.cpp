// SPDX-License-Identifier: Apache-2.0
// The judging of a completed transfer's reply: any request type, reply code
// and received body, as the transfer leaves them in the response handler.
//
// Input: byte 0 the request type, bytes 1-2 the reply code (little endian,
// modulo 1000: libcurl reads three digits, or reports 0 for no reply), byte 5
// bit 0 whether the body is zero-terminated first as a real transfer does;
// the rest is the body.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ftp_logger.h"
#include "ftp_request.h"
#include "ftp_attempt.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!ks_logger_init("/dev/null")) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 6) return 0;
    auto type = static_cast<RequestType>(data[0] % 4);
    int code = (data[1] | data[2] << 8) % 1000;
    bool terminate = (data[5] & 1) != 0;
    const uint8_t *body = data + 6;
    size_t body_len = size - 6;

    auto *req = static_cast<FtpRequest *>(std::calloc(1, sizeof(FtpRequest)));
    if (req == nullptr) return 0;
    req->req_type = type;

    FTP_ResponseHandler h {};
    h.response_code = code;
    if (body_len > 0) {
        h.body.str = static_cast<char *>(std::malloc(body_len));
        if (h.body.str == nullptr) std::abort();
        std::memcpy(h.body.str, body, body_len);
        h.body.len = body_len;
    }
    if (terminate) {
        fuzz::require(ftp_result_zero_terminate(&h), "zero termination");
        fuzz::require(h.body.str != nullptr && h.body.str[body_len] == '\0' && h.body.len == body_len,
                      "terminated body");
        fuzz::require(h.headers.str != nullptr && h.headers.str[0] == '\0', "terminated headers");
    }
    const char *body_block = h.body.str;

    CmdResponse r = ftp_process_req_response(req, &h);
    // A listing's 450 counts as empty only by the reply's text, and there is none here.
    bool accepted = code == 226 || code == 250 || code == 200;
    fuzz::require((r.code == RC_OK) == accepted, accepted ? "accepted reply answered as a failure"
                                                          : "reply answered as a success",
                  std::to_string(code) + " for " + ftp_req_type_str(type));
    fuzz::require(fuzz::terminated(r.result_msg, sizeof r.result_msg), "result_msg not terminated");
    if (r.code == RC_OK) {
        fuzz::require(r.result_msg[0] == '\0', "message on a success");
    } else {
        // What is no FTP reply code is reported as the plug-in's own failure.
        int expected = code >= 100 && code <= 999 ? code : RC_ERROR;
        fuzz::require(r.code == expected, "failure code differs from the reply code");
        fuzz::require(r.result_msg[0] != '\0', "failure without a message");
    }
    if (type == RT_LIST && accepted) {
        // The body changes hands: the record has it, the handler no longer.
        fuzz::require(r.result_data == body_block, "listing body not handed over");
        fuzz::require(h.body.str == nullptr && h.body.len == 0, "handler keeps the listing body");
        if (terminate) fuzz::require(std::strlen(r.result_data) <= body_len, "listing text overruns");
        // Bare names only: no line holds a slash or is "." or ".." (names hold no zero byte:
        // past one the host reads nothing).
        bool text = std::memchr(body, 0, body_len) == nullptr;
        for (const char *line = r.result_data; terminate && text && *line != '\0';) {
            const char *lf = std::strchr(line, '\n');
            std::string name(line, lf == nullptr ? std::strlen(line) : static_cast<size_t>(lf - line));
            while (!name.empty() && name.back() == '\r') name.pop_back();
            fuzz::require(name.find('/') == std::string::npos && name != "." && name != "..", "listing name not bare",
                          name);
            if (lf == nullptr) break;
            line = lf + 1;
        }
    } else {
        fuzz::require(r.result_data == nullptr, "result_data outside a successful listing");
        fuzz::require(h.body.str == body_block, "handler lost its body");
    }
    std::free(r.result_data);
    std::free(h.body.str);
    std::free(h.headers.str);
    std::free(req);
    return 0;
}
