// SPDX-License-Identifier: Apache-2.0
#include "proxy.h"

#include <strings.h>

#include <cstdlib>

namespace ftpd {

namespace {

// n must be the length of prefix. The size check comes first, so a shorter string never matches.
bool starts_with_nocase(const std::string &s, const char *prefix, std::size_t n) {
    return s.size() >= n && ::strncasecmp(s.c_str(), prefix, n) == 0;
}

const char *const kProxyForms =
    "a SOCKS5 proxy (socks5h://HOST:PORT) or an HTTP proxy that tunnels (http://HOST:PORT)";

}  // namespace

// Checks run from the scheme inwards and stop at the first problem, so target may be partly filled
// when a message is returned; use it only after an empty result.
std::string proxy_problem(const std::string &url, ProxyTarget &target) {
    std::string rest;
    if (starts_with_nocase(url, "socks5h://", 10)) {
        target.scheme = "socks5h";
        rest = url.substr(10);
    } else if (starts_with_nocase(url, "http://", 7)) {
        target.scheme = "http";
        rest = url.substr(7);
    } else {
        return std::string("the proxy must be ") + kProxyForms;
    }
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f)
            return "the proxy URL holds a blank or a control character";
    std::size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
    // The last '@' ends the user name and password, so a password may itself hold one:
    // "u:p@q@host:1080" leaves "host:1080".
    std::size_t at = authority.rfind('@');
    std::string hostport = at == std::string::npos ? authority : authority.substr(at + 1);
    std::size_t colon;
    if (!hostport.empty() && hostport[0] == '[') {
        std::size_t close = hostport.find(']');
        if (close == std::string::npos)
            return "the proxy's IPv6 address has no closing ']'";
        // The brackets stay part of the host, and only a colon right after them starts the port,
        // since the address has colons of its own: "[::1]:1080" gives "[::1]" and "1080".
        target.host = hostport.substr(0, close + 1);
        colon = close + 1 < hostport.size() && hostport[close + 1] == ':' ? close + 1 : std::string::npos;
        if (colon == std::string::npos && close + 1 < hostport.size())
            return "the proxy's address is followed by something other than :PORT";
    } else {
        colon = hostport.rfind(':');
        target.host = hostport.substr(0, colon);
    }
    if (target.host.empty() || target.host == "[]")
        return "the proxy URL names no host (" + target.scheme + "://HOST:PORT)";
    // Built from scheme and host alone, so the messages that use it leave out the user name and
    // password.
    std::string shown = target.scheme + "://" + target.host;
    if (colon == std::string::npos || colon + 1 == hostport.size())
        return "the proxy " + shown + " names no port: give " + shown + ":PORT";
    target.port = hostport.substr(colon + 1);
    // At most five digits reach strtol, so it cannot overflow; anything else becomes 0 and fails
    // the range check below, as 70000 does.
    bool digits = target.port.size() <= 5 && target.port.find_first_not_of("0123456789") == std::string::npos;
    long port = digits ? std::strtol(target.port.c_str(), nullptr, 10) : 0;
    if (port < 1 || port > 65535)
        return "the proxy's port '" + target.port + "' is not a whole number from 1 to 65535";
    // A lone '/' ends many written URLs; anything more is a path a proxy has not.
    if (path.size() > 1)
        return "the proxy " + shown + ":" + target.port + " is followed by a path ('" + path +
               "'): a proxy is named by its host and port alone";
    return {};
}

std::string current_proxy() {
    const char *v = std::getenv(kProxyEnv);
    return v ? v : "";
}

std::string proxy_words() {
    // A malformed URL gives an empty result just as an unset one does, so callers that need the
    // reason must call proxy_problem themselves.
    std::string url = current_proxy();
    ProxyTarget t;
    if (url.empty() || !proxy_problem(url, t).empty())
        return {};
    return "the proxy " + t.scheme + "://" + t.host + ":" + t.port + " (" + kProxyEnv + ")";
}

}  // namespace ftpd
