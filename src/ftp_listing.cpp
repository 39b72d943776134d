// SPDX-License-Identifier: Apache-2.0
#include "ftp_listing.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "ftp_paths.h"

namespace {

bool is_word_character(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Whether text holds phrase (any case) as whole words.
bool holds_phrase(const char *text, const char *phrase) {
    size_t n = std::strlen(phrase);
    for (const char *at = strcasestr(text, phrase); at != nullptr; at = strcasestr(at + 1, phrase)) {
        bool starts = at == text || !is_word_character(at[-1]);
        if (starts && !is_word_character(at[n])) return true;
    }
    return false;
}

}  // namespace

bool ftp_listing_reply_says_empty(const FtpReplies *replies) {
    const FtpReplies &r = *replies;
    if (r.transfer_reply != 450 && r.transfer_reply != 550) return false;
    if (std::strcmp(r.transfer_verb, "NLST") != 0 && std::strcmp(r.transfer_verb, "LIST") != 0) return false;
    // How servers word "no files"; busy, locked or missing is no such thing.
    static const char *const kPhrases[] = {"no files",          "no file found",      "no file(s)",
                                           "no matching files", "directory is empty", "nothing to list"};
    for (const char *phrase : kPhrases) {
        if (holds_phrase(r.transfer_reply_line + 3, phrase)) return true;
    }
    return false;
}

namespace {

// Rewrites body in place, line by line: pick(line, text_end, &from, &to)
// chooses the part [from, to) of a line's text to keep, or false to drop the
// line. A kept part is followed by ending, or by the line's own when null.
template <typename Pick>
void keep_line_parts(LenString *body, const char *ending, Pick pick) {
    if (body->str == nullptr) return;
    size_t out = 0;
    for (size_t at = 0; at < body->len;) {
        const char *line = body->str + at;
        const char *lf = static_cast<const char *>(std::memchr(line, '\n', body->len - at));
        size_t n = lf == nullptr ? body->len - at : static_cast<size_t>(lf - line) + 1;
        size_t text_end = n;
        while (text_end > 0 && (line[text_end - 1] == '\n' || line[text_end - 1] == '\r')) --text_end;
        size_t from = 0;
        size_t to = 0;
        if (pick(line, text_end, &from, &to)) {
            std::memmove(body->str + out, line + from, to - from);
            out += to - from;
            if (ending == nullptr) {
                std::memmove(body->str + out, line + text_end, n - text_end);
                out += n - text_end;
            } else {
                for (const char *e = ending; *e != '\0'; ++e) body->str[out++] = *e;
            }
        }
        at += n;
    }
    // The zero byte after the text stays where the text now ends.
    if (out < body->len) body->str[out] = '\0';
    body->len = out;
}

}  // namespace

void ftp_bare_names(LenString *body, const char *listed) {
    size_t listed_len = std::strlen(listed);
    keep_line_parts(body, nullptr, [&](const char *line, size_t end, size_t *from, size_t *to) {
        // A server that cannot open the directory may list it as a file of
        // that name: the very path it was asked for.
        if (listed_len > 0 && end == listed_len && std::memcmp(line, listed, end) == 0) return false;
        while (end > 0 && (line[end - 1] == '/' || line[end - 1] == '\r')) --end;
        size_t start = end;
        while (start > 0 && line[start - 1] != '/') --start;
        if (end == start || ftp_is_dot_name(line + start, end - start)) return false;
        *from = start;
        *to = end;
        return true;
    });
}

long ftp_listing_cut_at_nul(LenString *body) {
    if (body->str == nullptr) return -1;
    const char *nul = static_cast<const char *>(std::memchr(body->str, '\0', body->len));
    if (nul == nullptr) return -1;
    size_t end = static_cast<size_t>(nul - body->str);
    while (end > 0 && body->str[end - 1] != '\n') --end;
    long names = 0;
    for (size_t i = 0; i < end; ++i) names += body->str[i] == '\n';
    body->len = end;
    body->str[end] = '\0';
    return names;
}

bool ftp_listing_nlst_missing(const FtpReplies *replies) {
    return std::strcmp(replies->transfer_verb, "NLST") == 0 &&
           (replies->transfer_reply == 500 || replies->transfer_reply == 502);
}

namespace {

// Whether the facts of an MLSD line (up to its first blank) hold a type that
// names no entry of the directory: cdir or pdir, in any case.
bool names_no_entry(const char *facts, size_t n) {
    for (size_t at = 0; at < n;) {
        const char *fact = facts + at;
        const char *semicolon = static_cast<const char *>(std::memchr(fact, ';', n - at));
        size_t len = semicolon == nullptr ? n - at : static_cast<size_t>(semicolon - fact);
        bool dir_type = len == 9 && strncasecmp(fact, "type=", 5) == 0 &&
                        (strncasecmp(fact + 5, "cdir", 4) == 0 || strncasecmp(fact + 5, "pdir", 4) == 0);
        if (dir_type) return true;
        at += len + 1;
    }
    return false;
}

}  // namespace

void ftp_mlsd_names(LenString *body) {
    keep_line_parts(body, "\n", [](const char *line, size_t end, size_t *from, size_t *to) {
        // The facts end at the first blank; the name is all that follows it.
        const char *blank = static_cast<const char *>(std::memchr(line, ' ', end));
        if (blank == nullptr) return false;
        size_t start = static_cast<size_t>(blank - line) + 1;
        if (end == start || names_no_entry(line, start - 1)) return false;
        *from = start;
        *to = end;
        return true;
    });
}
