// SPDX-License-Identifier: Apache-2.0
// The plug-in's log: one append-only stream shared by the whole library, one
// timestamped, levelled line per call ("YYYY/MM/DD HH:MM:SS - Level: text").
// Lines are written whole under the stream's lock and flushed at once; while
// no stream is open every call is a no-op. Opening and closing must not race
// with logging (the entry points guarantee that).
#ifndef FTPD_FTP_LOGGER_H
#define FTPD_FTP_LOGGER_H

#include <cstdarg>

#include "export.h"

enum LogLevel { LL_DEBUG = 0, LL_NOTICE = 1, LL_ERROR = 2 };

extern "C" {

// Opens log_file_path for appending and makes it the current stream, closing
// the previous one. On failure prints one line to standard error, leaves no
// stream open and returns false.
FTPD_EXPORT bool ks_logger_init(const char *log_file_path);

// Closes the current stream, if any.
FTPD_EXPORT void ks_logger_close(void);

// type 1: Notice, 4: Debug, anything else: Error. Control characters of the
// message (below 0x20, and 0x7f) are written as \xHH, so that every line
// break in the file ends a line of its own; so are, byte by byte, C1 controls
// (a raw byte 0x80-0x9f outside UTF-8, U+0080-U+009F) and the bidirectional
// controls U+202A-U+202E, U+2066-U+2069, which would drive a terminal. The
// password of the operation under way is masked first (ftp_mask.h). The
// message is cut at 483 bytes and the line at 511; a cut line still ends with
// a line end.
FTPD_EXPORT void ks_log(const char *msg, int type, va_list l) __attribute__((format(printf, 1, 0)));

FTPD_EXPORT void ks_logger_error(const char *msg, ...) __attribute__((format(printf, 1, 2)));
FTPD_EXPORT void ks_logger_debug(const char *msg, ...) __attribute__((format(printf, 1, 2)));
FTPD_EXPORT void ks_logger_notice(const char *msg, ...) __attribute__((format(printf, 1, 2)));

}  // extern "C"

// The stream as the settings handles share it: each handle opens the file
// anew and holds the stream; it closes when the last holder releases it. A
// failed open leaves the stream of the handles that hold it as it was.
bool ftp_logger_hold(const char *log_file_path);
void ftp_logger_release(void);

// A process that sets FTPD_LOG_FD to a descriptor of a regular file it has
// open for writing gets there a copy of each line this process logs, as the
// log has it, while the stream is open; the log file is the same either way.
// Its first line says the copy is on ("Channel: ..."). The channel's own
// lines go there and nowhere else: "Proof: TYPE LOCAL REMOTE: KIND", how a
// transfer that succeeded was proven (sha256, sha512, sha1, md5, crc32, size
// or none).
void ftp_logger_channel_line(const char *msg, ...) __attribute__((format(printf, 1, 2)));

#endif
