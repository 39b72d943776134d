// SPDX-License-Identifier: Apache-2.0
#include "ftp_replies.h"

#include <string.h>
#include <time.h>

#include <cctype>
#include <cstring>

#include "ftp_mask.h"

namespace {

// Has to equal the first dimension of pending in FtpReplies, since the bounds and shifts below
// rely on it.
constexpr int kMaxPending = 4;

bool is_transfer_verb(const char *verb) {
    return std::strcmp(verb, "STOR") == 0 || std::strcmp(verb, "APPE") == 0 || std::strcmp(verb, "RETR") == 0 ||
           std::strcmp(verb, "NLST") == 0 || std::strcmp(verb, "LIST") == 0 || std::strcmp(verb, "MLSD") == 0;
}

// A decimal number of at most 18 digits at s (so it cannot overflow); -1 when
// s holds no digit.
curl_off_t parse_size(const char *s, const char **end) {
    curl_off_t n = 0;
    int digits = 0;
    for (; *s >= '0' && *s <= '9' && digits < 18; ++s, ++digits) n = n * 10 + (*s - '0');
    *end = s;
    return digits == 0 ? -1 : n;
}

// "(N bytes)" anywhere in a reply line, as servers word a 150 to RETR.
curl_off_t size_in_parentheses(const char *line) {
    // Tries each parenthesis in turn: in "150 Opening a(1).txt (2048 bytes)" the 1 is not followed
    // by " bytes", so the search goes on and returns 2048. A number of more than 18 digits leaves
    // end on a digit and is passed over too.
    for (const char *p = std::strchr(line, '('); p != nullptr; p = std::strchr(p + 1, '(')) {
        const char *end = nullptr;
        curl_off_t n = parse_size(p + 1, &end);
        if (n >= 0 && std::strncmp(end, " bytes", 6) == 0) return n;
    }
    return -1;
}

// The text of one line without its line end, cut to fit out.
void copy_line(char *out, size_t out_size, const char *data, size_t size) {
    while (size > 0 && (data[size - 1] == '\n' || data[size - 1] == '\r')) --size;
    if (size >= out_size) size = out_size - 1;
    std::memcpy(out, data, size);
    out[size] = '\0';
}

bool is_digest_verb(const char *verb) {
    // Verbs are kept to four letters: XSHA stands for XSHA1, XSHA256 and XSHA512.
    return std::strcmp(verb, "XSHA") == 0 || std::strcmp(verb, "XCRC") == 0 || std::strcmp(verb, "XMD5") == 0;
}

long long monotonic_ns() {
    struct timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void on_command(FtpReplies *r, const char *data, size_t size) {
    char verb[5] = "";
    size_t n = 0;
    while (n < size && n < 4 && data[n] != ' ' && data[n] != '\r' && data[n] != '\n') {
        char c = data[n];
        verb[n++] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    verb[n] = '\0';
    if (r->pending_count == kMaxPending) {
        std::memmove(r->pending[0], r->pending[1], sizeof r->pending[0] * (kMaxPending - 1));
        --r->pending_count;
    }
    std::memcpy(r->pending[r->pending_count++], verb, sizeof verb);
    if (std::strcmp(verb, "USER") == 0) r->binary_mode = 0;
    if (std::strcmp(verb, "SIZE") == 0) r->size_sent_ns = monotonic_ns();
    if (std::strcmp(verb, "TYPE") == 0) r->type_sent = n + 1 < size ? data[n + 1] : '\0';
    if (is_digest_verb(verb)) {
        r->digest_asked = true;
        r->digest_reply = 0;
        r->digest[0] = r->digest_reply_line[0] = '\0';
    }
    if (!is_transfer_verb(verb)) return;
    std::memcpy(r->transfer_verb, verb, sizeof verb);
    r->transfer_accepted = false;
    r->transfer_reply = 0;
    r->transfer_reply_line[0] = '\0';
    r->listed[0] = '\0';
    if (n >= size || data[n] != ' ') return;
    const char *arg = data + n + 1;
    size_t arg_len = size - n - 1;
    while (arg_len > 0 && (arg[arg_len - 1] == '\n' || arg[arg_len - 1] == '\r')) --arg_len;
    if (std::strcmp(verb, "NLST") == 0 && arg_len < sizeof r->listed) copy_line(r->listed, sizeof r->listed, arg, arg_len);
    if (std::strcmp(verb, "RETR") != 0 || r->file_name == nullptr) return;
    // The argument is the name itself, or a path that ends with it.
    size_t name_len = std::strlen(r->file_name);
    bool whole = arg_len == name_len;
    bool tail = arg_len > name_len && arg[arg_len - name_len - 1] == '/';
    if ((whole || tail) && name_len > 0 && std::memcmp(arg + arg_len - name_len, r->file_name, name_len) == 0) {
        r->retrieved_by_name = true;
    }
}

// The first word after the code, when it is all hex digits and fits.
void copy_hex_word(char *out, size_t out_size, const char *s) {
    size_t n = 0;
    while (std::isxdigit(static_cast<unsigned char>(s[n])) && n + 1 < out_size) ++n;
    bool whole = s[n] == '\0' || s[n] == ' ';
    if (!whole) n = 0;
    std::memcpy(out, s, n);
    out[n] = '\0';
}

// A time stamp of at least 14 digits, with its fraction if any.
void copy_time_stamp(char *out, size_t out_size, const char *s) {
    size_t n = 0;
    while (n + 1 < out_size && (std::isdigit(static_cast<unsigned char>(s[n])) || (n >= 14 && s[n] == '.'))) ++n;
    if (n < 14) n = 0;
    std::memcpy(out, s, n);
    out[n] = '\0';
}

void on_reply_line(FtpReplies *r, const char *data, size_t size) {
    // Read as it came; kept (last_reply and the lines copied from it) with
    // the password masked, which the server's words may quote.
    char raw[kReplyLineSize];
    copy_line(raw, sizeof raw, data, size);
    const char *line = raw;
    bool coded = line[0] >= '1' && line[0] <= '5' && line[1] >= '0' && line[1] <= '9' && line[2] >= '0' &&
                 line[2] <= '9' && (line[3] == ' ' || line[3] == '\0');
    std::memcpy(r->last_reply, raw, sizeof r->last_reply);
    size_t text_at = coded ? 3 : 0;
    ftp_mask_password(r->last_reply + text_at, sizeof r->last_reply - text_at);
    if (!coded && r->pending_count > 0 && std::strcmp(r->pending[0], "FEAT") == 0) {
        DigestAlg offered = ftp_digest_from_feature(line);
        bool stronger = r->feature_digest == DigestAlg::None || offered < r->feature_digest;
        if (offered != DigestAlg::None && stronger) r->feature_digest = offered;
    }
    if (!coded || r->pending_count == 0) return;  // a continuation line, or the greeting
    int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    const char *verb = r->pending[0];
    if (code < 200) {
        // Preliminary: the command is still running.
        bool started = code == 150 || code == 125;
        if (started && is_transfer_verb(verb) && std::strcmp(verb, r->transfer_verb) == 0) {
            r->transfer_accepted = true;
        }
        if (std::strcmp(verb, "RETR") == 0 && started) r->size_in_150 = size_in_parentheses(line);
        // libcurl takes any reply for the last; one more command makes it
        // read the final one (a '*': its own reply is not judged). PWD's 257
        // answers no DELE: when it comes first, DELE got no final reply.
        // Without memory for it none is read, and the delete is not done.
        if (std::strcmp(verb, "DELE") == 0) {
            std::memcpy(r->delete_reply_line, r->last_reply, sizeof r->delete_reply_line);
        }
        if (std::strcmp(verb, "DELE") == 0 && r->delete_commands != nullptr) {
            curl_slist_append(r->delete_commands, "*PWD");
            r->delete_commands = nullptr;
        }
        return;
    }
    if (std::strcmp(verb, "SIZE") == 0) {
        r->size_reply = code;
        const char *end = nullptr;
        if (code == 213) r->size_announced = parse_size(line + 4, &end);
        std::memcpy(r->size_reply_line, r->last_reply, sizeof r->size_reply_line);
        if (r->size_sent_ns > 0) r->size_round_trip_ns = monotonic_ns() - r->size_sent_ns;
        if (code == 213 && r->hand_over != nullptr && r->size_announced >= r->hand_over_from &&
            r->size_round_trip_ns >= r->hand_over_round_trip_ns) {
            *r->hand_over = r->handed_over = true;
        }
        if (code == 213 && r->extension != nullptr && *r->extension != nullptr && r->quote_list != nullptr &&
            r->size_announced >= r->extend_from) {
            curl_slist *last = r->quote_list;
            while (last->next != nullptr) last = last->next;
            last->next = *r->extension;
            *r->extension = nullptr;
        }
    } else if (std::strcmp(verb, "REST") == 0) {
        r->rest_reply = code;
    } else if (std::strcmp(verb, "FEAT") == 0) {
        r->features_answered = code < 300;
    } else if (std::strcmp(verb, "MDTM") == 0) {
        r->mdtm_reply = code;
        r->mdtm[0] = '\0';
        if (code == 213 && line[3] == ' ') copy_time_stamp(r->mdtm, sizeof r->mdtm, line + 4);
    } else if (is_digest_verb(verb)) {
        r->digest_reply = code;
        r->digest[0] = '\0';
        std::memcpy(r->digest_reply_line, r->last_reply, sizeof r->digest_reply_line);
        if ((code == 250 || code == 213) && line[3] == ' ') copy_hex_word(r->digest, sizeof r->digest, line + 4);
    } else if (std::strcmp(verb, "DELE") == 0 && code != 257) {
        r->delete_reply = code;
        std::memcpy(r->delete_reply_line, r->last_reply, sizeof r->delete_reply_line);
    } else if (std::strcmp(verb, "TYPE") == 0) {
        r->binary_mode = code < 300 && (r->type_sent == 'I' || r->type_sent == 'i') ? 1 : 0;
    } else if (is_transfer_verb(verb) && std::strcmp(verb, r->transfer_verb) == 0) {
        r->transfer_reply = code;
        std::memcpy(r->transfer_reply_line, r->last_reply, sizeof r->transfer_reply_line);
        // A checksum asked before the transfer was of a range: only one after it is of the file.
        r->digest_asked = false;
        r->digest_reply = 0;
        r->digest[0] = r->digest_reply_line[0] = '\0';
    }
    std::memmove(r->pending[0], r->pending[1], sizeof r->pending[0] * (kMaxPending - 1));
    --r->pending_count;
}

// Calls fn for each line of a piece of the stream.
template <typename Fn>
void each_line(const char *data, size_t size, Fn fn) {
    while (size > 0) {
        const char *lf = static_cast<const char *>(std::memchr(data, '\n', size));
        // A piece without a line feed is handed on whole as one line; nothing is carried over to
        // the next call.
        size_t n = lf == nullptr ? size : static_cast<size_t>(lf - data) + 1;
        fn(data, n);
        data += n;
        size -= n;
    }
}

}  // namespace

void ftp_replies_watch(CURL *curl, FtpReplies *r, const char *file_name) {
    *r = FtpReplies {};
    r->file_name = file_name;
    // Zero is a real file size, so "none announced" needs -1, set after the reset above has zeroed
    // the record.
    r->size_announced = -1;
    r->size_in_150 = -1;
    r->binary_mode = -1;
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, ftp_replies_debug);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, r);
    // libcurl calls the debug function only while verbose is on.
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
}

