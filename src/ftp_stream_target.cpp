// SPDX-License-Identifier: Apache-2.0
#include "ftp_stream_target.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ftp_local_files.h"
#include "ftp_logger.h"

namespace {

// The state behind the FILE: allocated by ftp_open_pipe_stream and freed by pipe_close. It owns fd
// but only borrows the three pointers; the limit is read through its pointer at each wait, so a
// change takes effect during a write.
struct PipeSink {
    int fd;
    const long *stall_seconds;
    const char *fn;
    const char *path;
    bool stalled;  // once the reader stalled, the retries, the flush at the end fail at once
};

double seconds_now() {
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A reader that went away fails the write (EPIPE) instead of ending the
// host by SIGPIPE: the signal is held back while writing and taken if it came.
ssize_t write_without_sigpipe(int fd, const char *data, size_t size) {
    sigset_t pipe_signal, old, pending;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // A SIGPIPE that was pending before the write is not this write's own, so it is left for
    // whoever it was meant for.
    sigpending(&pending);
    bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    ssize_t n = write(fd, data, size);
    // The calls below may change errno, and pipe_write decides by it whether to retry, wait or
    // fail.
    int saved = errno;
    if (n < 0 && errno == EPIPE && !already_pending) {
        // The zero timeout takes the signal without waiting for one. This has to happen before the
        // old mask returns, or the pending SIGPIPE would be delivered then.
        timespec zero {0, 0};
        sigtimedwait(&pipe_signal, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return n;
}

// The stall rule of the transfers, applied to the reader of the pipe: over
// each stretch of stall_seconds, at least one byte a second.
ssize_t pipe_write(void *cookie, const char *data, size_t size) {
    auto *sink = static_cast<PipeSink *>(cookie);
    size_t done = 0;
    // The window starts anew with each call, so time the download spends between writes does not
    // count against the reader.
    double window_start = seconds_now();
    size_t window_bytes = 0;
    while (done < size) {
        ssize_t n = write_without_sigpipe(sink->fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            window_bytes += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A count below size is how a fopencookie writer reports failure; errno still holds the
        // cause from write.
        if (n < 0 && errno != EAGAIN) return static_cast<ssize_t>(done);
        if (sink->stalled) {
            errno = ETIMEDOUT;
            return static_cast<ssize_t>(done);
        }
        // A setting of zero or less counts as one second.
        double limit = static_cast<double>(std::max(1L, *sink->stall_seconds));
        double elapsed = seconds_now() - window_start;
        if (elapsed >= limit) {
            // The bytes are measured against the time really elapsed: after 30 s, 29 bytes fail
            // and 30 open a new window.
            if (static_cast<double>(window_bytes) < elapsed) {
                ks_logger_error("%s - the output FIFO took in less than 1 byte/s for %ld s (%s): nobody reads it",
                                sink->fn, static_cast<long>(limit), sink->path);
                sink->stalled = true;
                errno = ETIMEDOUT;
                return static_cast<ssize_t>(done);
            }
            window_start += elapsed;
            window_bytes = 0;
            elapsed = 0;
        }
        pollfd p {sink->fd, POLLOUT, 0};
        // The extra millisecond makes up for the rounding down, so poll does not return just short
        // of the window's end and spin. Its result is not needed, since the next write shows
        // whether there is room.
        poll(&p, 1, static_cast<int>((limit - elapsed) * 1000) + 1);
    }
    return static_cast<ssize_t>(done);
}

int pipe_close(void *cookie) {
    auto *sink = static_cast<PipeSink *>(cookie);
    int rc = close(sink->fd);
    std::free(sink);
    return rc;
}

}  // namespace

FILE *ftp_open_pipe_stream(int fd, const long *stall_seconds, const char *fn, const char *path) {
    auto *sink = static_cast<PipeSink *>(std::malloc(sizeof(PipeSink)));
    int flags = fcntl(fd, F_GETFL);
    // Without O_NONBLOCK a full pipe would block inside write, and pipe_write could never measure
    // the stall.
    if (sink == nullptr || flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        int saved = sink == nullptr ? ENOMEM : errno;
        std::free(sink);
        close(fd);
        errno = saved;
        return nullptr;
    }
    *sink = PipeSink {fd, stall_seconds, fn, path, false};
    cookie_io_functions_t io {};
    io.write = pipe_write;
    io.close = pipe_close;
    FILE *file = fopencookie(sink, "w", io);
    if (file == nullptr) {
        int saved = errno;
        // A failed fopencookie does not call the close callback, so the sink and fd are released
        // here.
        pipe_close(sink);
        errno = saved;
    }
    return file;
}

namespace {

// How often a FIFO without a reader is tried again.
constexpr long kReaderPollMs = 20;

// A FIFO opened for writing without blocking fails (ENXIO) while nobody has
// it open for reading; it is tried again until the wait is over.
int open_fifo(const char *path, long wait_seconds) {
    double deadline = seconds_now() + static_cast<double>(wait_seconds);
    for (;;) {
        int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0 || errno != ENXIO) return fd;
        // Checked after the open, so that even a wait of 0 seconds gets one try.
        if (seconds_now() >= deadline) {
            errno = ENXIO;
            return -1;
        }
        timespec pause {0, kReaderPollMs * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

int connect_socket(const char *path) {
    sockaddr_un to {};
    to.sun_family = AF_UNIX;
    // A length equal to the array's size is refused as well, since the terminator has to fit.
    if (std::strlen(path) >= sizeof to.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(to.sun_path, path, std::strlen(path) + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    shutdown(fd, SHUT_RD);  // written only
    return fd;
}

}  // namespace

bool ftp_is_stream_target(const struct stat &st) {
    return S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode);
}

FILE *ftp_open_stream_target(const char *path, const struct stat &st, long wait_seconds, const long *stall_seconds,
                             const char *fn) {
    int fd = -1;
    if (S_ISFIFO(st.st_mode)) {
        fd = open_fifo(path, wait_seconds);
    } else if (S_ISSOCK(st.st_mode)) {
        fd = connect_socket(path);
    } else {
        // O_NOCTTY keeps a terminal opened as the target from becoming the process's controlling
        // terminal.
        fd = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    }
    if (fd < 0) return nullptr;
    // What opens must be what was looked at, not a file put there since.
    struct stat opened {};
    // For a connected socket fstat describes the socket itself and not the path's inode, so there
    // is nothing to compare.
    bool same = S_ISSOCK(st.st_mode) ||
                (fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino);
    if (!same) {
        close(fd);
        errno = EAGAIN;
        return nullptr;
    }
    // A character device does not go through pipe_write, so the stall rule there does not bound
    // it.
    if (S_ISCHR(st.st_mode)) return ftp_open_stream(fd, "w");
    return ftp_open_pipe_stream(fd, stall_seconds, fn, path);
}

void ftp_stream_delivered(StreamProgress *p, const char *data, size_t n) {
    p->delivered += static_cast<long long>(n);
    // A block of at least 4096 bytes replaces the whole tail; returning here also keeps the
    // subtraction below from wrapping.
    if (n >= kStreamTailSize) {
        std::memcpy(p->tail, data + n - kStreamTailSize, kStreamTailSize);
        return;
    }
    // The older bytes move to the front to make room at the end: for n = 100, 3996 bytes shift
    // down and the new 100 go in at offset 3996. The ranges overlap, hence memmove.
    std::memmove(p->tail, p->tail + n, kStreamTailSize - n);
    std::memcpy(p->tail + kStreamTailSize - n, data, n);
}

// The tail is aligned to its end, so n = 10 points at offset 4086. Before 4096 bytes were
// delivered, the front holds nothing of the file, which is why n may not exceed delivered.
const unsigned char *ftp_stream_tail(const StreamProgress *p, size_t n) { return p->tail + kStreamTailSize - n; }
