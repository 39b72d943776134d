// SPDX-License-Identifier: Apache-2.0
#include "ftp_response.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "log_capture.h"

namespace {

// Checks the code, message and data pointer of the responses that the builders return by value,
// and the zeroed heap block from CmdResponse_init, which its caller releases with free. Success is
// a record of zero bytes throughout, so comparisons with memcmp cover padding as well as fields.
TEST(Response, OkIsAllZero) {
    CmdResponse ok = ftp_ok_response();
    CmdResponse zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(0, std::memcmp(&zero, &ok, sizeof ok));
}

TEST(Response, Constructors) {
    testlog::PrivateLog log;
    // Without a text the message falls back to a fixed one.
    CmdResponse internal = ftp_response_error_str(RC_ERROR, nullptr);
    EXPECT_EQ(RC_ERROR, internal.code);
    EXPECT_STREQ("Internal Error", internal.result_msg);

    std::string long_text(2000, 'm');
    CmdResponse cut = ftp_response_error_str(RC_ERROR, long_text.c_str());
    // The 2000 characters are cut to 1023, which leaves room for the terminator in 1024 bytes.
    EXPECT_EQ(std::string(1023, 'm'), cut.result_msg);

    CmdResponse curl_error = ftp_set_curl_error("curl_easy_perform", CURLE_COULDNT_CONNECT);
    // libcurl's own error number is passed on as the code.
    EXPECT_EQ(7, curl_error.code);
    EXPECT_EQ(std::string("curl_easy_perform: ") + curl_easy_strerror(CURLE_COULDNT_CONNECT), curl_error.result_msg);

    CmdResponse reply = ftp_extract_error_msg_from_body(550);
    EXPECT_EQ(550, reply.code);
    EXPECT_STREQ("Error response", reply.result_msg);

    // No reply code read (0) or none of FTP's is a failure, never success.
    for (long code : {0L, -1L, 1000L}) {
        EXPECT_EQ(RC_ERROR, ftp_extract_error_msg_from_body(code).code) << code;
    }

    CmdResponse invalid = ftp_response_error_invalid_params("delete_v2");
    EXPECT_EQ(RC_INVALID_PARAMS, invalid.code);
    EXPECT_STREQ("delete_v2 - Invalid parameters", invalid.result_msg);
    EXPECT_EQ(nullptr, invalid.result_data);
    // Building a response logs nothing.
    EXPECT_TRUE(log.lines().empty());
}

TEST(Response, HostBlockIsZeroFilled) {
    CmdResponse *block = CmdResponse_init();
    ASSERT_NE(nullptr, block);
    CmdResponse zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(0, std::memcmp(&zero, block, sizeof zero));
    std::free(block);
}

}  // namespace
