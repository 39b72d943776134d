#include "ftp_request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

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

// The directory part of a remote path, without allocating.
size_t directory_length(const char *remote_file) {
    const char *slash = std::strrchr(remote_file, '/');
    return slash == nullptr ? 0 : static_cast<size_t>(slash - remote_file) + 1;
}

bool build_url(const FTPInfo *ftp, const CmdRequest *r, char *out, size_t size) {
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
        // The DELE itself runs after libcurl has changed into this directory.
        char directory[kPathFieldSize];
        size_t n = directory_length(r->remote_file);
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

// A name unlikely to be taken; O_EXCL settles the rest.
void make_temp_name(char *out, size_t size, const char *target) {
    static std::atomic<unsigned> counter {0};
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned salt = static_cast<unsigned>(now.tv_nsec) ^ (static_cast<unsigned>(getpid()) << 16) ^
                    (counter.fetch_add(1) * 2654435761u);
    size_t dir = directory_length(target);
    std::snprintf(out, size, "%.*s.ftp-download-%08x.part", static_cast<int>(dir), target, salt);
}

// Creates the file a download goes to until it completes, beside target,
// with the permissions a rewrite would leave: those of the file it replaces,
// or fopen's for a new one. Null (errno set) when it cannot be had; temp is
// then empty.
FILE *create_temp_beside(const char *target, const struct stat *replaced, char *temp, size_t size) {
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
        make_temp_name(temp, size, target);
        fd = open(temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    FILE *file = nullptr;
    if (fd >= 0) {
        if (replaced != nullptr) fchmod(fd, replaced->st_mode & 07777);
        file = fdopen(fd, "w+");
        if (file == nullptr) {
            int saved = errno;
            close(fd);
            unlink(temp);
            errno = saved;
        }
    }
    if (file == nullptr) temp[0] = '\0';
    return file;
}

}  // namespace

const char *ftp_remote_file_name(const char *remote_file) { return remote_file + directory_length(remote_file); }

bool ftp_request_init_download(CmdRequest *r, const char *f) {
    if (r == nullptr || f == nullptr) {
        ks_logger_error("%s - Invalid arguments: r: %p, f: %p", __func__, static_cast<void *>(r),
                        static_cast<const void *>(f));
        return false;
    }
    // A link to a regular file is followed: that file is replaced and the
    // link stays. Devices, FIFOs and dangling links are written in place.
    struct stat st {};
    bool exists = stat(f, &st) == 0;
    bool in_place = exists ? !S_ISREG(st.st_mode) : lstat(f, &st) == 0;
    const char *target = f;
    struct stat link {};
    if (exists && !in_place && lstat(f, &link) == 0 && S_ISLNK(link.st_mode)) {
        if (realpath(f, r->commit_file) == nullptr) {
            ks_logger_error("%s - cannot open the output file for writing (%s): %s", __func__, f, std::strerror(errno));
            return false;
        }
        target = r->commit_file;
    } else {
        std::snprintf(r->commit_file, sizeof r->commit_file, "%s", f);
    }
    r->file = in_place ? std::fopen(f, "w+")
                       : create_temp_beside(target, exists ? &st : nullptr, r->temp_file, sizeof r->temp_file);
    if (r->file == nullptr) {
        ks_logger_error("%s - cannot open the output file for writing (%s): %s", __func__, f, std::strerror(errno));
        return false;
    }
    // libcurl delivers 16 KiB at a time; with the default buffer (st_blksize,
    // 4 KiB on tmpfs) every piece took two write() calls.
    r->file_buffer = static_cast<char *>(std::malloc(kDownloadBufferSize));
    if (r->file_buffer != nullptr) std::setvbuf(r->file, r->file_buffer, _IOFBF, kDownloadBufferSize);
    return true;
}

bool ftp_request_init_upload(CmdRequest *r, const char *f) {
    if (r == nullptr || f == nullptr) {
        ks_logger_error("%s - Invalid arguments: r: %p, f: %p", __func__, static_cast<void *>(r),
                        static_cast<const void *>(f));
        return false;
    }
    r->file = std::fopen(f, "r");
    if (r->file == nullptr) return false;
    // A directory opens for reading but yields no data: it would upload as
    // an empty file and report success.
    struct stat st {};
    if (fstat(fileno(r->file), &st) != 0 || S_ISDIR(st.st_mode)) {
        std::fclose(r->file);
        r->file = nullptr;
        return false;
    }
    return true;
}

bool ftp_request_init_delete(CmdRequest *) { return true; }

bool ftp_request_init_list(CmdRequest *) { return true; }

CmdRequest *ftp_cmdrequest_init(const FTPInfo *ftp, RequestType req_type, const char *local_file,
                                const char *remote_file) {
    const char *fn = "ftp_cmdrequest_init";
    auto *raw = static_cast<CmdRequest *>(std::malloc(sizeof(CmdRequest)));
    if (raw == nullptr) {
        ks_logger_error("%s - cannot allocate memory", fn);
        return nullptr;
    }
    std::memset(raw, 0, sizeof *raw);
    CmdRequestPtr r(raw);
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

void ftp_request_reset_download(CmdRequest *r) {
    if (r->file == nullptr) return;
    std::fflush(r->file);
    std::rewind(r->file);
    // Fails harmlessly on FIFOs and devices, which hold nothing to cut.
    if (ftruncate(fileno(r->file), 0) != 0) errno = 0;
}

bool ftp_request_commit_download(CmdRequest *r) {
    if (std::fflush(r->file) != 0 || std::ferror(r->file) != 0) {
        ks_logger_error("%s - cannot write the downloaded file (%s): %s", __func__, r->local_file, std::strerror(errno));
        return false;
    }
    if (r->temp_file[0] == '\0') return true;
    if (fsync(fileno(r->file)) != 0 || std::rename(r->temp_file, r->commit_file) != 0) {
        ks_logger_error("%s - cannot store the downloaded file (%s): %s", __func__, r->local_file, std::strerror(errno));
        return false;
    }
    r->temp_file[0] = '\0';
    // The rename itself survives a crash only once the directory is synced.
    size_t dir = directory_length(r->commit_file);
    char directory[kPathFieldSize];
    std::snprintf(directory, sizeof directory, "%.*s", static_cast<int>(dir), r->commit_file);
    int dfd = open(dir == 0 ? "." : directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

void ftp_cmdrequest_free(CmdRequest *req) {
    if (req == nullptr) return;
    if (req->req_type <= RT_UPLOAD && req->file != nullptr) std::fclose(req->file);
    std::free(req->file_buffer);
    if (req->temp_file[0] != '\0') unlink(req->temp_file);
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

char *get_path(const char *remote_file) {
    if (remote_file == nullptr) return nullptr;
    size_t n = std::strlen(remote_file);
    auto *path = static_cast<char *>(std::calloc(n + 1, 1));
    if (path == nullptr) return nullptr;
    std::memcpy(path, remote_file, directory_length(remote_file));
    return path;
}
