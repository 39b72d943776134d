// SPDX-License-Identifier: Apache-2.0
#include "ftp_paths.h"

#include <cstdlib>
#include <cstring>

// Splits a path just after its last forward slash; a backslash does not count. The name lookup and
// get_path both use this length, so their two parts join back to the whole path.
size_t ftp_directory_length(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
}

const char *ftp_remote_file_name(const char *remote_file) { return remote_file + ftp_directory_length(remote_file); }

bool ftp_is_dot_name(const char *name, size_t n) {
    return (n == 1 && name[0] == '.') || (n == 2 && name[0] == '.' && name[1] == '.');
}

char *get_path(const char *remote_file) {
    if (remote_file == nullptr) return nullptr;
    size_t n = std::strlen(remote_file);
    // The zeroed block terminates the copy: "a/b.txt" gets 8 bytes, of which 2 are filled.
    auto *path = static_cast<char *>(std::calloc(n + 1, 1));
    if (path == nullptr) return nullptr;
    std::memcpy(path, remote_file, ftp_directory_length(remote_file));
    return path;
}
