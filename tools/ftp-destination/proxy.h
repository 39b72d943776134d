// SPDX-License-Identifier: Apache-2.0
// The proxy the plug-in goes through (its FTPD_PROXY, which --proxy sets for
// a run): checked here as the plug-in checks it, so that a malformed one is a
// usage error before anything is sent, and named without its password.
#ifndef FTPD_TOOL_PROXY_H
#define FTPD_TOOL_PROXY_H

#include <string>

namespace ftpd {

constexpr const char *kProxyEnv = "FTPD_PROXY";

struct ProxyTarget {
    std::string scheme;  // "socks5h" or "http"
    std::string host;
    std::string port;
};

// What is wrong with a proxy URL, or empty with `target` filled in. The
// URL's user name and password are never quoted.
std::string proxy_problem(const std::string &url, ProxyTarget &target);

// FTPD_PROXY's value for this run, empty for none.
std::string current_proxy();

// "the proxy socks5h://HOST:PORT (FTPD_PROXY)" for messages; empty for none.
std::string proxy_words();

}  // namespace ftpd

#endif
