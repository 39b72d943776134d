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
    // Terminates the field before anything is written, so size must be at least 1 and out holds a
    // valid string at every later step.
    FieldWriter(char *out, size_t size) : out_(out), size_(size) { out_[0] = '\0'; }

    void put(char c) {
        // One byte stays reserved for the terminator: in a field of 8 bytes, seven characters fit
        // and the eighth only clears ok_. Nothing sets ok_ again, so a caller can write everything
        // and ask ok() once at the end.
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
            // A plain char may be negative for bytes above 0x7F, and c >> 4 would then index
            // before the start of hex.
            auto c = static_cast<unsigned char>(*s);
            bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_' || c == '~' || c == '/';
            if (keep) {
                put(static_cast<char>(c));
            } else {
                // A space (0x20) becomes "%20" and the byte 0xC3 becomes "%C3". A '%' in a name is
                // itself encoded as "%25", so decoding the URL gives back the original name.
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
    // Index of the terminator, below size_ throughout.
    size_t len_ = 0;
    bool ok_ = true;
};

bool is_root(const char *backup_directory) { return std::strcmp(backup_directory, "/") == 0; }

bool build_url(const FTPInfo *ftp, const FtpRequest *r, char *out, size_t size) {
    FieldWriter url(out, size);
    url.put("ftp://");
    // The colons of a bare IPv6 address would run into the port separator, so "::1" with port 21
    // is written "[::1]:21". A host that already has its brackets is left alone.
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

// The field must be kPathFieldSize bytes long. snprintf returns the length the whole text needs,
// so a result equal to kPathFieldSize already means that the last character was cut.
bool copy_path(char *field, const char *value) {
    int n = std::snprintf(field, kPathFieldSize, "%s", value);
    return n >= 0 && static_cast<size_t>(n) < kPathFieldSize;
}

// Symbolic links need no case, because the modes passed in come from stat and fstat, which report
// the file a link leads to.
const char *file_type_name(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a pipe or FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "of an unknown type";
}

}  // namespace

// "backup" and "a/b" give "backup/a/b", while the backup directory "/" adds nothing and gives
// "a/b". After false, out may hold a cut path that names another file and must not be used.
bool ftp_command_path(const FTPInfo *ftp, const char *remote_file, char *out, size_t size) {
    bool root = std::strcmp(ftp->backup_directory, "/") == 0;
    int n = root ? std::snprintf(out, size, "%s", remote_file)
                 : std::snprintf(out, size, "%s/%s", ftp->backup_directory, remote_file);
    return n >= 0 && static_cast<size_t>(n) < size;
}

// Needs r->restore initialised and the two wait limits set beforehand, as ftp_cmdrequest_init
// does. A null local file name passes through that function unchecked and is turned into a failure
// here.
bool ftp_request_init_download(FtpRequest *r, const char *f) {
    const char *fn = "ftp_request_init_download";
    if (r == nullptr || f == nullptr) {
        ks_logger_error("%s - Invalid arguments: r: %p, f: %p", fn, static_cast<void *>(r),
                        static_cast<const void *>(f));
        return false;
    }
    r->file = ftp_restore_open(fn, &r->restore, f, r->stream_wait_seconds, &r->pipe_stall_seconds);
    return r->file != nullptr;
}

bool ftp_request_init_upload(FtpRequest *r, const char *f) {
    const char *fn = "ftp_request_init_upload";
    if (r == nullptr || f == nullptr) {
        ks_logger_error("%s - Invalid arguments: r: %p, f: %p", fn, static_cast<void *>(r),
                        static_cast<const void *>(f));
        return false;
    }
    // Takes the error number as an argument, so errno is read before logging can change it. Both
    // helpers return false to let each check fail in one statement.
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
        // No stream owns the descriptor yet, so it has to be closed by hand.
        close(fd);
        return not_regular(st.st_mode);
    }
    // The flag was wanted only for the open itself. A failed F_GETFL gives -1, which must not be
    // written back as a set of flags.
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    r->file = ftp_open_stream(fd, "r");
    if (r->file == nullptr) return cannot_open(errno);
    return true;
}

bool ftp_request_init_delete(FtpRequest *) { return true; }

bool ftp_request_init_list(FtpRequest *) { return true; }

