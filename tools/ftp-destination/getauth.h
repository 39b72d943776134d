// SPDX-License-Identifier: Apache-2.0
// Composition and reading of the plug-in's getAuth settings string.
#ifndef FTPD_TOOL_GETAUTH_H
#define FTPD_TOOL_GETAUTH_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ftpd {

constexpr std::size_t kMaxGetAuthLength = 512;
constexpr std::size_t kMaxHostLength = 31;
constexpr std::size_t kMaxUserLength = 31;
constexpr std::size_t kMaxPasswordLength = 127;

struct ConnectionSettings {
    std::string host;
    std::string user;
    std::string password;
    std::string dir = "/";
    int port = 21;
    int timeout = 30;   // connect time-out, seconds
    bool tls = false;   // explicit TLS
    bool passive = true;
    int retries = 2;    // extra attempts
};

// The string in the tag order UN PW SE BD PO CT SS PF NA. Does not validate.
std::string compose_getauth(const ConnectionSettings &s);

// Empty when the plug-in can take these settings unchanged; otherwise a
// message for the operator. The message never contains the password.
std::string check_settings(const ConnectionSettings &s);

// Position of the first character outside 0x20-0x7E, if any.
std::optional<std::size_t> first_non_printable(const std::string &text);

struct GetAuthEntry {
    std::string tag;
    std::string value;
    std::size_t offset = 0;  // of the tag
};

// Reads the entries the way the plug-in does (length read as atoi).
// `error` is empty when the whole string was made of complete entries.
struct ParsedGetAuth {
    std::vector<GetAuthEntry> entries;
    std::string error;
    const GetAuthEntry *find(const std::string &tag) const;  // last occurrence wins
};
ParsedGetAuth parse_getauth(const std::string &text);

// Empty when `text` is printable ASCII of at most 512 characters; otherwise a
// message naming the offset (and, inside a PW value, not the character).
std::string check_getauth_text(const std::string &text);

// Settings read back from a getAuth string, for warnings and messages only.
// Fields missing from the string keep their defaults.
ConnectionSettings settings_from_getauth(const ParsedGetAuth &parsed);

}  // namespace ftpd

#endif
