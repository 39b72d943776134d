// SPDX-License-Identifier: Apache-2.0
#include "getauth.h"

#include <cstdio>
#include <cstdlib>

namespace ftpd {

namespace {

// The zero-padded length keeps the header at seven characters, which parse_getauth relies on: tag
// UN with value "bob" becomes "UN00003bob".
void append_entry(std::string &out, const char *tag, const std::string &value) {
    char length[8];
    std::snprintf(length, sizeof length, "%05zu", value.size());
    out += tag;
    out += length;
    out += value;
}

// Returns an empty string when the value is fine. The position in the message counts from 1, so a
// tab in "a\tb" is reported at position 2 as byte 0x09. For a secret only the position is told,
// since the byte would give away part of it.
std::string printable_problem(const std::string &what, const std::string &value, bool secret) {
    if (auto pos = first_non_printable(value)) {
        std::string msg = what + " has a character that is not printable ASCII at position " +
                          std::to_string(*pos + 1);
        if (!secret) {
            char hex[8];
            // Without the cast, a byte from 0x80 up would be negative where char is signed and
            // would not print as two hex digits.
            std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(value[*pos]));
            msg += std::string(" (byte ") + hex + ")";
        }
        return msg + "; the plug-in accepts characters 0x20-0x7E only";
    }
    return {};
}

}  // namespace

// Numbers are written in decimal and switches as 1 or 0, so port 21 becomes "PO0000221".
std::string compose_getauth(const ConnectionSettings &s) {
    std::string out;
    append_entry(out, "UN", s.user);
    append_entry(out, "PW", s.password);
    append_entry(out, "SE", s.host);
    append_entry(out, "BD", s.dir);
    append_entry(out, "PO", std::to_string(s.port));
    append_entry(out, "CT", std::to_string(s.timeout));
    append_entry(out, "SS", s.tls ? "1" : "0");
    append_entry(out, "PF", s.passive ? "1" : "0");
    append_entry(out, "NA", std::to_string(s.retries));
    return out;
}

std::string check_settings(const ConnectionSettings &s) {
    // The rows refer to the fields of s and copy nothing; they must not outlive it.
    struct Text {
        const char *what;
        const std::string &value;
        std::size_t max;
        bool secret;
    };
    const Text texts[] = {
        {"the user name (--user)", s.user, kMaxUserLength, false},
        {"the password", s.password, kMaxPasswordLength, true},
        {"the host (--host)", s.host, kMaxHostLength, false},
        {"the backup directory (--dir)", s.dir, std::string::npos, false},  // bounded by the total
    };
    for (const Text &t : texts) {
        // An empty value would get the length 00000, which parse_getauth refuses as well.
        if (t.value.empty())
            return std::string(t.what) + " is empty; an empty value cannot be expressed in the getAuth string";
        std::string bad = printable_problem(t.what, t.value, t.secret);
        if (!bad.empty())
            return bad;
        // The plug-in silently cuts longer values, which would log in as
        // someone else or reach another host.
        if (t.value.size() > t.max)
            return std::string(t.what) + " is " + std::to_string(t.value.size()) +
                   " characters long; the plug-in keeps at most " + std::to_string(t.max);
    }
    if (s.port < 1 || s.port > 65535)
        return "the port must be 1..65535";
    if (s.timeout < 1 || s.timeout > 3600)
        return "the connect time-out must be 1..3600 seconds";
    if (s.retries < 0 || s.retries > 10)
        return "the number of extra attempts must be 0..10";
    // Nine entries cost 63 characters of headers, which leaves 449 of the 512 for all values
    // together. This is the only limit on the directory's length.
    std::size_t length = compose_getauth(s).size();
    if (length > kMaxGetAuthLength)
        return "the composed getAuth string would be " + std::to_string(length) +
               " characters long; the plug-in accepts at most " + std::to_string(kMaxGetAuthLength) +
               " (shorten the backup directory, the user name or the password)";
    return {};
}

// The position counts from 0. Space passes, but bytes from 0x80 up do not, so UTF-8 text fails at
// its first non-ASCII character. Empty text has no bad position.
std::optional<std::size_t> first_non_printable(const std::string &text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x7E)
            return i;
    }
    return std::nullopt;
}