// remote_file must not be null; local_file may be null for a delete or a listing. Once the record
// is in its FtpRequestPtr, every early return releases whatever has been acquired so far.
FtpRequest *ftp_cmdrequest_init(const FTPInfo *ftp, RequestType req_type, const char *local_file,
                                const char *remote_file) {
    const char *fn = "ftp_cmdrequest_init";
    // ftp_cmdrequest_free returns this memory with std::free, so it has to come from malloc. No
    // constructor or destructor runs for the record: its fields start as zero bytes.
    auto *raw = static_cast<FtpRequest *>(std::malloc(sizeof(FtpRequest)));
    if (raw == nullptr) {
        ks_logger_error("%s - cannot allocate memory", fn);
        return nullptr;
    }
    std::memset(raw, 0, sizeof *raw);
    // Must come before the FtpRequestPtr takes over, since its deleter calls ftp_restore_release
    // on this state even when the very next step fails.
    ftp_restore_init(&raw->restore);
    raw->pipe_stall_seconds = 60;
    raw->stream_wait_seconds = ftp->connection_timeout;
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

    // Stays false for a type that has no case below, so such a request ends in null.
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
    // Ownership passes to the caller, who must end it with ftp_cmdrequest_free.
    return r.release();
}

void ftp_request_reset_download(FtpRequest *r) {
    if (r->file == nullptr) return;
    // Continuing a stream is possible only if the kept count matches exactly what was delivered:
    // 4096 kept against 5000 delivered resets kept to 0.
    if (r->restore.once) {
        // A stream keeps all it was given, and nothing can be cut from it.
        if (std::fflush(r->file) != 0 || r->resume.kept != r->restore.stream.delivered) r->resume.kept = 0;
        std::clearerr(r->file);
        return;
    }
    // Bytes that never reached the file (a full disk) are not kept.
    struct stat st {};
    // The flush comes first because st_size does not count bytes still in the stdio buffer.
    bool flushed = std::fflush(r->file) == 0 && fstat(fileno(r->file), &st) == 0 && S_ISREG(st.st_mode);
    // With 5000 bytes kept but 4096 in the file, kept drops to 4096. With 3000 kept it stays 3000,
    // and the truncation below removes the other 1096.
    if (!flushed || r->resume.kept > st.st_size) r->resume.kept = flushed ? st.st_size : 0;
    if (r->resume.kept < 0) r->resume.kept = 0;
    std::clearerr(r->file);
    // Fails harmlessly on FIFOs and devices, which hold nothing to cut.
    if (ftruncate(fileno(r->file), static_cast<off_t>(r->resume.kept)) != 0) errno = 0;
    // ftruncate does not move the file position; without the seek the next write could land beyond
    // the cut and leave a gap of zeros.
    fseeko(r->file, static_cast<off_t>(r->resume.kept), SEEK_SET);
}

bool ftp_request_commit_download(FtpRequest *r) {
    return ftp_restore_commit("ftp_request_commit_download", &r->restore, r->file, r->local_file);
}

void ftp_cmdrequest_free(FtpRequest *req) {
    if (req == nullptr) return;
    // Relies on the enum's order: RT_DOWNLOAD (0) and RT_UPLOAD (1) are the types that open a
    // local file. The restore state is released for every type, as it was initialised for every
    // type.
    if (req->req_type <= RT_UPLOAD && req->file != nullptr) std::fclose(req->file);
    ftp_restore_release(&req->restore);
    std::free(req);
}

FtpRequest *ftp_upload_request(const FTPInfo *ftp, const char *local_file, const char *remote_file) {
    return ftp_cmdrequest_init(ftp, RT_UPLOAD, local_file, remote_file);
}

FtpRequest *ftp_download_request(const FTPInfo *ftp, const char *local_file, const char *remote_file) {
    return ftp_cmdrequest_init(ftp, RT_DOWNLOAD, local_file, remote_file);
}

// The null local file skips the copy, which leaves local_file as the empty string from the zeroed
// record.
FtpRequest *ftp_delete_request(const FTPInfo *ftp, const char *remote_file) {
    return ftp_cmdrequest_init(ftp, RT_DELETE, nullptr, remote_file);
}

FtpRequest *ftp_list_request(const FTPInfo *ftp, const char *remote_file) {
    return ftp_cmdrequest_init(ftp, RT_LIST, nullptr, remote_file);
}

const char *ftp_request_label(const FtpRequest *req) { return ftp_req_type_str(req->req_type); }

const char *ftp_declared_request_label(const CmdRequest *req) { return ftp_req_type_str(req->req_type); }

// The final return catches values outside the enum, which a host's own record may carry: 7 gives
// "UNKNOWN".
const char *ftp_req_type_str(RequestType type) {
    switch (type) {
        case RT_DOWNLOAD: return "DOWNLOAD";
        case RT_UPLOAD: return "UPLOAD";
        case RT_DELETE: return "DELETE";
        case RT_LIST: return "LIST";
    }
    return "UNKNOWN";
}
