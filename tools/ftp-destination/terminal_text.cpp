// SPDX-License-Identifier: Apache-2.0
#include "terminal_text.h"

#include <unistd.h>

namespace ftpd {

namespace {

// These characters can reorder the text shown around them, so escape_for_terminal makes them
// visible.
bool bidi_control(unsigned cp) {
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

// The length of the UTF-8 sequence at text[i] and its code point; 0 when
// the bytes there are no well-formed sequence.
std::size_t utf8_at(const std::string &text, std::size_t i, unsigned &cp) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned c = byte(i);
    // The lead byte's high bits give the length; a continuation byte or an invalid lead gives 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > text.size())
        return 0;
    cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // The smallest code point allowed for each length, which rejects overlong forms: C0 80 decodes
    // to 0, below 0x80. Surrogates and values above 0x10FFFF fail too.
    static const unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

}  // namespace

std::string escape_for_terminal(const std::string &text, bool keep_newlines) {
    std::string out;
    char buf[12];
    for (std::size_t i = 0; i < text.size();) {
        unsigned cp = 0;
        std::size_t n = utf8_at(text, i, cp);
        // Only one byte is escaped before decoding resumes at the next, so a broken sequence
        // doesn't swallow the valid text after it.
        if (n == 0) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
            out += buf;
            ++i;
            continue;
        }
        if ((cp < 0x20 && !(keep_newlines && cp == '\n')) || cp == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", cp);
            out += buf;
        } else if ((cp >= 0x80 && cp <= 0x9F) || bidi_control(cp)) {
            std::snprintf(buf, sizeof buf, "\\u%04x", cp);
            out += buf;
        } else {
            out.append(text, i, n);
        }
        i += n;
    }
    return out;
}

// Text going to a file or pipe keeps its exact bytes.
std::string for_stream(std::FILE *stream, const std::string &text, bool keep_newlines) {
    return ::isatty(::fileno(stream)) ? escape_for_terminal(text, keep_newlines) : text;
}

}  // namespace ftpd
