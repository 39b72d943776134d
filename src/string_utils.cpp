// SPDX-License-Identifier: Apache-2.0
#include "string_utils.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

// Grows a byte buffer with realloc by exactly the bytes needed, and answers questions about
// zero-terminated strings by scanning them. Both functions that grow a record store the new block
// only once realloc has succeeded, so after a failure the owner still holds the old one.
bool str_len_string_append(LenString *s, const char *data, size_t data_size) {
    if (s == nullptr || data == nullptr || data_size == 0) return false;
    auto *grown = static_cast<char *>(std::realloc(s->str, s->len + data_size));
    if (grown == nullptr) return false;
    std::memcpy(grown + s->len, data, data_size);
    s->str = grown;
    s->len += data_size;
    return true;
}

bool str_len_string_zero_terminate(LenString *s) {
    if (s == nullptr) return false;
    auto *grown = static_cast<char *>(std::realloc(s->str, s->len + 1));
    if (grown == nullptr) return false;
    // The terminator lies outside len: with len 3 it sits at str[3], where the next append writes
    // its first byte, so terminate again after appending.
    grown[s->len] = '\0';
    s->str = grown;
    return true;
}

bool str_contains_non_ascii_char(const char *s) {
    if (s == nullptr) return false;
    for (const char *p = s; *p != '\0'; ++p) {
        if (!std::isprint(static_cast<unsigned char>(*p))) return true;
    }
    return false;
}

bool str_length_between(const char *s, size_t min, size_t max) {
    if (s == nullptr) return false;
    size_t n = std::strlen(s);
    return min <= n && n <= max;
}

bool str_extract_value(const char *s, const char *key, char *out, size_t out_size) {
    if (s == nullptr || key == nullptr || *s == '\0' || *key == '\0' || out == nullptr || out_size == 0) return false;
    const char *at = strcasestr(s, key);
    if (at == nullptr) return false;
    const char *open = std::strchr(at, '"');
    if (open == nullptr) return false;
    const char *close = std::strchr(open + 1, '"');
    if (close == nullptr) return false;
    size_t n = static_cast<size_t>(close - open - 1);
    // n leaves out the terminator: a 3-byte value needs out_size 4 and is refused at 3.
    if (n + 1 > out_size) return false;
    std::memcpy(out, open + 1, n);
    out[n] = '\0';
    return true;
}
