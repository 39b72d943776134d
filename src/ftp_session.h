// SPDX-License-Identifier: Apache-2.0
// A session: what the plug-in keeps between the operations that a host runs
// through one session handle. It owns the libcurl handle and the multi handle
// it runs on, whose cache holds the control connection (and TLS session) that
// later operations reuse, and it runs every transfer on them.
#ifndef FTPD_FTP_SESSION_H
#define FTPD_FTP_SESSION_H

#include <curl/curl.h>

#include <atomic>

#include "ftp_data_peer.h"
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
    // The server's FEAT reply was read (asked once per session), and the
    // strongest checksum command it offered (None: none): uploads and
    // downloads are verified by it, and a retry continues only on what it proves.
    bool features_known;
    DigestAlg digest;
    // The last reply line of the last attempt; empty when none came.
    char last_reply[kReplyLineSize];
    // The deepest remote directory known to exist, with all its parents, as
    // paths are sent to the server (malloc()ed; null when nothing is known).
    // Only a hint for creating directories: losing it costs commands, never
    // correctness.
    char *known_directory;
    // The server did not answer SIZE after an upload, and a Notice has said
    // that this session's uploads go unchecked.
    bool size_unanswered_noted;
    // A Notice has said that the server grants this session fewer streams.
    bool streams_limited_noted;
    // The server refused a stream's REST: this session's downloads keep one.
    bool streams_refused;
    // The running download was paused at its first byte, to be carried on
    // beside other streams: the perform returns at once and leaves the
    // handle on the multi handle.
    bool hand_over;
    // The far end of the socket pair that stands in for an upload's data
    // connection the server closed (ftp_session_divert_ended_upload); -1: none.
    int stand_in;
    // The sockets libcurl has open for the session (CURL_SOCKET_BAD: none).
    curl_socket_t sockets[kSessionSockets];
    curl_socket_t newest_socket;  // the last one libcurl made; during a transfer, its data connection
    // During an active-mode transfer: what the server's data connection is
    // awaited on when another address connected first.
    FtpDataListener data_listener;
    // TLS close_notify alerts read on the connections of listings: one
    // must end each listing's data connection (ftp_curl_options.cpp).
    unsigned tls_close_notifies;
    // Held by the operation running on the session: a host that starts a
    // second one from another thread is refused instead of sharing the handle.
    std::atomic<bool> in_use;
    // When the session was opened (CLOCK_MONOTONIC, ns): what its close may spend on a trim.
    long long opened_ns;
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

// Runs the transfer set up on session->curl, as curl_easy_perform would;
// replies (may be null) is the attempt's watch of the server's replies.
// When the attempt is encrypted, while a transfer command waits for its
// reply, the session's sockets are watched too: libcurl then waits only on
// the data connection's TLS handshake, which a server that refuses the
// command never answers, and would read the refusal only when a timer of its
// own ends. An upload whose data connection the server closed before its
// reply ends there, and the reply is read (upload_ended_by_server).
CURLcode ftp_session_perform(FtpSession *session, FtpReplies *replies, bool encrypted);

// When the server has closed the data connection of the running upload of
// replies and its reply is on the control connection: the upload ends there
// (upload_ended_by_server; true), so that libcurl reads the reply rather than
// fail to send. A reply is waited for a short while.
bool ftp_session_divert_ended_upload(FtpSession *session, FtpReplies *replies);

// Closes the session's connections and frees it; null is ignored. Gives
// freed memory back as ftp_give_back_freed_memory does where that pays: when
// the last trim took at most 1 % of the time the session was open.
void ftp_session_free(FtpSession *session);

// Gives the pages of memory freed by the transfers (libcurl's buffers, the
// TLS state), which glibc keeps in its per-thread arenas, back to the
// system; nothing where malloc is not glibc's.
void ftp_give_back_freed_memory();

#endif
