// SPDX-License-Identifier: Apache-2.0
#include "ftp_request.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ftp_local_files.h"
#include "ftp_logger.h"

namespace {

// A bounded writer into a fixed field; a text that does not fit fails the
// whole build, since a cut path or URL would name another file.
class FieldWriter {
  public:
    FieldWriter(char *out, size_t size) : out_(out), size_(size) { out_[0] = '\0'; }

    void put(char c) {
        if (len_ + 1 >= size_) {
            ok_ = false;
            return;
        }
        out_[len_++] = c;
        out_[len_] = '\0';
    }
    void put(const char *s) {
        while (*s != '\0') put(*s++);
    }
    // Percent-encodes every byte but the unreserved ones (the set curl_easy_escape
    // keeps) and the slashes, which separate the segments.
    void put_path(const char *s) {
        static const char hex[] = "0123456789ABCDEF";
        for (; *s != '\0'; ++s) {
            auto c = static_cast<unsigned char>(*s);
            bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_' || c == '~' || c == '/';
            if (keep) {
                put(static_cast<char>(c));
            } else {
                put('%');
                put(hex[c >> 4]);
                put(hex[c & 0xF]);
            }
        }
    }
    void put_number(int n) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%d", n);
        put(digits);
    }
    bool ends_with_slash() const { return len_ > 0 && out_[len_ - 1] == '/'; }
    bool ok() const { return ok_; }

  private:
    char *out_;
    size_t size_;
    size_t len_ = 0;
    bool ok_ = true;
};

constexpr size_t kDownloadBufferSize = 1024 * 1024;

bool is_root(const char *backup_directory) { return std::strcmp(backup_directory, "/") == 0; }

bool build_url(const FTPInfo *ftp, const FtpRequest *r, char *out, size_t size) {
    FieldWriter url(out, size);
    url.put("ftp://");
    bool ipv6_literal = std::strchr(ftp->host, ':') != nullptr && ftp->host[0] != '[';
    if (ipv6_literal) url.put('[');
    url.put(ftp->host);
    if (ipv6_literal) url.put(']');
    url.put(':');
    url.put_number(ftp->port);
    url.put('/');
    if (!is_root(ftp->backup_directory)) {
        url.put_path(ftp->backup_directory);
        url.put('/');
    }
    if (r->req_type == RT_DELETE) {
        // The DELE names the whole path; the URL names the file's directory,
        // which a refused DELE is checked against.
        char directory[kPathFieldSize];
        size_t n = ftp_directory_length(r->remote_file);
        std::memcpy(directory, r->remote_file, n);
        directory[n] = '\0';
        url.put_path(directory);
    } else {
        url.put_path(r->remote_file);
    }
    // Without the slash libcurl would list the parent directory.
    if (r->req_type == RT_LIST && !url.ends_with_slash()) url.put('/');
    return url.ok();
}

bool copy_path(char *field, const char *value) {
    int n = std::snprintf(field, kPathFieldSize, "%s", value);
    return n >= 0 && static_cast<size_t>(n) < kPathFieldSize;
}

const char *file_type_name(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a pipe or FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "of an unknown type";
}

}  // namespace

bool ftp_command_path(const FTPInfo *ftp, const char *remote_file, char *out, size_t size) {
    bool root = std::strcmp(ftp->backup_directory, "/") == 0;
    int n = root ? std::snprintf(out, size, "%s", remote_file)
                 : std::snprintf(out, size, "%s/%s", ftp->backup_directory, remote_file);
    return n >= 0 && static_cast<size_t>(n) < size;
}

