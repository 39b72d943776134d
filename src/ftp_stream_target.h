// SPDX-License-Identifier: Apache-2.0
// A download's target that is a stream rather than a file: a FIFO, a
// character device or a Unix socket. Bytes written into one cannot be taken
// back or read again, so it is opened for writing only (a FIFO then waits for
// its reader, as a restore process that opens it later expects) and every
// byte goes into it once: what it already holds is counted, and its last
// bytes are kept in memory for a retry to compare the file's with.
#ifndef FTPD_FTP_STREAM_TARGET_H
#define FTPD_FTP_STREAM_TARGET_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>

// How many of the last bytes written into a stream are kept.
constexpr size_t kStreamTailSize = 4096;

// What a stream holds of the file, across the attempts of one download.
struct StreamProgress {
    long long delivered;                   // bytes handed to the stream
    unsigned char tail[kStreamTailSize];   // the last of them, the latest at the end
    bool spoiled;                          // a retry could not continue at delivered: no byte goes in again
};

// A stream that writes into the FIFO fd (a download's target) as a stalled
// transfer is bounded: it waits for the reader while at least one byte a
// second goes in over *stall_seconds, and fails the write after logging why
// (fn and path name it) when less does, so that a FIFO nobody reads cannot
// hold the call for ever; after that every write that would wait fails. The values behind the pointers outlive the stream;
// the stream closes fd. Null with errno set (fd closed).
FILE *ftp_open_pipe_stream(int fd, const long *stall_seconds, const char *fn, const char *path);

// Whether st is a stream target.
bool ftp_is_stream_target(const struct stat &st);

// Opens the stream target path (st: what it was when looked at) for writing
// only: a FIFO waits for a reader for wait_seconds at most, and fails with
// ENXIO when nobody opened it by then; a Unix socket is connected to. The
// stream a FIFO or socket becomes is bounded as a stalled transfer is
// (ftp_open_pipe_stream, fn and path naming it in the log). Null with errno
// set; EAGAIN when the path no longer names what was looked at.
FILE *ftp_open_stream_target(const char *path, const struct stat &st, long wait_seconds, const long *stall_seconds,
                             const char *fn);

// Counts n more bytes handed to the stream and keeps the last of them.
void ftp_stream_delivered(StreamProgress *p, const char *data, size_t n);

// The last n (at most kStreamTailSize, at most delivered) bytes handed to the stream.
const unsigned char *ftp_stream_tail(const StreamProgress *p, size_t n);

#endif
