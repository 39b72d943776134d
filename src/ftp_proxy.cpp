// SPDX-License-Identifier: Apache-2.0
#include "ftp_proxy.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool has_scheme(const char *url, const char *scheme) {
    size_t n = std::strlen(scheme);
    return strncasecmp(url, scheme, n) == 0 && url[n] != '\0';
}

// A URL libcurl would take whole: no byte it might cut at or reject.
bool printable(const char *s) {
    for (; *s != '\0'; ++s) {
        auto c = static_cast<unsigned char>(*s);
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

}  // namespace

FtpProxy ftp_proxy_from_environment() {
    const char *v = std::getenv("FTPD_PROXY");
    if (v == nullptr || *v == '\0') return FtpProxy {ProxyKind::None, nullptr};
    if (!printable(v)) return FtpProxy {ProxyKind::Invalid, nullptr};
    // socks5:// would have the host resolve the server's name, which a host
    // that reaches out only through a proxy often cannot.
    if (has_scheme(v, "socks5h://")) return FtpProxy {ProxyKind::Socks5, v};
    if (has_scheme(v, "http://")) return FtpProxy {ProxyKind::HttpTunnel, v};
    return FtpProxy {ProxyKind::Invalid, nullptr};
}

bool ftp_proxy_refusal(const FTPInfo *ftp, char *msg, size_t size) {
    FtpProxy proxy = ftp_proxy_from_environment();
    if (proxy.kind == ProxyKind::Invalid) {
        std::snprintf(msg, size,
                      "FTPD_PROXY must name a SOCKS5 proxy (socks5h://HOST:PORT) or an HTTP proxy that tunnels "
                      "(http://HOST:PORT)");
        return true;
    }
    if (proxy.kind != ProxyKind::None && !ftp->passive_ftp) {
        std::snprintf(msg, size, "active mode (PF 0) cannot go through the proxy in FTPD_PROXY: use passive mode (PF 1)");
        return true;
    }
    return false;
}

bool ftp_proxy_apply(CURL *curl) {
    FtpProxy proxy = ftp_proxy_from_environment();
    switch (proxy.kind) {
        case ProxyKind::None:
            // "" is libcurl's word for no proxy, also over the environment's.
            curl_easy_setopt(curl, CURLOPT_PROXY, "");
            return true;
        case ProxyKind::Socks5:
        case ProxyKind::HttpTunnel:
            if (curl_easy_setopt(curl, CURLOPT_PROXY, proxy.url) != CURLE_OK) return false;
            // The environment's NO_PROXY must not take the server past it.
            curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
            // Every connection, data ones too, as a CONNECT tunnel: never
            // FTP commands rewritten as HTTP requests to the proxy.
            if (proxy.kind == ProxyKind::HttpTunnel) curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
            return true;
        case ProxyKind::Invalid: break;
    }
    return false;
}
