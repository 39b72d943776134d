// SPDX-License-Identifier: Apache-2.0
#include "ftp_session.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <cstring>

#include "ftp_logger.h"

namespace {

// NATs, stateful firewalls and cloud NAT gateways forget a connection idle
// for tens of seconds to minutes; the control connection is idle for the
// whole of a long transfer, and its final reply would then be dropped. A
// probe every 15 s keeps it known well inside 30 s time-outs. Set here
// rather than through libcurl's option, which misses the data connections
// that active mode accepts.
constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;

void keep_alive(curl_socket_t fd) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof kKeepAliveIdleSeconds);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, sizeof kKeepAliveIntervalSeconds);
}

// A socket libcurl made for one of the session's connections. An accepted
// data connection must come from the server (ftp_data_peer.h).
int note_socket(void *userp, curl_socket_t fd, curlsocktype purpose) {
    auto *session = static_cast<FtpSession *>(userp);
    if (purpose == CURLSOCKTYPE_ACCEPT && !ftp_data_from_server(session->curl, &session->data_listener, fd)) {
        return CURL_SOCKOPT_ERROR;
    }
    keep_alive(fd);
    for (curl_socket_t &s : session->sockets) {
        if (s == CURL_SOCKET_BAD) {
            s = fd;
            break;
        }
    }
    session->newest_socket = fd;
    return CURL_SOCKOPT_OK;
}

int close_socket(void *userp, curl_socket_t fd) {
    auto *session = static_cast<FtpSession *>(userp);
    for (curl_socket_t &s : session->sockets) {
        if (s == fd) s = CURL_SOCKET_BAD;
    }
    if (session->newest_socket == fd) session->newest_socket = CURL_SOCKET_BAD;
    return close(fd);
}

void forget_sockets(FtpSession *session) {
    for (curl_socket_t &s : session->sockets) s = CURL_SOCKET_BAD;
    session->newest_socket = CURL_SOCKET_BAD;
}

// The multi handle goes first: its cache closes the connections, and with
// them the sockets, through close_socket.
void release_handles(FtpSession *session) {
    curl_multi_cleanup(session->multi);
    curl_easy_cleanup(session->curl);
    session->multi = nullptr;
    session->curl = nullptr;
}

// A transfer command was sent and neither its preliminary nor its final
// reply has been read.
bool transfer_reply_awaited(const FtpReplies *r) {
    return r != nullptr && r->transfer_verb[0] != '\0' && !r->transfer_accepted && r->transfer_reply == 0;
}

// An upload that the server accepted (its 150) and has not ended.
bool upload_running(const FtpReplies *r) {
    return r != nullptr && r->transfer_accepted && r->transfer_reply == 0 && !r->upload_ended_by_server &&
           (std::strcmp(r->transfer_verb, "STOR") == 0 || std::strcmp(r->transfer_verb, "APPE") == 0);
}

// How long a reply is waited for after the server closed an upload's data
// connection; a server that sends none leaves libcurl to fail as before.
constexpr int kReplyAfterDataClosedMs = 2000;

// Wake-ups by the watched sockets after which libcurl is left to its own
// waiting: a socket it does not read would otherwise wake the loop at once,
// again and again.
constexpr int kWatchedWakeups = 64;

// Whether the process allocates through glibc's malloc rather than one put
// in its place (a sanitizer's, a preloaded allocator): only glibc's arenas
// can be trimmed, and trimming them beside another allocator was seen to
// abort glibc at thread exit.
bool glibc_allocates() {
    static const bool yes = [] {
        void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        if (libc == nullptr) return false;
        void *own = dlsym(libc, "malloc");
        dlclose(libc);
        return own != nullptr && own == dlsym(RTLD_DEFAULT, "malloc");
    }();
    return yes;
}

long long monotonic_ns() {
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// How long the last trim took, in ns.
std::atomic<long long> last_trim_ns {0};

void timed_trim() {
    long long start = monotonic_ns();
    malloc_trim(0);
    last_trim_ns.store(monotonic_ns() - start, std::memory_order_relaxed);
}

// A trim costs in proportion to the whole host's heap (some 20 ms per GiB
// held in fragments), not to what the session gave back: a closing session
// trims only when the last trim took at most 1 % of the time it was open, so
// that short sessions beside a large heap do not pay it each time and long
// ones, which used more, still give it back.
void give_back_if_it_pays(long long opened_ns) {
    if (!glibc_allocates()) return;
    if (last_trim_ns.load(std::memory_order_relaxed) * 100 > monotonic_ns() - opened_ns) return;
    timed_trim();
}

}  // namespace

void ftp_give_back_freed_memory() {
    if (glibc_allocates()) timed_trim();
}

FtpSession *ftp_session_new() {
    auto *session = static_cast<FtpSession *>(std::calloc(1, sizeof(FtpSession)));
    if (session != nullptr) {
        forget_sockets(session);
        session->data_listener.fd = -1;
        session->opened_ns = monotonic_ns();
        session->stand_in = -1;
        session->curl = curl_easy_init();
        session->multi = curl_multi_init();
    }
    if (session == nullptr || session->curl == nullptr || session->multi == nullptr) {
        ks_logger_error("%s - cannot initialize curl", "session_init_v2");
        if (session != nullptr) release_handles(session);
        std::free(session);
        return nullptr;
    }
    return session;
}

