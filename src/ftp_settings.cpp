// SPDX-License-Identifier: Apache-2.0
#include "ftp_settings.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ftp_logger.h"

const char *const REQUIRED_TAGS[kRequiredTagCount] = {"UN", "PW", "SE", "BD", "PO", "CT", "SS", "PF", "NA"};

namespace {

constexpr size_t kHeaderLength = 7;  // tag and length field
constexpr int kMaxValueLength = 4096;

int atoi_like(const char *s) { return static_cast<int>(std::strtol(s, nullptr, 10)); }

// "0" or "1" exactly.
bool parse_switch(const char *value, bool *out) {
    if (std::strcmp(value, "0") == 0) {
        *out = false;
        return true;
    }
    if (std::strcmp(value, "1") == 0) {
        *out = true;
        return true;
    }
    return false;
}

// A password's value where "PW" at at begins an entry: from the end of its
// header as far as its length field says; empty without a usable length.
bool password_region(const char *params, size_t at, size_t *from, size_t *to) {
    char length[6] = {};
    if (strnlen(params + at, kHeaderLength) < kHeaderLength) return false;
    std::memcpy(length, params + at + 2, 5);
    int n = atoi_like(length);
    if (n < 1) return false;
    *from = at + kHeaderLength;
    *to = *from + static_cast<size_t>(n);
    return true;
}

// The getAuth string as the log may show it: password values and the
// unreadable rest become asterisks. A wrong length field lets any value
// swallow the entries after it, or read a password's characters as a tag, so
// every "PW" in the string is taken for a password entry of its own length,
// and a value also loses everything from an embedded "PW" on.
struct MaskedCopy {
    char text[kMaxInitParamLength + 1];

    explicit MaskedCopy(const char *params) {
        std::snprintf(text, sizeof text, "%s", params);
        for (const char *pw = std::strstr(params, "PW"); pw != nullptr; pw = std::strstr(pw + 1, "PW")) {
            size_t from = 0, to = 0;
            if (password_region(params, static_cast<size_t>(pw - params), &from, &to)) mask(from, to);
        }
    }

    void mask(size_t from, size_t to) {
        for (size_t i = from; i < to && i < sizeof text && text[i] != '\0'; ++i) text[i] = '*';
    }

    void entry_read(const char *params, const TLV &tlv, size_t value_start, size_t value_end) {
        after_password = std::strcmp(tlv.tag, "PW") == 0;
        if (after_password) {
            mask(value_start, value_end);
            return;
        }
        const char *embedded = std::strstr(tlv.value, "PW");
        if (embedded == nullptr) return;
        // The swallowed password runs as far as its own length field says,
        // which may be past this value, into what reads as later entries.
        size_t from = value_start + static_cast<size_t>(embedded - tlv.value);
        size_t region_from = 0, to = 0;
        if (!password_region(params, from, &region_from, &to) || to < value_end) to = value_end;
        mask(from, to);
    }

    void rest_unreadable(size_t from) { mask(from, sizeof text); }

    // The tag read at entry_start as it may be shown. Right after a password
    // it may be the password's own tail, read on through a short length.
    void shown_tag(const TLV &tlv, size_t entry_start, char *out) const {
        size_t n = std::strlen(tlv.tag);
        for (size_t i = 0; i < n; ++i) out[i] = after_password ? '*' : text[entry_start + i];
        out[n] = '\0';
    }

    bool after_password = false;
};

bool copy_text(char *field, size_t size, const char *value, const char *what) {
    if (std::snprintf(field, size, "%s", value) < 0) {
        ks_logger_error("%s - failed copy the %s", "ftp_init_extract_params", what);
        return false;
    }
    return true;
}

// A value cut to fit would name another server or account.
bool copy_whole(char *field, size_t size, const char *value, const char *what, const char *too_long) {
    if (std::strlen(value) >= size) {
        ks_logger_error("%s - too long %s", "ftp_init_extract_params", too_long);
        return false;
    }
    return copy_text(field, size, value, what);
}

// Stores one entry's value; false after logging the refusal.
bool store_value(FTPInfo *ftp, const TLV &tlv) {
    const char *fn = "ftp_init_extract_params";
    const char *tag = tlv.tag;
    const char *value = tlv.value;
    if (std::strcmp(tag, "UN") == 0) {
        return copy_whole(ftp->username, sizeof ftp->username, value, "username", "user name (UN)");
    }
    if (std::strcmp(tag, "PW") == 0) {
        return copy_whole(ftp->password, sizeof ftp->password, value, "password", "password (PW)");
    }
    if (std::strcmp(tag, "SE") == 0) return copy_whole(ftp->host, sizeof ftp->host, value, "host", "host name (SE)");
    if (std::strcmp(tag, "BD") == 0) {
        if (!valid_backup_directory(value)) {
            ks_logger_error("%s - invalid backup_directory (BD)", fn);
            return false;
        }
        path_type stripped = strip_trailing_slashes(value);
        return copy_text(ftp->backup_directory, sizeof ftp->backup_directory, stripped.path, "backup_directory");
    }
    if (std::strcmp(tag, "PO") == 0) {
        ftp->port = atoi_like(value);
        return true;
    }
    if (std::strcmp(tag, "CT") == 0) {
        ftp->connection_timeout = atoi_like(value);
        return true;
    }
    if (std::strcmp(tag, "SS") == 0) {
        if (parse_switch(value, &ftp->secure_ssl)) return true;
        ks_logger_error("%s - Invalid Secure SSL value (SS), valid values: 0 or 1", fn);
        return false;
    }
    if (std::strcmp(tag, "PF") == 0) {
        if (parse_switch(value, &ftp->passive_ftp)) return true;
        ks_logger_error("%s - Invalid PassiveMode value (PF), valid values: 0 or 1", fn);
        return false;
    }
    if (std::strcmp(tag, "NA") == 0) {
        ftp->trials_count = atoi_like(value);
        return true;
    }
    ks_logger_error("%s - unknown tag: %s", fn, tag);
    return false;
}

}  // namespace

