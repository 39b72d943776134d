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

void ftp_bare_names(LenString *body, const char *listed) {
    if (body->str == nullptr) return;
    size_t listed_len = std::strlen(listed);
    size_t out = 0;
    for (size_t at = 0; at < body->len;) {
        const char *line = body->str + at;
        const char *lf = static_cast<const char *>(std::memchr(line, '\n', body->len - at));
        size_t n = lf == nullptr ? body->len - at : static_cast<size_t>(lf - line) + 1;
        size_t end = n;
        while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) --end;
        size_t line_end = end;
        // A server that cannot open the directory may list it as a file of
        // that name: the very path it was asked for.
        bool itself = listed_len > 0 && end == listed_len && std::memcmp(line, listed, end) == 0;
        while (end > 0 && (line[end - 1] == '/' || line[end - 1] == '\r')) --end;
        size_t start = end;
        while (start > 0 && line[start - 1] != '/') --start;
        if (!itself && end > start && !ftp_is_dot_name(line + start, end - start)) {
            // The name, then the line's own ending.
            std::memmove(body->str + out, line + start, end - start);
            out += end - start;
            std::memmove(body->str + out, line + line_end, n - line_end);
            out += n - line_end;
        }
        at += n;
    }
    // The zero byte after the text stays where the text now ends.
    if (out < body->len) body->str[out] = '\0';
    body->len = out;
}
