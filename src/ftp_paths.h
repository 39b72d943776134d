// SPDX-License-Identifier: Apache-2.0
// Path pieces shared by the request and the local files: how long a path may
// be, and where its directory part ends and its file name begins. Pure string
// work on the path as given, no file system access.
#ifndef FTPD_FTP_PATHS_H
#define FTPD_FTP_PATHS_H

#include <cstddef>

#include "export.h"

// A path of the 4096 characters the checks allow, and its terminator.
constexpr size_t kPathFieldSize = 4097;

// The directory part of a path: its length up to and with its last slash.
size_t ftp_directory_length(const char *path);

// The file name part of a remote path (after its last slash); empty when the
// path ends with a slash.
const char *ftp_remote_file_name(const char *remote_file);

// Whether the name name[0, n) is "." or "..": never a file.
bool ftp_is_dot_name(const char *name, size_t n);

extern "C" {

// The directory part of a path, up to and with its last slash ("" when there
// is none), in a new block the caller free()s; null for a null path or when
// no memory is left.
FTPD_EXPORT char *get_path(const char *remote_file);

}  // extern "C"

#endif