bool get_next_tlv_from_string(const char *str, TLV *tlv, size_t *tlv_next_pos) {
    if (strnlen(str, kHeaderLength) < kHeaderLength) return false;
    std::memcpy(tlv->tag, str, 2);
    std::memcpy(tlv->length, str + 2, 5);
    *tlv_next_pos += kHeaderLength;

    int length = atoi_like(tlv->length);
    if (length < 1 || length > kMaxValueLength) return false;
    size_t n = static_cast<size_t>(length);
    if (strnlen(str + kHeaderLength, n) < n) return false;

    std::memcpy(tlv->value, str + kHeaderLength, n);
    *tlv_next_pos += n;
    return true;
}

void required_tags_init(TagPresence *list) {
    for (size_t i = 0; i < kRequiredTagCount; ++i) list[i].tag = REQUIRED_TAGS[i];
}

bool required_tag(const char *tag) {
    for (const char *required : REQUIRED_TAGS) {
        if (std::strcmp(tag, required) == 0) return true;
    }
    return false;
}

void required_tag_set_present(TagPresence *list, const char *tag) {
    for (size_t i = 0; i < kRequiredTagCount; ++i) {
        if (std::strcmp(list[i].tag, tag) == 0) list[i].present = true;
    }
}

bool all_required_tags_present(const TagPresence *list) {
    for (size_t i = 0; i < kRequiredTagCount; ++i) {
        if (!list[i].present) {
            ks_logger_error("missing tag from the getAuth string: %s", list[i].tag);
            return false;
        }
    }
    return true;
}

bool valid_backup_directory(const char *bd) {
    size_t n = std::strlen(bd);
    return n >= 1 && n <= 4096;
}

bool valid_ftp_port(int p) { return p >= 1 && p <= 65535; }

bool valid_ftp_connection_time(int ct) { return ct >= 1 && ct <= 3600; }

bool valid_ftp_trials_count(int na) { return na >= 1 && na <= 11; }

path_type strip_trailing_slashes(const char *p) {
    path_type result {};
    size_t n = std::strlen(p);
    while (n > 1 && p[n - 1] == '/') --n;
    if (n > sizeof result.path - 1) n = sizeof result.path - 1;
    std::memcpy(result.path, p, n);
    return result;
}

bool ftp_init_extract_params(FTPInfo *ftp, const char *params) {
    if (ftp == nullptr || params == nullptr) {
        ks_logger_error("%s - ftp: %p, params = %p", __func__, static_cast<void *>(ftp),
                        static_cast<const void *>(params));
        return false;
    }
    TagPresence tags[kRequiredTagCount] = {};
    required_tags_init(tags);

    size_t length = std::strlen(params);
    if (length > kMaxInitParamLength) {
        ks_logger_error("%s - too long init param (%zu) , maximum length: %u", __func__, length,
                        static_cast<unsigned>(kMaxInitParamLength));
        return false;
    }

    MaskedCopy masked(params);
    size_t pos = 0;
    while (pos < length) {
        TLV tlv {};
        size_t entry_start = pos;
        char tag[sizeof tlv.tag];
        if (!get_next_tlv_from_string(params + pos, &tlv, &pos)) {
            masked.shown_tag(tlv, entry_start, tag);
            ks_logger_error("%s - cannot extract all the TLV values from getAuth string, the string is invalid, "
                            "current tag: %s",
                            __func__, tag);
            masked.rest_unreadable(entry_start);
            ks_logger_debug("%s - full getAuth string: %s", __func__, masked.text);
            return false;
        }
        if (!required_tag(tlv.tag)) {
            masked.shown_tag(tlv, entry_start, tag);
            ks_logger_error("%s - an unexpected parameter is present in the getAuth string, tag: %s", __func__,
                            tag);
            return false;
        }
        masked.entry_read(params, tlv, entry_start + kHeaderLength, pos);
        required_tag_set_present(tags, tlv.tag);
        if (!store_value(ftp, tlv)) return false;
    }

    if (!all_required_tags_present(tags)) return false;
    if (!valid_ftp_port(ftp->port)) {
        ks_logger_error("%s - invalid port (PO)", __func__);
        return false;
    }
    if (!valid_ftp_connection_time(ftp->connection_timeout)) {
        ks_logger_error("%s - invalid connection timeout value (CT)", __func__);
        return false;
    }
    // The record counts attempts in all; INT_MAX would overflow on the way.
    if (ftp->trials_count == INT_MAX || !valid_ftp_trials_count(ftp->trials_count + 1)) {
        ks_logger_error("%s - invalid number of trials value (NA)", __func__);
        return false;
    }
    ftp->trials_count += 1;
    return true;
}
