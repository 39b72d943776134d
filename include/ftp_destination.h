// SPDX-License-Identifier: Apache-2.0
/*
 * ftp_destination.h - the contract between a backup host and a destination
 * plug-in of interface version 2 (here: libftp_destination.so).
 *
 * Conventions:
 *  (1) Each operation (upload_v2, download_v2, delete_v2, list_v2) returns a
 *      malloc()ed CmdResponse, or NULL only when that block itself could not
 *      be allocated. The host free()s the block, and result_data when it is
 *      not NULL (only a successful listing sets it).
 *  (2) code is 0 on success; otherwise one of the RCode values below, a
 *      libcurl CURLcode (1..99) or a three-digit FTP reply code.
 *  (3) result_msg is always zero-terminated, at most 1023 characters.
 *  (4) The layout is fixed on x86-64: 1040 bytes, code at 0, result_msg at 4,
 *      result_data at 1032.
 *  (5) The settings handle returned by init_v2 and the sessions returned by
 *      session_init_v2 are opaque; pass them back unchanged. init_v2 and
 *      dtor_v2 must not overlap any other call. One session serves one
 *      operation at a time.
 */
#ifndef FTP_DESTINATION_H
#define FTP_DESTINATION_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(FTPD_BUILDING_LIBRARY)
#define CV_EXPORT __attribute__((visibility("default")))
#else
#define CV_EXPORT
#endif

typedef enum RCode {
    RC_OK = 0,                           /* success */
    RC_ERROR = 1000,                     /* internal failure, refused path, no session */
    RC_INVALID_PARAMS = 1001,            /* a null argument at an entry point */
    RT_INPUT_FILE_ERROR = 1002,          /* not produced by this plug-in (prefix as the host spells it) */
    RC_ETAG_EXTRACT_ERROR = 1003,        /* not produced by this plug-in */
    RC_MP_CREATE_UPLOADID_ERROR = 1004,  /* not produced by this plug-in */
    RC_MP_CREATE_NO_BODY = 1005          /* not produced by this plug-in */
} RCode;

typedef struct CmdResponse {
    RCode code;             /* 0, an RCode, a CURLcode or an FTP reply code */
    char result_msg[1024];  /* zero-terminated; zero bytes after the terminator */
    char *result_data;      /* listing text owned by the host, or NULL */
} CmdResponse;

#ifdef __cplusplus
static_assert(sizeof(RCode) == 4, "RCode is a 32-bit integer");
static_assert(sizeof(CmdResponse) == 1040, "CmdResponse is 1040 bytes");
static_assert(alignof(CmdResponse) == 8, "CmdResponse is 8-byte aligned");
static_assert(offsetof(CmdResponse, code) == 0, "code at 0");
static_assert(offsetof(CmdResponse, result_msg) == 4, "result_msg at 4");
static_assert(offsetof(CmdResponse, result_data) == 1032, "result_data at 1032");
#else
_Static_assert(sizeof(RCode) == 4, "RCode is a 32-bit integer");
_Static_assert(sizeof(CmdResponse) == 1040, "CmdResponse is 1040 bytes");
_Static_assert(_Alignof(CmdResponse) == 8, "CmdResponse is 8-byte aligned");
_Static_assert(offsetof(CmdResponse, code) == 0, "code at 0");
_Static_assert(offsetof(CmdResponse, result_msg) == 4, "result_msg at 4");
_Static_assert(offsetof(CmdResponse, result_data) == 1032, "result_data at 1032");
#endif

/* The session handle: one connection to the server (control and TLS session
 * cache) kept between the operations given it. Opaque to the host. */
typedef void FtpDestinationSession;

/* Returns 2. Touches no state, logs nothing. */
CV_EXPORT int get_interface_version(void);

/* Returns true when param is not NULL and holds printable ASCII characters
 * only. Logs an Error line naming why it returns false (once the log is
 * open). */
CV_EXPORT bool valid_init_param(const char *param);

/* Checks and stores the getAuth string, opens the log file and libcurl's
 * global state. Returns the settings handle, or NULL with nothing left open:
 * params invalid (valid_init_param), a setting missing or malformed (an
 * Error line names it), the log file not writable (said on stderr), or no
 * memory. */
CV_EXPORT void *init_v2(const char *params);

/* Returns a new session, or NULL without memory. Connects to nothing: the
 * first operation given it does. */
CV_EXPORT FtpDestinationSession *session_init_v2(void);
/* Closes the session's connection and frees it. NULL: no-op. */
CV_EXPORT void session_close_v2(FtpDestinationSession *session);

/* The operations below return a malloc()ed CmdResponse (convention 1).
 * Their codes: 0 when the operation is done (an upload: the server holds
 * the whole file under the name given, checked by its size or checksum;
 * a download: the local file is complete, synced and in place; a delete: the
 * server answered DELE below 400; a listing: the names are in result_data);
 * RC_INVALID_PARAMS for a NULL argument; RC_ERROR for a path refused before
 * connecting, a NULL or busy session, a setting the linked libcurl cannot
 * serve, a local file that cannot be read or stored; a CURLcode (1..99) or a
 * three-digit FTP reply code for the attempt that failed last. Each failed
 * attempt but the last is logged as a Notice "Try N / M KIND LOCAL REMOTE
 * CODE MESSAGE, delay: D" after one with the server's last reply, the last
 * one as an Error; a success logs nothing, or Notices of what it learnt (a retry
 * continuing at a byte, a server that does not answer SIZE). Each retries up
 * to the settings' count with random pauses. */

/* from: local file, to: remote path under the backup directory. The local
 * file must be a regular file. */
CV_EXPORT void *upload_v2(const char *from, const char *to, void *params, FtpDestinationSession *session);
/* from: remote path, to: local file; an existing local file is replaced only
 * when the download succeeds, keeping its owner, mode, links and attributes;
 * a device or FIFO is written directly. */
CV_EXPORT void *download_v2(const char *from, const char *to, void *params, FtpDestinationSession *session);
/* path: remote file under the backup directory. */
CV_EXPORT void *delete_v2(const char *path, void *params, FtpDestinationSession *session);
/* Names in a remote directory, one per line, in result_data (NULL on
 * failure). Opens and closes a session of its own. */
CV_EXPORT void *list_v2(const char *path, void *params);

/* Releases the settings handle, libcurl's global state and closes the log.
 * NULL: no-op. Logs nothing. */
CV_EXPORT void dtor_v2(void *params);

#ifdef __cplusplus
}
#endif

#endif /* FTP_DESTINATION_H */
