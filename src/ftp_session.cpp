#include "ftp_session.h"

#include <cstdlib>

#include "ftp_logger.h"

FtpSession *ftp_session_new() {
    auto *session = static_cast<FtpSession *>(std::calloc(1, sizeof(FtpSession)));
    if (session != nullptr) session->curl = curl_easy_init();
    if (session == nullptr || session->curl == nullptr) {
        ks_logger_error("%s - cannot initialize curl", "session_init_v2");
        std::free(session);
        return nullptr;
    }
    return session;
}

bool ftp_session_renew(FtpSession *session) {
    if (!session->reconnect) return false;
    CURL *fresh = curl_easy_init();
    if (fresh == nullptr) return true;
    curl_easy_cleanup(session->curl);
    session->curl = fresh;
    session->reconnect = false;
    return false;
}

void ftp_session_free(FtpSession *session) {
    if (session == nullptr) return;
    curl_easy_cleanup(session->curl);
    std::free(session->known_directory);
    std::free(session);
}