bool ftp_session_renew(FtpSession *session) {
    if (!session->reconnect) return false;
    CURL *fresh = curl_easy_init();
    CURLM *fresh_multi = curl_multi_init();
    if (fresh == nullptr || fresh_multi == nullptr) {
        curl_multi_cleanup(fresh_multi);
        curl_easy_cleanup(fresh);
        return true;
    }
    release_handles(session);
    forget_sockets(session);
    session->curl = fresh;
    session->multi = fresh_multi;
    session->binary = false;
    session->reconnect = false;
    return false;
}

// Some servers (npm's ftp-srv) refuse a STOR only after their 150: they
// close the data connection, then send the refusal. libcurl's next send
// then fails (55), and it never reads the refusal, so that the attempt
// cannot tell a missing directory. When the data connection is closed by
// the server and a reply arrives on the control connection, the data
// connection's descriptor is pointed at a socket pair that takes what
// libcurl still sends, and the source ends there (the upload's read
// callback): libcurl finishes the upload and reads the reply as it does for
// any ended transfer.
// Checked before each piece libcurl sends (the first send may already meet
// the closed connection) and whenever its sockets wake it.
bool ftp_session_divert_ended_upload(FtpSession *session, FtpReplies *r) {
    if (!upload_running(r) || r->upload_end_waited) return false;
    // The data connection is the newest socket; the control one, the other.
    curl_socket_t data = session->newest_socket;
    curl_socket_t control = CURL_SOCKET_BAD;
    int open = 0;
    for (curl_socket_t s : session->sockets) {
        if (s == CURL_SOCKET_BAD) continue;
        ++open;
        if (s != data) control = s;
    }
    if (open != 2 || data == CURL_SOCKET_BAD || control == CURL_SOCKET_BAD) return false;
    // The server sends nothing on an upload's data connection but its end:
    // a FIN, a reset, or over TLS the close_notify it sends before both.
    constexpr short kClosed = POLLRDHUP | POLLHUP | POLLERR;
    pollfd ended {data, POLLIN | POLLRDHUP, 0};
    if (poll(&ended, 1, 0) <= 0) return false;
    r->upload_end_waited = true;
    pollfd reply {control, POLLIN | POLLRDHUP, 0};
    if (poll(&reply, 1, kReplyAfterDataClosedMs) <= 0 || (reply.revents & kClosed) != 0) return false;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return false;
    if (dup2(pair[0], data) < 0) {
        close(pair[0]);
        close(pair[1]);
        return false;
    }
    fcntl(data, F_SETFD, FD_CLOEXEC);
    close(pair[0]);
    session->stand_in = pair[1];
    r->upload_ended_by_server = true;
    return true;
}

namespace {

// Closes the stand-in of a diverted upload once its perform has ended.
struct StandInCloser {
    FtpSession *session;
    ~StandInCloser() {
        if (session->stand_in >= 0) close(session->stand_in);
        session->stand_in = -1;
    }
};

}  // namespace

CURLcode ftp_session_perform(FtpSession *session, FtpReplies *replies, bool encrypted) {
    const FtpReplies *awaited = encrypted ? replies : nullptr;
    StandInCloser closer {session};
    CURL *curl = session->curl;
    session->data_listener.gave_up = false;
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, note_socket);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, session);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, session);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, ftp_data_open_socket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &session->data_listener);
    CURLMcode mc = curl_multi_add_handle(session->multi, curl);
    if (mc != CURLM_OK) return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    int wakeups_left = kWatchedWakeups;
    for (bool done = false; !done && mc == CURLM_OK;) {
        curl_waitfd watched[kSessionSockets];
        unsigned n = 0;
        if (wakeups_left > 0 && transfer_reply_awaited(awaited)) {
            for (curl_socket_t s : session->sockets) {
                if (s != CURL_SOCKET_BAD) watched[n++] = curl_waitfd {s, CURL_WAIT_POLLIN, 0};
            }
        }
        mc = curl_multi_poll(session->multi, watched, n, 1000, nullptr);
        if (mc == CURLM_OK) ftp_session_divert_ended_upload(session, replies);
        for (unsigned i = 0; i < n; ++i) {
            if (watched[i].revents != 0) {
                --wakeups_left;
                break;
            }
        }
        int running = 0;
        if (mc == CURLM_OK) mc = curl_multi_perform(session->multi, &running);
        if (mc == CURLM_OK && session->hand_over) return CURLE_OK;
        if (mc != CURLM_OK || running != 0) continue;
        int left = 0;
        if (CURLMsg *msg = curl_multi_info_read(session->multi, &left)) {
            result = msg->data.result;
            done = true;
        }
    }
    curl_multi_remove_handle(session->multi, curl);
    ftp_data_listener_close(&session->data_listener);
    if (mc != CURLM_OK) return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
    // Only others connected: as libcurl says when none does.
    if (result == CURLE_ABORTED_BY_CALLBACK && session->data_listener.gave_up) return CURLE_FTP_ACCEPT_TIMEOUT;
    return result;
}

void ftp_session_free(FtpSession *session) {
    if (session == nullptr) return;
    release_handles(session);
    ftp_data_listener_close(&session->data_listener);
    std::free(session->known_directory);
    long long opened_ns = session->opened_ns;
    std::free(session);
    // Trimmed on the host's thread while it still runs: once it has ended,
    // what its arena freed lies in a top glibc keeps whole.
    give_back_if_it_pays(opened_ns);
}
