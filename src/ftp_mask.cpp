// SPDX-License-Identifier: Apache-2.0
#include "ftp_mask.h"

#include <cctype>
#include <cstring>

namespace {

thread_local const char *t_password = nullptr;

// The settings hold at most 127 characters of password.
constexpr size_t kMaxPassword = 128;

// pw as a URL's path or credentials carry it: all but A-Z a-z 0-9 - . _ ~
// as %XX.
void percent_encode(const char *pw, char *out, size_t size) {
    static const char hex[] = "0123456789ABCDEF";
    size_t n = 0;
    for (; *pw != '\0' && n + 4 <= size; ++pw) {
        auto c = static_cast<unsigned char>(*pw);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out[n++] = static_cast<char>(c);
        } else {
            out[n++] = '%';
            out[n++] = hex[c >> 4];
            out[n++] = hex[c & 0xF];
        }
    }
    out[n] = '\0';
}

// Whether form stands at text; the two characters after a '%' of form match
// in either case (hex digits).
size_t match_at(const char *text, const char *form) {
    size_t i = 0;
    int hex_left = 0;
    for (; form[i] != '\0'; ++i) {
        char t = text[i];
        if (t == '\0') return 0;
        bool same = hex_left > 0 ? std::tolower(static_cast<unsigned char>(t)) ==
                                       std::tolower(static_cast<unsigned char>(form[i]))
                                 : t == form[i];
        if (!same) return 0;
        hex_left = form[i] == '%' ? 2 : hex_left > 0 ? hex_left - 1 : 0;
    }
    return i;
}

bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// A password this short stands in every other text ("p" in "upload"): it
// is masked only where no letter or digit adjoins it. A longer one is
// masked wherever it stands.
constexpr size_t kShortPassword = 4;

void mask_form(char *text, size_t size, const char *form) {
    size_t mask_len = std::strlen(kPasswordMask);
    bool short_form = std::strlen(form) < kShortPassword;
    for (char *at = text; *at != '\0';) {
        size_t n = match_at(at, form);
        if (n > 0 && short_form && ((at > text && is_word(at[-1])) || is_word(at[n]))) n = 0;
        if (n == 0) {
            ++at;
            continue;
        }
        size_t rest = std::strlen(at + n) + 1;
        size_t room = size - static_cast<size_t>(at - text);
        if (mask_len < room) {
            // The tail moves; what no longer fits falls off the end.
            size_t keep = rest < room - mask_len ? rest : room - mask_len;
            std::memmove(at + mask_len, at + n, keep);
            std::memcpy(at, kPasswordMask, mask_len);
            text[size - 1] = '\0';
            at += mask_len;
        } else {
            // Not even the mask fits: the text ends where the password began.
            *at = '\0';
        }
    }
}

}  // namespace

FtpMaskScope::FtpMaskScope(const char *password) : saved_(t_password) { t_password = password; }

FtpMaskScope::~FtpMaskScope() { t_password = saved_; }

void ftp_mask_password_in_output(char *text, size_t size) {
    const char *pw = t_password;
    if (pw == nullptr) return;
    bool letters = true;
    for (const char *p = pw; *p != '\0'; ++p) letters = letters && std::isalpha(static_cast<unsigned char>(*p)) != 0;
    if (!letters) ftp_mask_password(text, size);
}

void ftp_mask_password(char *text, size_t size) {
    const char *pw = t_password;
    if (pw == nullptr || *pw == '\0' || text == nullptr || size == 0) return;
    mask_form(text, size, pw);
    char encoded[3 * kMaxPassword + 1];
    percent_encode(pw, encoded, sizeof encoded);
    if (std::strcmp(encoded, pw) != 0) mask_form(text, size, encoded);
}