bool ftp_replies_sizes_match(const FtpReplies *r, curl_off_t written) {
    // With SIZE 0 and "(2048 bytes)" in the 150, only the 2048 is compared with written. With SIZE
    // 0 and no size in the 150, written has to be 0.
    bool zero_quirk = r->size_announced == 0 && r->size_in_150 > 0;
    if (r->size_announced >= 0 && !zero_quirk && r->size_announced != written) return false;
    return r->size_in_150 < 0 || r->size_in_150 == written;
}

bool ftp_replies_digest_answered(const FtpReplies *r) {
    return (r->digest_reply == 250 || r->digest_reply == 213) && r->digest[0] != '\0';
}

// An unanswered SIZE has code 0 and so does not count as refused.
bool ftp_replies_size_refused(const FtpReplies *r) { return r->size_reply >= 400; }

bool ftp_reply_speaks_of_permission(const char *line) {
    static const char *const kRefusals[] = {"denied", "not permitted", "not allowed", "permission"};
    for (const char *word : kRefusals) {
        if (strcasestr(line, word) != nullptr) return true;
    }
    return false;
}

bool ftp_replies_size_says_missing(const FtpReplies *r) {
    // A server that forbids SIZE may also answer 550.
    return r->size_reply == 550 && !ftp_reply_speaks_of_permission(r->size_reply_line);
}

