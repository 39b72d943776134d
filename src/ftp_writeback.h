// SPDX-License-Identifier: Apache-2.0
// Write-back of a download while it arrives. The restored file is synced
// before it replaces the old one; starting the write-back of each few MiB as
// soon as they are written leaves that final sync little to do, so a restore
// is durable at the speed of the network. Waiting for the window before the
// last one keeps the dirty data of a download bounded.
#ifndef FTPD_FTP_WRITEBACK_H
#define FTPD_FTP_WRITEBACK_H

#include <cstddef>
#include <cstdio>

// One attempt's progress; zero-initialised at the start of the attempt, whose
// file starts empty.
struct WriteBack {
    unsigned long long written;   // bytes handed to the file
    unsigned long long started;   // bytes whose write-back has been started
    unsigned long long previous;  // where the window started before the last one
};

// Counts n more bytes written to f and, once a window has filled, flushes f's
// buffer and starts that window's write-back. False when the flush fails (a
// full disk), which must end the transfer. A file that cannot be written back
// (a pipe, a device) is only flushed.
bool ftp_writeback_advance(WriteBack *wb, FILE *f, size_t n);

#endif