bool ftp_request_init_download(FtpRequest *r, const char *f) {
    const char *fn = "ftp_request_init_download";
    if (r == nullptr || f == nullptr) {
        ks_logger_error("%s - Invalid arguments: r: %p, f: %p", fn, static_cast<void *>(r),
                        static_cast<const void *>(f));
        return false;
    }
    auto refuse = [fn, f](int err) {
        ks_logger_error("%s - cannot open the output file for writing (%s): %s", fn, f, std::strerror(err));
        return false;
    };
    if (!ftp_follow_final_links(fn, f, r->commit_file, sizeof r->commit_file)) return false;
    const char *target = r->commit_file;
    const char *name = target + ftp_directory_length(target);
    if (name[0] == '\0' || ftp_is_dot_name(name, std::strlen(name))) return refuse(EISDIR);
    struct stat st {};
    bool exists = stat(target, &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        // Devices and FIFOs hold no content to keep; a directory fails here.
        // What opens must be what was looked at, not a file put there since.
        int fd = open(target, O_RDWR | O_CLOEXEC | O_NOCTTY);
        struct stat opened {};
        if (fd >= 0 && (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)) {
            close(fd);
            return refuse(EAGAIN);
        }
        if (fd < 0) {
            r->file = nullptr;
        } else if (S_ISFIFO(st.st_mode)) {
            r->file = ftp_open_pipe_stream(fd, &r->pipe_stall_seconds, "ftp_curl_writer", r->local_file);
        } else {
            r->file = ftp_open_stream(fd, "w+");
        }
        if (r->file == nullptr) return refuse(errno);
    } else {
        r->dir_fd = ftp_open_directory_of(target);
        if (r->dir_fd < 0) return refuse(errno);
        r->replaces = exists;
        r->target_dev = st.st_dev;
        r->target_ino = st.st_ino;
        // A new file gets what a rewrite would give it; the temporary file of
        // an existing one is private until it takes that file's place.
        r->file = ftp_temp_file_in(r->dir_fd, target, exists ? 0600 : 0666, r->temp_file, sizeof r->temp_file,
                                   &r->temp_named);
        if (r->file != nullptr) r->temp_dir_fd = r->dir_fd;
        if (!exists && r->file == nullptr) return refuse(errno);
        bool rename_keeps_all = exists && r->file != nullptr && st.st_nlink == 1 &&
                                fchown(fileno(r->file), st.st_uid, st.st_gid) == 0;
        if (exists && !rename_keeps_all) {
            r->target_fd = openat(r->dir_fd, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
            if (r->target_fd < 0) return refuse(errno);
            if (r->file == nullptr) {
                r->file = ftp_temp_file_in_tmpdir(&r->temp_dir_fd, r->temp_file, sizeof r->temp_file, &r->temp_named);
            }
            if (r->file == nullptr) return refuse(errno);
        }
    }
    // libcurl delivers 16 KiB at a time; with the default buffer (st_blksize,
    // 4 KiB on tmpfs) every piece took two write() calls. Mapped rather than
    // malloc'd: freed, it goes back to the system instead of staying in the
    // calling thread's malloc arena.
    void *buffer = mmap(nullptr, kDownloadBufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buffer != MAP_FAILED) {
        r->file_buffer = static_cast<char *>(buffer);
        std::setvbuf(r->file, r->file_buffer, _IOFBF, kDownloadBufferSize);
    }
    return true;
}

bool ftp_request_init_upload(FtpRequest *r, const char *f) {
    const char *fn = "ftp_request_init_upload";
    if (r == nullptr || f == nullptr) {
        ks_logger_error("%s - Invalid arguments: r: %p, f: %p", fn, static_cast<void *>(r),
                        static_cast<const void *>(f));
        return false;
    }
    auto cannot_open = [fn, f](int err) {
        ks_logger_error("%s - cannot open the input file for reading (%s): %s", fn, f, std::strerror(err));
        return false;
    };
    auto not_regular = [fn, f](mode_t mode) {
        ks_logger_error("%s - the input file is not a regular file (%s): %s", fn, f, file_type_name(mode));
        return false;
    };
    // Only a regular file can be announced by its size and read again by a
    // retry; a pipe would be drained by the first attempt, and opening a FIFO
    // without a writer would block.
    struct stat st {};
    if (stat(f, &st) != 0) return cannot_open(errno);
    if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);
    // Non-blocking, should the name have become a FIFO since.
    int fd = open(f, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return cannot_open(errno);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return not_regular(st.st_mode);
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    r->file = ftp_open_stream(fd, "r");
    if (r->file == nullptr) return cannot_open(errno);
    return true;
}

bool ftp_request_init_delete(FtpRequest *) { return true; }

bool ftp_request_init_list(FtpRequest *) { return true; }

FtpRequest *ftp_cmdrequest_init(const FTPInfo *ftp, RequestType req_type, const char *local_file,
                                const char *remote_file) {
    const char *fn = "ftp_cmdrequest_init";
    auto *raw = static_cast<FtpRequest *>(std::malloc(sizeof(FtpRequest)));
    if (raw == nullptr) {
        ks_logger_error("%s - cannot allocate memory", fn);
        return nullptr;
    }
    std::memset(raw, 0, sizeof *raw);
    raw->target_fd = -1;
    raw->dir_fd = -1;
    raw->temp_dir_fd = -1;
    raw->pipe_stall_seconds = 60;
    FtpRequestPtr r(raw);
    r->req_type = req_type;

    if (local_file != nullptr && !copy_path(r->local_file, local_file)) {
        ks_logger_error("%s - failed to copy the local_file string: %s", fn, local_file);
        return nullptr;
    }
    if (!copy_path(r->remote_file, remote_file)) {
        ks_logger_error("%s - failed to copy the remote_file string: %s", fn, remote_file);
        return nullptr;
    }

    bool prepared = false;
    switch (req_type) {
        case RT_DOWNLOAD: prepared = ftp_request_init_download(r.get(), local_file); break;
        case RT_UPLOAD: prepared = ftp_request_init_upload(r.get(), local_file); break;
        case RT_DELETE: prepared = ftp_request_init_delete(r.get()); break;
        case RT_LIST: prepared = ftp_request_init_list(r.get()); break;
    }
    if (!prepared) return nullptr;

    if (!build_url(ftp, r.get(), r->url, sizeof r->url)) {
        if (req_type == RT_DELETE) {
            ks_logger_error("%s - failed to build the delete url string", fn);
        } else {
            ks_logger_error("%s - failed to build url string, backupd_dir: %s", fn, ftp->backup_directory);
        }
        return nullptr;
    }
    return r.release();
}

void ftp_request_reset_download(FtpRequest *r) {
    if (r->file == nullptr) return;
    // Bytes that never reached the file (a full disk) are not kept.
    struct stat st {};
    bool flushed = std::fflush(r->file) == 0 && fstat(fileno(r->file), &st) == 0 && S_ISREG(st.st_mode);
    if (!flushed || r->resume.kept > st.st_size) r->resume.kept = flushed ? st.st_size : 0;
    if (r->resume.kept < 0) r->resume.kept = 0;
    std::clearerr(r->file);
    // Fails harmlessly on FIFOs and devices, which hold nothing to cut.
    if (ftruncate(fileno(r->file), static_cast<off_t>(r->resume.kept)) != 0) errno = 0;
    fseeko(r->file, static_cast<off_t>(r->resume.kept), SEEK_SET);
}

namespace {

const char *commit_name(const FtpRequest *r) { return r->commit_file + ftp_directory_length(r->commit_file); }

bool cannot_store(const char *fn, const FtpRequest *r, int err) {
    ks_logger_error("%s - cannot store the downloaded file (%s): %s", fn, r->local_file, std::strerror(err));
    return false;
}

// Whether the target's name in its directory still leads to that file.
bool still_names(const FtpRequest *r, dev_t dev, ino_t ino) {
    struct stat now {};
    return fstatat(r->dir_fd, commit_name(r), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == dev &&
           now.st_ino == ino;
}

bool replaced_meanwhile(const char *fn, const FtpRequest *r) {
    ks_logger_error("%s - the output file was replaced or removed by another program during the download (%s): it "
                    "is left as it is and the download discarded",
                    fn, r->local_file);
    return false;
}

void keeps_notice(const char *fn, const FtpRequest *r) {
    ks_logger_notice("%s - the new content of %s is kept whole in %s until it has been copied into place", fn,
                     r->local_file, r->temp_file);
}

bool name_temp_file(FtpRequest *r) {
    if (!r->temp_named && !ftp_name_temp_file(fileno(r->file), r->temp_dir_fd, r->temp_file, sizeof r->temp_file)) {
        return false;
    }
    r->temp_named = true;
    return true;
}

bool rename_into_place(const char *fn, FtpRequest *r) {
    if (!name_temp_file(r) || renameat(r->temp_dir_fd, r->temp_file + ftp_directory_length(r->temp_file), r->dir_fd,
                                       commit_name(r)) != 0) {
        return cannot_store(fn, r, errno);
    }
    r->temp_named = false;
    // The rename itself survives a crash only once the directory is synced.
    ftp_sync_directory(r->dir_fd);
    return true;
}

// Copies the complete temporary file into the target, which keeps its inode.
// Until the target is synced the new content is whole under a name of its own.
bool copy_into_place(const char *fn, FtpRequest *r) {
    // Another restore of this file copies before or after this one, not into it.
    if (!ftp_lock_file(r->target_fd)) {
        if (errno != EWOULDBLOCK) return cannot_store(fn, r, errno);
        ks_logger_error("%s - the output file stayed locked by another program for a minute (%s): it is left as it is",
                        fn, r->local_file);
        return false;
    }
    struct stat opened {};
    if (fstat(r->target_fd, &opened) != 0) return cannot_store(fn, r, errno);
    if (!still_names(r, opened.st_dev, opened.st_ino)) return replaced_meanwhile(fn, r);
    // Said before the name exists, so that a host killed once it does leaves
    // no whole copy that the log does not name.
    char announced[sizeof r->temp_file];
    std::memcpy(announced, r->temp_file, sizeof announced);
    keeps_notice(fn, r);
    if (!name_temp_file(r)) return cannot_store(fn, r, errno);
    if (std::strcmp(announced, r->temp_file) != 0) keeps_notice(fn, r);  // that name was taken: another one
    ftp_sync_directory(r->temp_dir_fd);
    if (!ftp_reserve_in_place(r->target_fd, fileno(r->file))) {
        if (errno != EOPNOTSUPP) return cannot_store(fn, r, errno);
        ks_logger_error("%s - cannot store the downloaded file (%s): its file system cannot make sure that the new "
                        "content fits before the old is overwritten; it is left as it was",
                        fn, r->local_file);
        return false;
    }
    if (!ftp_copy_in_place(r->target_fd, fileno(r->file))) {
        int err = errno;
        r->temp_named = false;  // the only whole copy left
        ks_logger_error("%s - cannot store the downloaded file (%s): %s; its new content is kept whole in %s", fn,
                        r->local_file, std::strerror(err), r->temp_file);
        return false;
    }
    unlinkat(r->temp_dir_fd, r->temp_file + ftp_directory_length(r->temp_file), 0);
    r->temp_named = false;
    return true;
}

}  // namespace

bool ftp_request_commit_download(FtpRequest *r) {
    const char *fn = "ftp_request_commit_download";
    if (std::fflush(r->file) != 0 || std::ferror(r->file) != 0) {
        ks_logger_error("%s - cannot write the downloaded file (%s): %s", fn, r->local_file, std::strerror(errno));
        return false;
    }
    if (r->dir_fd < 0) return true;  // written directly
    int temp = fileno(r->file);
    if (fsync(temp) != 0) return cannot_store(fn, r, errno);
    if (r->replaces && !still_names(r, r->target_dev, r->target_ino)) return replaced_meanwhile(fn, r);
    if (r->target_fd < 0) {
        // Looked at again now: its links or attributes may have changed, or
        // a new file may have appeared, during the transfer.
        struct stat now {};
        bool present = fstatat(r->dir_fd, commit_name(r), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode);
        if (!present || (now.st_nlink == 1 && ftp_take_over_attributes(temp, r->commit_file, now))) {
            return rename_into_place(fn, r);
        }
        r->target_fd = openat(r->dir_fd, commit_name(r), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (r->target_fd < 0) return cannot_store(fn, r, errno);
    }
    return copy_into_place(fn, r);
}

void ftp_cmdrequest_free(FtpRequest *req) {
    if (req == nullptr) return;
    if (req->req_type <= RT_UPLOAD && req->file != nullptr) std::fclose(req->file);
    if (req->file_buffer != nullptr) munmap(req->file_buffer, kDownloadBufferSize);
    if (req->temp_named) unlinkat(req->temp_dir_fd, req->temp_file + ftp_directory_length(req->temp_file), 0);
    if (req->target_fd >= 0) close(req->target_fd);
    if (req->temp_dir_fd >= 0 && req->temp_dir_fd != req->dir_fd) close(req->temp_dir_fd);
    if (req->dir_fd >= 0) close(req->dir_fd);
    std::free(req);
}

const char *ftp_req_type_str(RequestType type) {
    switch (type) {
        case RT_DOWNLOAD: return "DOWNLOAD";
        case RT_UPLOAD: return "UPLOAD";
        case RT_DELETE: return "DELETE";
        case RT_LIST: return "LIST";
    }
    return "UNKNOWN";
}
