// SPDX-License-Identifier: Apache-2.0
#include "ftp_attempt_state.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ftp_logger.h"

size_t ftp_utility_file_size(FILE *f) {
    if (f == nullptr) return 0;
    size_t size = 0;
    std::fseek(f, 0, SEEK_END);
    long end = std::ftell(f);
    if (end == -1) {
        ks_logger_error("%s - ftell error: %d", __func__, errno);
    } else {
        size = static_cast<size_t>(end);
    }
    std::fseek(f, 0, SEEK_SET);
    std::clearerr(f);
    return size;
}

size_t ftp_body_writer(char *data, size_t size, size_t nmemb, void *userp) {
    auto *attempt = static_cast<FTP_ResponseHandler *>(userp);
    // A download's bytes never pile up in memory: its file's writer takes them.
    if (attempt->sink != SinkKind::Body) return 0;
    if (!str_len_string_append(&attempt->body, data, size * nmemb)) {
        ks_logger_error("%s - cannot append received data to the internal buffer (out of memory?)", kWriterLogName);
        return 0;
    }
    return size * nmemb;
}

bool ftp_result_zero_terminate(FTP_ResponseHandler *attempt) {
    if (!str_len_string_zero_terminate(&attempt->body)) {
        ks_logger_error("%s - cannot zero terminate the received body string", __func__);
        return false;
    }
    if (!str_len_string_zero_terminate(&attempt->headers)) {
        ks_logger_error("%s - cannot zero terminate the received headers string", __func__);
        return false;
    }
    return true;
}
