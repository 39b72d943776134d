// SPDX-License-Identifier: Apache-2.0
#include "ftp_local_files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "ftp_logger.h"
#include "ftp_paths.h"

namespace {

// Writes a name unlikely to be taken after the first dir_len bytes of out;
// O_EXCL or linkat's EEXIST settles the rest.
void make_temp_name(char *out, size_t size, size_t dir_len) {
    static std::atomic<unsigned> counter {0};
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned salt = static_cast<unsigned>(now.tv_nsec) ^ (static_cast<unsigned>(getpid()) << 16) ^
                    (counter.fetch_add(1) * 2654435761u);
    std::snprintf(out + dir_len, size - dir_len, ".ftp-download-%08x.part", salt);
}

// Replaces the link path (in a buffer of size bytes) with the path it leads to.
bool follow_link(char *path, size_t size) {
    char to[kPathFieldSize];
    ssize_t n = readlink(path, to, sizeof to);
    if (n < 0) return false;
    size_t len = static_cast<size_t>(n);
    size_t dir = to[0] == '/' ? 0 : ftp_directory_length(path);
    if (len == sizeof to || dir + len >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(path + dir, to, len);
    path[dir + len] = '\0';
    return true;
}

// Copies [begin, end) of from to the same place in to.
bool copy_range(int from, int to, off_t begin, off_t end) {
    off_t in = begin, out = begin;
    while (in < end) {
        ssize_t n = copy_file_range(from, &in, to, &out, static_cast<size_t>(end - in), 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
        break;  // not between these files: copied below
    }
    char buffer[64 * 1024];
    while (in < end) {
        size_t chunk = static_cast<size_t>(std::min<off_t>(end - in, static_cast<off_t>(sizeof buffer)));
        ssize_t n = pread(from, buffer, chunk, in);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;  // shorter than it was a moment ago
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = pwrite(to, buffer + done, static_cast<size_t>(n - done), out);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
            out += w;
        }
        in += n;
    }
    return true;
}

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using HeapBuffer = std::unique_ptr<char, FreeDeleter>;

// The names of a file's extended attributes, zero-terminated back to back,
// from list(buffer, size) (listxattr or flistxattr with the file bound).
// An empty list (null buffer, *len 0) where the file system keeps none.
template <typename List>
bool xattr_names(List list, HeapBuffer *out, size_t *len) {
    for (int tries = 0; tries < 4; ++tries) {
        ssize_t n = list(nullptr, 0);
        if (n <= 0) {
            out->reset();
            *len = 0;
            return n == 0 || errno == ENOTSUP;
        }
        out->reset(static_cast<char *>(std::malloc(static_cast<size_t>(n))));
        if (!*out) return false;
        ssize_t got = list(out->get(), static_cast<size_t>(n));
        if (got >= 0) {
            *len = static_cast<size_t>(got);
            return true;
        }
        if (errno != ERANGE) return false;  // grown in between: ask again
    }
    return false;
}

bool in_list(const char *names, size_t len, const char *name) {
    for (size_t at = 0; at < len; at += std::strlen(names + at) + 1) {
        if (std::strcmp(names + at, name) == 0) return true;
    }
    return false;
}

bool copy_xattr(const char *from, int to, const char *name) {
    for (int tries = 0; tries < 4; ++tries) {
        ssize_t n = getxattr(from, name, nullptr, 0);
        if (n < 0) return false;
        HeapBuffer value(static_cast<char *>(std::malloc(n > 0 ? static_cast<size_t>(n) : 1)));
        if (!value) return false;
        ssize_t got = getxattr(from, name, value.get(), static_cast<size_t>(n));
        if (got >= 0) return fsetxattr(to, name, value.get(), static_cast<size_t>(got), 0) == 0;
        if (errno != ERANGE) return false;
    }
    return false;
}

// Makes the extended attributes of to (ACLs among them) those of the file
// from: the same names with the same values, and no others.
bool copy_xattrs(const char *from, int to) {
    HeapBuffer wanted, present;
    size_t wanted_len = 0, present_len = 0;
    if (!xattr_names([from](char *b, size_t n) { return listxattr(from, b, n); }, &wanted, &wanted_len) ||
        !xattr_names([to](char *b, size_t n) { return flistxattr(to, b, n); }, &present, &present_len)) {
        return false;
    }
    for (size_t at = 0; at < present_len; at += std::strlen(present.get() + at) + 1) {
        const char *name = present.get() + at;
        if (!in_list(wanted.get(), wanted_len, name) && fremovexattr(to, name) != 0) return false;
    }
    for (size_t at = 0; at < wanted_len; at += std::strlen(wanted.get() + at) + 1) {
        if (!copy_xattr(from, to, wanted.get() + at)) return false;
    }
    return true;
}

}  // namespace

FILE *ftp_open_stream(int fd, const char *mode) {
    FILE *file = fdopen(fd, mode);
    if (file == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return file;
}

bool ftp_follow_final_links(const char *fn, const char *path, char *out, size_t size) {
    int n = std::snprintf(out, size, "%s", path);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        ks_logger_error("%s - the output path is too long (%s)", fn, path);
        return false;
    }
    constexpr int kMaxLinks = 40;  // the kernel's own limit
    uid_t owners[kMaxLinks];
    int links = 0;
    struct stat st {};
    bool exists = false;
    // What cannot be looked at is left to the open that follows, which says why.
    while ((exists = lstat(out, &st) == 0) && S_ISLNK(st.st_mode)) {
        if (links == kMaxLinks) errno = ELOOP;
        if (links == kMaxLinks || !follow_link(out, size)) {
            ks_logger_error("%s - cannot follow the link (%s): %s", fn, path, std::strerror(errno));
            return false;
        }
        owners[links++] = st.st_uid;
    }
    // A link of /proc to what has no path (a pipe, a socket) leads where the
    // kernel takes it.
    if (!exists && links > 0 && stat(path, &st) == 0) {
        std::snprintf(out, size, "%s", path);
        exists = true;
    }
    for (int i = 0; i < links; ++i) {
        uid_t owner = owners[i];
        if (owner == 0 || owner == geteuid() || (exists && owner == st.st_uid)) continue;
        char link[kPathFieldSize];
        std::snprintf(link, sizeof link, "%s", path);
        for (int j = 0; j < i; ++j) follow_link(link, sizeof link);
        char leads_to[64] = "which does not exist";
        if (exists) std::snprintf(leads_to, sizeof leads_to, "owned by uid %u", static_cast<unsigned>(st.st_uid));
        ks_logger_error("%s - refusing to follow the link %s, owned by uid %u, to %s, %s: a link is followed only "
                        "where it belongs to root, to this process's user or to the owner of what it leads to",
                        fn, link, static_cast<unsigned>(owner), out, leads_to);
        return false;
    }
    return true;
}

int ftp_open_directory_of(const char *path) {
    size_t dir = ftp_directory_length(path);
    char directory[kPathFieldSize];
    std::snprintf(directory, sizeof directory, "%.*s", static_cast<int>(dir), path);
    return open(dir == 0 ? "." : directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

FILE *ftp_temp_file_in(int dir, const char *path_in_dir, mode_t mode, char *name, size_t size, bool *named) {
    *named = false;
    size_t dir_len = ftp_directory_length(path_in_dir);
    if (dir_len + sizeof ".ftp-download-00000000.part" > size) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    std::memcpy(name, path_in_dir, dir_len);
    make_temp_name(name, size, dir_len);
    int fd = openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    // EISDIR: a kernel without unnamed files.
    for (int tries = 0; fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EEXIST) && tries < 100;
         ++tries) {
        make_temp_name(name, size, dir_len);
        fd = openat(dir, name + dir_len, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        *named = fd >= 0;
    }
    FILE *file = fd >= 0 ? ftp_open_stream(fd, "w+") : nullptr;
    if (file == nullptr) {
        int saved = errno;
        if (*named) unlinkat(dir, name + dir_len, 0);
        *named = false;
        name[0] = '\0';
        errno = saved;
    }
    return file;
}

FILE *ftp_temp_file_in_tmpdir(int *dir, char *name, size_t size, bool *named) {
    const char *tmp = secure_getenv("TMPDIR");
    if (tmp == nullptr || tmp[0] == '\0') tmp = "/tmp";
    char path_in_dir[kPathFieldSize];
    int n = std::snprintf(path_in_dir, sizeof path_in_dir, "%s/", tmp);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path_in_dir) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    *dir = open(tmp, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (*dir < 0) return nullptr;
    FILE *file = ftp_temp_file_in(*dir, path_in_dir, 0600, name, size, named);
    if (file == nullptr) {
        int saved = errno;
        close(*dir);
        *dir = -1;
        errno = saved;
    }
    return file;
}

bool ftp_name_temp_file(int fd, int dir, char *name, size_t size) {
    size_t dir_len = ftp_directory_length(name);
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    for (int tries = 0; tries < 100; ++tries) {
        if (tries > 0) make_temp_name(name, size, dir_len);
        int rc = linkat(AT_FDCWD, self, dir, name + dir_len, AT_SYMLINK_FOLLOW);
        // Without /proc: needs the right to open any file by its descriptor.
        if (rc != 0 && errno == ENOENT) rc = linkat(fd, "", dir, name + dir_len, AT_EMPTY_PATH);
        if (rc == 0) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

bool ftp_take_over_attributes(int temp, const char *target_path, const struct stat &target) {
    struct stat own {};
    if (fstat(temp, &own) != 0) return false;
    // Changing the owner drops set-id bits and capabilities: owner first.
    if ((own.st_uid != target.st_uid || own.st_gid != target.st_gid) &&
        fchown(temp, target.st_uid, target.st_gid) != 0) {
        return false;
    }
    // The ACL carries the group bits; the mode set after it agrees with it.
    if (!copy_xattrs(target_path, temp)) return false;
    mode_t mode = target.st_mode & 07777;
    // The kernel silently drops a set-group-id bit the process may not set.
    if (fchmod(temp, mode) != 0 || fstat(temp, &own) != 0 || (own.st_mode & 07777) != mode) {
        fchmod(temp, mode & 0777);
        return false;
    }
    return fsync(temp) == 0;
}

bool ftp_lock_file(int fd) {
    for (int waited_ms = 0;; waited_ms += 50) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK || waited_ms >= 60000) return false;
        timespec pause {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

bool ftp_reserve_in_place(int target, int temp) {
    struct stat fresh {}, old {};
    if (fstat(temp, &fresh) != 0 || fstat(target, &old) != 0) return false;
    off_t size = fresh.st_size;
    if (size == 0 || fallocate(target, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return true;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return false;
    // Rewriting a block that holds data takes no new one only where nothing is
    // copied on write: the ext file systems, and no holes in the overwritten part.
    struct statfs fs {};
    if (fstatfs(target, &fs) != 0) return false;
    off_t overwritten = std::min(size, old.st_size);
    if (fs.f_type != EXT2_SUPER_MAGIC || (overwritten > 0 && lseek(target, 0, SEEK_HOLE) < overwritten)) {
        errno = EOPNOTSUPP;
        return false;
    }
    // The part beyond the old end is written first: a full disk shows there,
    // and cutting it off again leaves the old content whole.
    if (size > old.st_size && !copy_range(temp, target, old.st_size, size)) {
        int saved = errno;
        if (ftruncate(target, old.st_size) != 0) saved = errno;  // then the target is longer than it was
        errno = saved;
        return false;
    }
    return true;
}

bool ftp_copy_in_place(int target, int temp) {
    struct stat st {};
    if (fstat(temp, &st) != 0) return false;
    // Writing drops file capabilities, even for root.
    char capability[256];
    ssize_t capability_len = fgetxattr(target, "security.capability", capability, sizeof capability);
    if (!copy_range(temp, target, 0, st.st_size) || ftruncate(target, st.st_size) != 0) return false;
    if (capability_len > 0) fsetxattr(target, "security.capability", capability, static_cast<size_t>(capability_len), 0);
    return fsync(target) == 0;
}

void ftp_sync_directory(int dir) {
    if (dir >= 0) fsync(dir);
}
