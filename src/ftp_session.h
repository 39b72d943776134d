// A session: what the plug-in keeps between the operations that a host runs
// through one session handle. It owns the libcurl handle and the multi handle
// it runs on, whose cache holds the control connection (and TLS session) that
// later operations reuse, and it runs every transfer on them.
#ifndef FTPD_FTP_SESSION_H
#define FTPD_FTP_SESSION_H

#include <curl/curl.h>

#include <atomic>

#include "ftp_replies.h"

// Sockets a session's connections have open at once: a control connection,
// a data connection, and a second address tried while connecting.
constexpr int kSessionSockets = 4;

struct FtpSession {
    CURL *curl;
    CURLM *multi;
    // The control connection may be out of step with the server (an attempt
    // failed, or libcurl read a reply as another's): the next transfer must
    // start on a new one.
    bool reconnect;
    // The control connection is in binary mode: a TYPE I was answered on it
    // since its login, so a SIZE sent before libcurl's own commands is
    // answered without one more TYPE.
    bool binary;
    // The last reply line of the last attempt; empty when none came.
    char last_reply[kReplyLineSize];
    // The deepest remote directory known to exist, with all its parents, as
    // paths are sent to the server (malloc()ed; null when nothing is known).
    // Only a hint for creating directories: losing it costs commands, never
    // correctness.
    char *known_directory;
    // The sockets libcurl has open for the session (CURL_SOCKET_BAD: none).
    curl_socket_t sockets[kSessionSockets];
    // TLS close_notify alerts read on the connections of listings: one
    // must end each listing's data connection (ftp_curl_options.cpp).
    unsigned tls_close_notifies;
    // Held by the operation running on the session: a host that starts a
    // second one from another thread is refused instead of sharing the handle.
    std::atomic<bool> in_use;
};

// Holds a session for one operation, and lets it go on every path out.
class FtpSessionClaim {
  public:
    explicit FtpSessionClaim(FtpSession *session)
        : session_(session), held_(session == nullptr || !session->in_use.exchange(true, std::memory_order_acquire)) {}
    ~FtpSessionClaim() {
        if (held_ && session_ != nullptr) session_->in_use.store(false, std::memory_order_release);
    }
    FtpSessionClaim(const FtpSessionClaim &) = delete;
    FtpSessionClaim &operator=(const FtpSessionClaim &) = delete;
    // False when another operation holds the session (a null one is free).
    bool held() const { return held_; }

  private:
    FtpSession *session_;
    bool held_;
};

// A new session with its own libcurl handles, or null after logging why.
FtpSession *ftp_session_new();

// Before an attempt: when reconnect is set, swaps the handles for new ones,
// which closes every connection of the old ones, and clears the flag. True
// when the attempt must still ask libcurl for a fresh connection that is not
// kept (no new handles could be had; the flag then stays).
bool ftp_session_renew(FtpSession *session);

// Runs the transfer set up on session->curl, as curl_easy_perform would.
// With awaited (an encrypted attempt's replies), while a transfer command
// waits for its reply, the session's sockets are watched too: libcurl then
// waits only on the data connection's TLS handshake, which a server that
// refuses the command never answers, and would read the refusal only when a
// timer of its own ends.
CURLcode ftp_session_perform(FtpSession *session, const FtpReplies *awaited);

// Closes the session's connections and frees it; null is ignored.
void ftp_session_free(FtpSession *session);

// Gives the pages of memory freed by the transfers (libcurl's buffers, the
// TLS state), which glibc keeps in its per-thread arenas, back to the
// system; nothing where malloc is not glibc's.
void ftp_give_back_freed_memory();

#endif
