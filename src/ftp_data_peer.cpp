// SPDX-License-Identifier: Apache-2.0
#include "ftp_data_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "ftp_logger.h"

// Accepts a data connection only from the address libcurl reports for the server.
// ftp_data_open_socket creates libcurl's sockets and keeps a duplicate of a listening one in the
// FtpDataListener. When the accepted peer is another host, ftp_data_from_server waits on that
// duplicate for up to this many seconds and puts the server's connection under the descriptor
// libcurl already holds. The duplicate has to exist before that wait and stays open until
// ftp_data_listener_close or the next listening socket.
long g_ftp_data_accept_seconds = 60;

namespace {

// The peer's address of fd as text, and its port; false when it has none.
bool peer_of(int fd, char *ip, size_t size, int *port) {
    sockaddr_storage peer {};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0) return false;
    const void *addr = nullptr;
    if (peer.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&peer);
        addr = &in->sin_addr;
        *port = ntohs(in->sin_port);
    } else if (peer.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&peer);
        addr = &in6->sin6_addr;
        *port = ntohs(in6->sin6_port);
    } else {
        return false;
    }
    return inet_ntop(peer.ss_family, addr, ip, static_cast<socklen_t>(size)) != nullptr;
}

// Whether two textual addresses are the same address.
bool same_address(const char *a, const char *b) {
    // Zeroed because memcmp covers all 16 bytes while an IPv4 address fills only 4. Comparing the
    // binary form makes "::1" and "0:0:0:0:0:0:0:1" equal; addresses of different families never
    // are.
    unsigned char x[sizeof(in6_addr)] = {};
    unsigned char y[sizeof(in6_addr)] = {};
    for (int family : {AF_INET, AF_INET6}) {
        if (inet_pton(family, a, x) == 1) {
            return inet_pton(family, b, y) == 1 && std::memcmp(x, y, sizeof x) == 0;
        }
    }
    return false;
}

// Whether fd comes from server; a refusal is logged.
bool from_server(int fd, const char *server) {
    char ip[INET6_ADDRSTRLEN] = "";
    int port = 0;
    if (peer_of(fd, ip, sizeof ip, &port) && same_address(ip, server)) return true;
    ks_logger_notice("%s - refused a data connection from %s port %d: the server is %s", "ftp_data_from_server",
                     ip[0] != '\0' ? ip : "an unknown address", port, server);
    return false;
}

// The monotonic clock keeps a deadline steady when the system time is set; 5 s and 250000000 ns
// give 5250.
long long now_ms() {
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

curl_socket_t ftp_data_open_socket(void *listener, curlsocktype, curl_sockaddr *address) {
    int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    // Stays -1 for other address families, so their sockets are not taken for listening ones.
    int port = -1;
    if (address->family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in *>(&address->addr)->sin_port);
    if (address->family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6 *>(&address->addr)->sin6_port);
    auto *kept = static_cast<FtpDataListener *>(listener);
    // Only a socket that will listen has no port yet.
    if (port == 0 && kept != nullptr) {
        ftp_data_listener_close(kept);
        // The duplicate shares the socket, so libcurl's later bind and listen on fd apply to it,
        // and it survives libcurl closing fd. A failed duplication leaves -1, which counts as no
        // listener.
        kept->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
    return fd;
}

bool ftp_data_from_server(CURL *curl, FtpDataListener *listener, curl_socket_t accepted) {
    char *server = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &server) != CURLE_OK || server == nullptr || *server == '\0') {
        ks_logger_error("%s - the server's address is not known", __func__);
        return false;
    }
    if (from_server(accepted, server)) return true;
    // Shut down but not closed: the number still belongs to libcurl, and dup3 below may reuse it.
    shutdown(accepted, SHUT_RDWR);
    if (listener == nullptr) return false;
    // Set before the wait so that each failing exit leaves it true; only a successful swap clears
    // it.
    listener->gave_up = true;
    if (listener->fd < 0) return false;
    long long deadline = now_ms() + g_ftp_data_accept_seconds * 1000LL;
    // The remaining time is worked out anew each round, so refused connections cannot prolong the
    // wait: one refused after 20 of 60 s leaves 40.
    for (long long left; (left = deadline - now_ms()) > 0;) {
        pollfd p {listener->fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        int fd = accept4(listener->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // The connection can vanish between poll and accept4; these errors only mean waiting
            // for the next one.
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
            break;
        }
        if (!from_server(fd, server)) {
            close(fd);
            continue;
        }
        // libcurl goes on with the descriptor it knows, now the server's.
        bool swapped = dup3(fd, accepted, O_CLOEXEC) >= 0;
        // After a successful dup3 the accepted descriptor keeps the connection open, so only the
        // spare one goes.
        close(fd);
        listener->gave_up = !swapped;
        return swapped;
    }
    ks_logger_error("%s - no data connection came from the server (%s) within %ld s", __func__, server,
                    g_ftp_data_accept_seconds);
    return false;
}

void ftp_data_listener_close(FtpDataListener *listener) {
    if (listener->fd >= 0) close(listener->fd);
    // Marks it as closed, so a repeated call does not close a number that has since been given to
    // something else.
    listener->fd = -1;
}
