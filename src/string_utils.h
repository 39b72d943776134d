// SPDX-License-Identifier: Apache-2.0
// Small string tools: LenString, the growable byte string that collects what
// a server sends, and checks over zero-terminated strings. Nothing here logs;
// every function answers by its bool result.
#ifndef FTPD_STRING_UTILS_H
#define FTPD_STRING_UTILS_H

#include <cstddef>

#include "export.h"

// len bytes at str (malloc family), or {0, NULL}. After appends there is no
// spare room and no terminator, and zero bytes may occur. A failed append
// leaves the record as it was. The owner free()s str; nothing here does.
struct LenString {
    size_t len;
    char *str;
};

extern "C" {

// Appends data_size bytes; false (record unchanged) for a null argument, an
// empty append or a failed allocation.
FTPD_EXPORT bool str_len_string_append(LenString *s, const char *data, size_t data_size);

// Makes str[len] a zero byte (len unchanged), so str reads as a text even when
// empty. On a failed allocation the record keeps its previous block.
FTPD_EXPORT bool str_len_string_zero_terminate(LenString *s);

// True at the first byte that is not printable in the current locale (under
// "C": outside 0x20..0x7E). Null and empty strings give false.
FTPD_EXPORT bool str_contains_non_ascii_char(const char *s);

// min <= strlen(s) <= max; false for null.
FTPD_EXPORT bool str_length_between(const char *s, size_t min, size_t max);

// Copies the first double-quoted text at or after the first case-insensitive
// occurrence of key into out; false (out untouched) when the key or a quote is
// missing or the value does not fit out_size with its terminator.
FTPD_EXPORT bool str_extract_value(const char *s, const char *key, char *out, size_t out_size);

}  // extern "C"

#endif