// The pointer leads into `entries` and is valid only while that vector lives unchanged.
const GetAuthEntry *ParsedGetAuth::find(const std::string &tag) const {
    const GetAuthEntry *found = nullptr;
    for (const GetAuthEntry &e : entries)
        if (e.tag == tag)
            found = &e;
    return found;
}

// Stops at the first fault but keeps the entries read before it, so a caller can use them beside
// `error`. For "UN00003bobPO0000221" the first entry starts at 0 and ends at 10, the second starts
// at 10 and ends at 19, the end of the text.
ParsedGetAuth parse_getauth(const std::string &text) {
    ParsedGetAuth out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t rest = text.size() - pos;
        // A header alone takes 7 characters. Exactly 7 left pass here but fail below, because a
        // length is at least 1.
        if (rest <= 6) {
            out.error = "only " + std::to_string(rest) + " character(s) left at offset " +
                        std::to_string(pos) + ", too few for an entry header";
            return out;
        }
        std::string tag = text.substr(pos, 2);
        std::string length_text = text.substr(pos + 2, 5);
        // strtol stops at the first character that is no digit: "0003x" reads as 3, and "abcde" as
        // 0, which is refused. The lower bound also keeps the casts to size_t below from seeing a
        // negative number.
        long length = std::strtol(length_text.c_str(), nullptr, 10);
        if (length < 1 || length > 4096) {
            out.error = "entry '" + tag + "' at offset " + std::to_string(pos) +
                        " has an unusable length field";
            return out;
        }
        if (rest < 7 + static_cast<std::size_t>(length)) {
            out.error = "entry '" + tag + "' at offset " + std::to_string(pos) +
                        " runs past the end of the string";
            return out;
        }
        out.entries.push_back({tag, text.substr(pos + 7, static_cast<std::size_t>(length)), pos});
        pos += 7 + static_cast<std::size_t>(length);
    }
    return out;
}

// Characters are checked before the length, so a text with both problems reports the character.
// Offsets count from 0 here, unlike the positions in check_settings messages.
std::string check_getauth_text(const std::string &text) {
    if (auto bad = first_non_printable(text)) {
        std::string msg = "the getAuth string has a character that is not printable ASCII at offset " +
                          std::to_string(*bad);
        ParsedGetAuth parsed = parse_getauth(text);
        bool in_password = false;
        // Looks at every parsed entry rather than using find(), which would see only the last PW.
        // A value starts 7 after its tag: "PW00003abc" at offset 10 has its value at 17 to 19.
        for (const GetAuthEntry &e : parsed.entries)
            if (e.tag == "PW" && *bad >= e.offset + 7 && *bad < e.offset + 7 + e.value.size())
                in_password = true;
        if (in_password) {
            msg += " (inside the PW value)";
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(text[*bad]));
            msg += std::string(" (byte ") + hex + ")";
        }
        return msg + "; the plug-in accepts characters 0x20-0x7E only";
    }
    if (text.size() > kMaxGetAuthLength)
        return "the getAuth string is " + std::to_string(text.size()) +
               " characters long; the plug-in accepts at most " + std::to_string(kMaxGetAuthLength);
    return {};
}

// Converts without checking ranges: a number that atoi cannot read becomes 0 rather than the
// default.
ConnectionSettings settings_from_getauth(const ParsedGetAuth &parsed) {
    ConnectionSettings s;
    auto text = [&](const char *tag, std::string &field) {
        if (const GetAuthEntry *e = parsed.find(tag))
            field = e->value;
    };
    auto number = [&](const char *tag, int &field) {
        if (const GetAuthEntry *e = parsed.find(tag))
            field = std::atoi(e->value.c_str());
    };
    text("UN", s.user);
    text("PW", s.password);
    text("SE", s.host);
    text("BD", s.dir);
    number("PO", s.port);
    number("CT", s.timeout);
    number("NA", s.retries);
    // The two switches treat odd values differently: TLS is on only for exactly "1", passive mode
    // is off only for exactly "0". A value of "yes" thus gives no TLS but passive mode.
    if (const GetAuthEntry *e = parsed.find("SS"))
        s.tls = e->value == "1";
    if (const GetAuthEntry *e = parsed.find("PF"))
        s.passive = e->value != "0";
    return s;
}

}  // namespace ftpd
