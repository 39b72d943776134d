#include "ftp_session.h"

#include <dlfcn.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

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

// A socket libcurl made for one of the session's connections.
int note_socket(void *userp, curl_socket_t fd, curlsocktype) {
    keep_alive(fd);
    auto *session = static_cast<FtpSession *>(userp);
    for (curl_socket_t &s : session->sockets) {
        if (s == CURL_SOCKET_BAD) {
            s = fd;
            break;
        }
    }
    return CURL_SOCKOPT_OK;
}

int close_socket(void *userp, curl_socket_t fd) {
    auto *session = static_cast<FtpSession *>(userp);
    for (curl_socket_t &s : session->sockets) {
        if (s == fd) s = CURL_SOCKET_BAD;
    }
    return close(fd);
}

void forget_sockets(FtpSession *session) {
    for (curl_socket_t &s : session->sockets) s = CURL_SOCKET_BAD;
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

}  // namespace

void ftp_give_back_freed_memory() {
    if (glibc_allocates()) malloc_trim(0);
}

FtpSession *ftp_session_new() {
    auto *session = static_cast<FtpSession *>(std::calloc(1, sizeof(FtpSession)));
    if (session != nullptr) {
        forget_sockets(session);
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

CURLcode ftp_session_perform(FtpSession *session, const FtpReplies *awaited) {
    CURL *curl = session->curl;
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, note_socket);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, session);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, session);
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
        for (unsigned i = 0; i < n; ++i) {
            if (watched[i].revents != 0) {
                --wakeups_left;
                break;
            }
        }
        int running = 0;
        if (mc == CURLM_OK) mc = curl_multi_perform(session->multi, &running);
        if (mc != CURLM_OK || running != 0) continue;
        int left = 0;
        if (CURLMsg *msg = curl_multi_info_read(session->multi, &left)) {
            result = msg->data.result;
            done = true;
        }
    }
    curl_multi_remove_handle(session->multi, curl);
    if (mc != CURLM_OK) return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
    return result;
}

void ftp_session_free(FtpSession *session) {
    if (session == nullptr) return;
    release_handles(session);
    std::free(session->known_directory);
    std::free(session);
    // Trimmed on the host's thread while it still runs: once it has ended,
    // what its arena freed lies in a top glibc keeps whole.
    ftp_give_back_freed_memory();
}
