#include "ftp_local_files.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "ftp_request.h"

namespace {

// A name unlikely to be taken; O_EXCL settles the rest.
void make_temp_name(char *out, size_t size, const char *target) {
    static std::atomic<unsigned> counter {0};
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned salt = static_cast<unsigned>(now.tv_nsec) ^ (static_cast<unsigned>(getpid()) << 16) ^
                    (counter.fetch_add(1) * 2654435761u);
    size_t dir = ftp_directory_length(target);
    std::snprintf(out, size, "%.*s.ftp-download-%08x.part", static_cast<int>(dir), target, salt);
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

FILE *ftp_temp_file_beside(const char *target, mode_t mode, char *temp, size_t size) {
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
        make_temp_name(temp, size, target);
        fd = open(temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    FILE *file = fd >= 0 ? ftp_open_stream(fd, "w+") : nullptr;
    if (file == nullptr) {
        int saved = errno;
        if (fd >= 0) unlink(temp);
        temp[0] = '\0';
        errno = saved;
    }
    return file;
}

FILE *ftp_unnamed_temp_file() {
    const char *dir = secure_getenv("TMPDIR");
    if (dir == nullptr || dir[0] == '\0') dir = "/tmp";
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        char name[kPathFieldSize + 64];
        int n = std::snprintf(name, sizeof name, "%s/.ftp-download-XXXXXX", dir);
        if (n < 0 || static_cast<size_t>(n) >= sizeof name) return nullptr;
        fd = mkostemp(name, O_CLOEXEC);
        if (fd >= 0) unlink(name);
    }
    return fd >= 0 ? ftp_open_stream(fd, "w+") : nullptr;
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

bool ftp_copy_in_place(int target, int temp) {
    struct stat st {};
    if (fstat(temp, &st) != 0) return false;
    off_t size = st.st_size;
    // A full disk is found before the old content is touched.
    if (size > 0 && fallocate(target, FALLOC_FL_KEEP_SIZE, 0, size) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS) {
        return false;
    }
    // Writing drops file capabilities, even for root.
    char capability[256];
    ssize_t capability_len = fgetxattr(target, "security.capability", capability, sizeof capability);
    off_t in = 0, out = 0;
    while (in < size) {
        ssize_t n = copy_file_range(temp, &in, target, &out, static_cast<size_t>(size - in), 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
        break;  // not between these files: copied below
    }
    char buffer[64 * 1024];
    while (in < size) {
        size_t chunk = static_cast<size_t>(std::min<off_t>(size - in, static_cast<off_t>(sizeof buffer)));
        ssize_t n = pread(temp, buffer, chunk, in);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = pwrite(target, buffer + done, static_cast<size_t>(n - done), out);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
            out += w;
        }
        in += n;
    }
    if (ftruncate(target, size) != 0) return false;
    if (capability_len > 0) fsetxattr(target, "security.capability", capability, static_cast<size_t>(capability_len), 0);
    return fsync(target) == 0;
}

void ftp_sync_directory_of(const char *path) {
    size_t dir = ftp_directory_length(path);
    char directory[kPathFieldSize];
    std::snprintf(directory, sizeof directory, "%.*s", static_cast<int>(dir), path);
    int dfd = open(dir == 0 ? "." : directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
}
