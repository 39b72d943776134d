// SPDX-License-Identifier: Apache-2.0
// The proxy a host names for the plug-in alone. The environment's proxy
// variables (ALL_PROXY, ftp_proxy and the like) are the host's for its other
// destinations: libcurl would send the login, password included, and the
// file's bytes to such an HTTP proxy in clear, so they are never used.
// FTPD_PROXY names the plug-in's own instead: a SOCKS5 proxy
// (socks5h://HOST:PORT, which resolves the server's name) or an HTTP proxy
// used only as a tunnel (http://HOST:PORT, CONNECT), so that the FTP commands
// and TLS stay end to end. Either carries passive mode only: in active mode
// the server would connect to the host past the proxy.
#ifndef FTPD_FTP_PROXY_H
#define FTPD_FTP_PROXY_H

#include <curl/curl.h>

#include <cstddef>

#include "ftp_settings.h"

enum class ProxyKind { None, Socks5, HttpTunnel, Invalid };

struct FtpProxy {
    ProxyKind kind;
    const char *url;  // FTPD_PROXY's value while kind is Socks5 or HttpTunnel
};

FtpProxy ftp_proxy_from_environment();

// Why the operation must not start with these settings and FTPD_PROXY (the
// value itself is never quoted: it may hold the proxy's password); false
// when it may.
bool ftp_proxy_refusal(const FTPInfo *ftp, char *msg, size_t size);

// The attempt's proxy options: FTPD_PROXY's proxy, or none whatever the
// environment says. False when FTPD_PROXY names nothing usable.
bool ftp_proxy_apply(CURL *curl);

#endif
