// SPDX-License-Identifier: Apache-2.0
// Connection settings: the getAuth string (2-character tag, 5-character
// decimal length, value; entries back to back, at most 512 characters) and the
// validated FTPInfo record that init_v2 hands to the host as its opaque handle.
#ifndef FTPD_FTP_SETTINGS_H
#define FTPD_FTP_SETTINGS_H

#include <cstddef>

#include "export.h"

constexpr size_t kMaxInitParamLength = 512;
constexpr size_t kRequiredTagCount = 9;

struct FTPInfo {
    char host[32];
    char username[32];
    char password[128];
    char backup_directory[4096];  // without trailing slashes; "/" for the root
    int port;                     // 1..65535
    int connection_timeout;       // seconds, 1..3600
    int connection_retry_count;   // set by nothing
    bool secure_ssl;              // explicit TLS required
    bool passive_ftp;
    int trials_count;             // attempts in all: NA + 1, 1..11
};

// One entry while it is read; the caller zero-fills it before every read,
// which supplies the three terminators.
struct TLV {
    char tag[3];
    char length[6];
    char value[4097];
};

struct TagPresence {
    const char *tag;
    bool present;
};

struct path_type {
    char path[4096];
};

extern "C" {

// "UN", "PW", "SE", "BD", "PO", "CT", "SS", "PF", "NA": all required, and the
// order decides which missing tag is reported first.
FTPD_EXPORT extern const char *const REQUIRED_TAGS[kRequiredTagCount];

// Reads one entry from str into tlv. Advances *tlv_next_pos by 7 + length on
// success, by 7 on a bad length (outside 1..4096, read as atoi does) or an
// overrun, by 0 when 6 or fewer characters remain. True only for a whole
// entry. Logs nothing; the caller reports.
FTPD_EXPORT bool get_next_tlv_from_string(const char *str, TLV *tlv, size_t *tlv_next_pos);

FTPD_EXPORT void required_tags_init(TagPresence *list);
FTPD_EXPORT bool required_tag(const char *tag);
FTPD_EXPORT void required_tag_set_present(TagPresence *list, const char *tag);
// Logs "missing tag from the getAuth string: <tag>" for the first absent tag.
FTPD_EXPORT bool all_required_tags_present(const TagPresence *list);

FTPD_EXPORT bool valid_backup_directory(const char *bd);  // 1..4096 characters
FTPD_EXPORT bool valid_ftp_port(int p);                    // 1..65535
FTPD_EXPORT bool valid_ftp_connection_time(int ct);        // 1..3600
FTPD_EXPORT bool valid_ftp_trials_count(int na);           // 1..11 attempts (NA + 1)

// p without its trailing slashes; only slashes give "/", empty gives empty.
// A result longer than 4095 characters is cut.
FTPD_EXPORT path_type strip_trailing_slashes(const char *p);

}  // extern "C"

// Fills ftp (zero-filled by the caller) from params. False after logging the
// one reason for refusing; the record is then to be discarded.
bool ftp_init_extract_params(FTPInfo *ftp, const char *params);

#endif
