// SPDX-License-Identifier: Apache-2.0
#include "ftp_restore.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ftp_local_files.h"
#include "ftp_logger.h"

namespace {

constexpr size_t kDownloadBufferSize = 1024 * 1024;

// The name the log gives a FIFO's stalled writes: the write callback that
// once wrote every download. What reads the log matches it, so it stays.
constexpr const char kPipeLogName[] = "ftp_curl_writer";

}  // namespace

void ftp_restore_init(Restore *restore) {
    *restore = Restore {};
    restore->target_fd = -1;
    restore->dir_fd = -1;
    restore->temp_dir_fd = -1;
}

namespace {

FILE *cannot_open(const char *fn, const char *local_file, int err) {
    ks_logger_error("%s - cannot open the output file for writing (%s): %s", fn, local_file, std::strerror(err));
    return nullptr;
}

// A restore of kind Stream: the target (st) itself, written directly;
// devices, FIFOs and sockets hold no content to keep. One that cannot be
// rewound (a FIFO, a character device, a socket) is opened for writing only:
// a FIFO then waits for its reader. What opens must be what was looked at,
// not a file put there since.
FILE *open_stream(const char *fn, Restore *restore, const char *local_file, const struct stat &st,
                  long wait_seconds, const long *stall_seconds) {
    restore->kind = RestoreKind::Stream;
    if (ftp_is_stream_target(st)) {
        restore->once = true;
        FILE *file = ftp_open_stream_target(restore->commit_file, st, wait_seconds, stall_seconds, kPipeLogName);
        if (file == nullptr && errno == ENXIO && S_ISFIFO(st.st_mode)) {
            ks_logger_error("%s - nobody opened the output FIFO for reading within %ld s (%s)", fn, wait_seconds,
                            local_file);
            return nullptr;
        }
        return file != nullptr ? file : cannot_open(fn, local_file, errno);
    }
    int fd = open(restore->commit_file, O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return cannot_open(fn, local_file, errno);
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        close(fd);
        return cannot_open(fn, local_file, EAGAIN);
    }
    FILE *file = ftp_open_stream(fd, "w+");
    return file != nullptr ? file : cannot_open(fn, local_file, errno);
}

// A restore through a temporary file: of kind Rename where the temporary
// file beside the target can be given all it carries, else CopyInPlace
// (the temporary file then in $TMPDIR where the target's directory takes
// none). exists: the target (st) is a regular file, else a new name.
FILE *open_temporary(const char *fn, Restore *restore, const char *local_file, const struct stat &st, bool exists) {
    FILE *file = nullptr;
    auto fail = [fn, local_file, &file](int err) {
        if (file != nullptr) std::fclose(file);
        return cannot_open(fn, local_file, err);
    };
    const char *target = restore->commit_file;
    restore->dir_fd = ftp_open_directory_of(target);
    if (restore->dir_fd < 0) return fail(errno);
    restore->kind = RestoreKind::Rename;
    restore->replaces = exists;
    restore->target_dev = st.st_dev;
    restore->target_ino = st.st_ino;
    // A new file gets what a rewrite would give it; the temporary file of
    // an existing one is private until it takes that file's place.
    file = ftp_temp_file_in(restore->dir_fd, target, exists ? 0600 : 0666, restore->temp_file,
                            sizeof restore->temp_file, &restore->temp_named);
    if (file != nullptr) restore->temp_dir_fd = restore->dir_fd;
    if (!exists && file == nullptr) return fail(errno);
    bool rename_keeps_all =
        exists && file != nullptr && st.st_nlink == 1 && fchown(fileno(file), st.st_uid, st.st_gid) == 0;
    if (!exists || rename_keeps_all) return file;
    restore->kind = RestoreKind::CopyInPlace;
    const char *name = target + ftp_directory_length(target);
    restore->target_fd = openat(restore->dir_fd, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (restore->target_fd < 0) return fail(errno);
    if (file == nullptr) {
        file = ftp_temp_file_in_tmpdir(&restore->temp_dir_fd, restore->temp_file, sizeof restore->temp_file,
                                       &restore->temp_named);
    }
    return file != nullptr ? file : fail(errno);
}

}  // namespace

FILE *ftp_restore_open(const char *fn, Restore *restore, const char *local_file, long wait_seconds,
                       const long *stall_seconds) {
    if (!ftp_follow_final_links(fn, local_file, restore->commit_file, sizeof restore->commit_file)) return nullptr;
    const char *target = restore->commit_file;
    const char *name = target + ftp_directory_length(target);
    if (name[0] == '\0' || ftp_is_dot_name(name, std::strlen(name))) return cannot_open(fn, local_file, EISDIR);
    struct stat st {};
    bool exists = stat(target, &st) == 0;
    // A directory fails as a stream.
    FILE *file = exists && !S_ISREG(st.st_mode)
                     ? open_stream(fn, restore, local_file, st, wait_seconds, stall_seconds)
                     : open_temporary(fn, restore, local_file, st, exists);
    if (file == nullptr) return nullptr;
    // libcurl delivers 16 KiB at a time; with the default buffer (st_blksize,
    // 4 KiB on tmpfs) every piece took two write() calls. Mapped rather than
    // malloc'd: freed, it goes back to the system instead of staying in the
    // calling thread's malloc arena.
    void *buffer = mmap(nullptr, kDownloadBufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buffer != MAP_FAILED) {
        restore->file_buffer = static_cast<char *>(buffer);
        std::setvbuf(file, restore->file_buffer, _IOFBF, kDownloadBufferSize);
    }
    return file;
}

namespace {

const char *commit_name(const Restore *r) { return r->commit_file + ftp_directory_length(r->commit_file); }

bool cannot_store(const char *fn, const char *local_file, int err) {
    ks_logger_error("%s - cannot store the downloaded file (%s): %s", fn, local_file, std::strerror(err));
    return false;
}

// Whether the target's name in its directory still leads to that file.
bool still_names(const Restore *r, dev_t dev, ino_t ino) {
    struct stat now {};
    return fstatat(r->dir_fd, commit_name(r), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == dev &&
           now.st_ino == ino;
}

bool replaced_meanwhile(const char *fn, const char *local_file) {
    ks_logger_error("%s - the output file was replaced or removed by another program during the download (%s): it "
                    "is left as it is and the download discarded",
                    fn, local_file);
    return false;
}

void keeps_notice(const char *fn, const char *local_file, const Restore *r) {
    ks_logger_notice("%s - the new content of %s is kept whole in %s until it has been copied into place", fn,
                     local_file, r->temp_file);
}

bool name_temp_file(Restore *r, FILE *file) {
    if (!r->temp_named && !ftp_name_temp_file(fileno(file), r->temp_dir_fd, r->temp_file, sizeof r->temp_file)) {
        return false;
    }
    r->temp_named = true;
    return true;
}

bool rename_into_place(const char *fn, Restore *r, FILE *file, const char *local_file) {
    if (!name_temp_file(r, file) || renameat(r->temp_dir_fd, r->temp_file + ftp_directory_length(r->temp_file), r->dir_fd,
                                       commit_name(r)) != 0) {
        return cannot_store(fn, local_file, errno);
    }
    r->temp_named = false;
    // The rename itself survives a crash only once the directory is synced.
    ftp_sync_directory(r->dir_fd);
    return true;
}

// Copies the complete temporary file into the target, which keeps its inode.
// Until the target is synced the new content is whole under a name of its own.
bool copy_into_place(const char *fn, Restore *r, FILE *file, const char *local_file) {
    // Another restore of this file copies before or after this one, not into it.
    if (!ftp_lock_file(r->target_fd)) {
        if (errno != EWOULDBLOCK) return cannot_store(fn, local_file, errno);
        ks_logger_error("%s - the output file stayed locked by another program for a minute (%s): it is left as it is",
                        fn, local_file);
        return false;
    }
    struct stat opened {};
    if (fstat(r->target_fd, &opened) != 0) return cannot_store(fn, local_file, errno);
    if (!still_names(r, opened.st_dev, opened.st_ino)) return replaced_meanwhile(fn, local_file);
    // Said before the name exists, so that a host killed once it does leaves
    // no whole copy that the log does not name.
    char announced[sizeof r->temp_file];
    std::memcpy(announced, r->temp_file, sizeof announced);
    keeps_notice(fn, local_file, r);
    if (!name_temp_file(r, file)) return cannot_store(fn, local_file, errno);
    if (std::strcmp(announced, r->temp_file) != 0) keeps_notice(fn, local_file, r);  // that name was taken: another one
    ftp_sync_directory(r->temp_dir_fd);
    if (!ftp_reserve_in_place(r->target_fd, fileno(file))) {
        if (errno != EOPNOTSUPP) return cannot_store(fn, local_file, errno);
        ks_logger_error("%s - cannot store the downloaded file (%s): its file system cannot make sure that the new "
                        "content fits before the old is overwritten; it is left as it was",
                        fn, local_file);
        return false;
    }
    if (!ftp_copy_in_place(r->target_fd, fileno(file))) {
        int err = errno;
        r->temp_named = false;  // the only whole copy left
        ks_logger_error("%s - cannot store the downloaded file (%s): %s; its new content is kept whole in %s", fn,
                        local_file, std::strerror(err), r->temp_file);
        return false;
    }
    unlinkat(r->temp_dir_fd, r->temp_file + ftp_directory_length(r->temp_file), 0);
    r->temp_named = false;
    return true;
}

}  // namespace

bool ftp_restore_commit(const char *fn, Restore *r, FILE *file, const char *local_file) {
    if (std::fflush(file) != 0 || std::ferror(file) != 0) {
        ks_logger_error("%s - cannot write the downloaded file (%s): %s", fn, local_file, std::strerror(errno));
        return false;
    }
    if (r->kind == RestoreKind::Stream) return true;
    int temp = fileno(file);
    if (fsync(temp) != 0) return cannot_store(fn, local_file, errno);
    if (r->replaces && !still_names(r, r->target_dev, r->target_ino)) return replaced_meanwhile(fn, local_file);
    if (r->kind == RestoreKind::Rename) {
        // Looked at again now: its links or attributes may have changed, or
        // a new file may have appeared, during the transfer.
        struct stat now {};
        bool present = fstatat(r->dir_fd, commit_name(r), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode);
        if (!present || (now.st_nlink == 1 && ftp_take_over_attributes(temp, r->commit_file, now))) {
            return rename_into_place(fn, r, file, local_file);
        }
        r->target_fd = openat(r->dir_fd, commit_name(r), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (r->target_fd < 0) return cannot_store(fn, local_file, errno);
        r->kind = RestoreKind::CopyInPlace;
    }
    return copy_into_place(fn, r, file, local_file);
}

void ftp_restore_release(Restore *r) {
    if (r->file_buffer != nullptr) munmap(r->file_buffer, kDownloadBufferSize);
    r->file_buffer = nullptr;
    if (r->temp_named) unlinkat(r->temp_dir_fd, r->temp_file + ftp_directory_length(r->temp_file), 0);
    r->temp_named = false;
    if (r->target_fd >= 0) close(r->target_fd);
    if (r->temp_dir_fd >= 0 && r->temp_dir_fd != r->dir_fd) close(r->temp_dir_fd);
    if (r->dir_fd >= 0) close(r->dir_fd);
    r->target_fd = r->temp_dir_fd = r->dir_fd = -1;
}
