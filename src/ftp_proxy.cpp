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

// What is wrong with HOST:PORT after the scheme, or null: libcurl would
// take a missing port for the scheme's default, try a port above 65535 and
// drop a path, where the host meant something else.
const char *authority_problem(const char *rest) {
    const char *end = std::strchr(rest, '/');
    if (end == nullptr) end = rest + std::strlen(rest);
    // A lone '/' ends many a written URL; anything after it is a path.
    if (*end == '/' && end[1] != '\0') return "a path after the port";
    const char *host = rest;
    for (const char *p = rest; p < end; ++p) {
        if (*p == '@') host = p + 1;
    }
    const char *colon = nullptr;
    if (*host == '[') {
        const char *close = static_cast<const char *>(std::memchr(host, ']', static_cast<size_t>(end - host)));
        if (close == nullptr) return "no closing ']'";
        if (close + 1 < end && close[1] != ':') return "no port";
        colon = close + 1 < end ? close + 1 : nullptr;
    } else {
        for (const char *p = host; p < end; ++p) {
            if (*p == ':') colon = p;
        }
    }
    if (colon == host || host == end) return "no host";
    if (colon == nullptr || colon + 1 == end) return "no port";
    long port = 0;
    for (const char *p = colon + 1; p < end; ++p) {
        if (*p < '0' || *p > '9' || port > 65535) return "a port that is not a number from 1 to 65535";
        port = port * 10 + (*p - '0');
    }
    if (port < 1 || port > 65535) return "a port that is not a number from 1 to 65535";
    return nullptr;
}

// The length of FTPD_PROXY's scheme where it is one the plug-in takes, else 0.
size_t known_scheme(const char *v) {
    // socks5:// would have the host resolve the server's name, which a host
    // that reaches out only through a proxy often cannot.
    if (has_scheme(v, "socks5h://")) return 10;
    return has_scheme(v, "http://") ? 7 : 0;
}

}  // namespace

FtpProxy ftp_proxy_from_environment() {
    const char *v = std::getenv("FTPD_PROXY");
    if (v == nullptr || *v == '\0') return FtpProxy {ProxyKind::None, nullptr};
    size_t scheme = known_scheme(v);
    if (!printable(v) || scheme == 0 || authority_problem(v + scheme) != nullptr) {
        return FtpProxy {ProxyKind::Invalid, nullptr};
    }
    return FtpProxy {scheme == 10 ? ProxyKind::Socks5 : ProxyKind::HttpTunnel, v};
}

bool ftp_proxy_refusal(const FTPInfo *ftp, char *msg, size_t size) {
    FtpProxy proxy = ftp_proxy_from_environment();
    if (proxy.kind == ProxyKind::Invalid) {
        const char *v = std::getenv("FTPD_PROXY");
        size_t scheme = known_scheme(v);
        const char *why = scheme != 0 && printable(v) ? authority_problem(v + scheme) : nullptr;
        if (why != nullptr) {
            std::snprintf(msg, size, "FTPD_PROXY names its proxy with %s: give HOST:PORT alone", why);
        } else {
            std::snprintf(msg, size,
                          "FTPD_PROXY must name a SOCKS5 proxy (socks5h://HOST:PORT) or an HTTP proxy that tunnels "
                          "(http://HOST:PORT)");
        }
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