namespace {

bool blank_line(const char *d, size_t n) { return n == 0 || d[0] == '\n' || (n >= 2 && d[0] == '\r' && d[1] == '\n'); }

bool starts_with(const char *d, size_t n, const char *prefix) {
    size_t k = std::strlen(prefix);
    return n >= k && std::memcmp(d, prefix, k) == 0;
}

// A line of an HTTP proxy's tunnel request (CONNECT, its header lines and
// the blank line that ends them); the reply to it is expected next.
bool tunnel_request_line(FtpReplies *r, const char *d, size_t n) {
    if (!r->tunnel_request && starts_with(d, n, "CONNECT ") && memmem(d, n, " HTTP/1.", 8) != nullptr) {
        r->tunnel_request = true;
    }
    if (!r->tunnel_request) return false;
    if (blank_line(d, n)) {
        r->tunnel_request = false;
        r->tunnel_reply = true;
    }
    return true;
}

// A line of the proxy's reply, up to its blank line; a numbered line is
// the FTP server's even then (HTTP header lines never start with a code).
bool tunnel_reply_line(FtpReplies *r, const char *d, size_t n) {
    if (!r->tunnel_reply) return false;
    if (blank_line(d, n)) {
        r->tunnel_reply = false;
        return true;
    }
    bool coded = n >= 4 && d[0] >= '1' && d[0] <= '5' && d[1] >= '0' && d[1] <= '9' && d[2] >= '0' && d[2] <= '9' &&
                 (d[3] == ' ' || d[3] == '-');
    return !coded;
}

}  // namespace

int ftp_replies_debug(CURL *, curl_infotype type, char *data, size_t size, void *userp) {
    auto *r = static_cast<FtpReplies *>(userp);
    switch (type) {
        case CURLINFO_HEADER_OUT:
            each_line(data, size, [r](const char *d, size_t n) {
                if (!tunnel_request_line(r, d, n)) on_command(r, d, n);
            });
            break;
        case CURLINFO_HEADER_IN:
            each_line(data, size, [r](const char *d, size_t n) {
                if (!tunnel_reply_line(r, d, n)) on_reply_line(r, d, n);
            });
            break;
        default: break;  // data and libcurl's own texts
    }
    return 0;
}
