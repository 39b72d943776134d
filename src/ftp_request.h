// SPDX-License-Identifier: Apache-2.0
// Command requests: everything one operation needs to run against the server,
// prepared once before the retry loop and released after it: the paths, the
// request type, the URL handed to libcurl and the local file already open.
//
// URLs are "ftp://HOST:PORT/" followed by the backup directory and a slash
// (left out when the backup directory is "/") and the remote path, each path
// segment percent-encoded so that names reach the server byte for byte. A
// delete names the file's directory, a listing always ends with a slash.
// Commands name the same path without the percent-encoding (ftp_command_path).
//
// A download is written to a temporary file (or a device or FIFO directly)
// and reaches the target only once it is complete and synced
// (ftp_request_commit_download; how: ftp_restore.h).
//
// An upload reads only a regular file (after following links): the size of
// a pipe or a device cannot be announced, and a retry could not re-read it.
#ifndef FTPD_FTP_REQUEST_H
#define FTPD_FTP_REQUEST_H

#include <sys/types.h>

#include <cstdio>
#include <memory>

#include "export.h"
#include "ftp_paths.h"
#include "ftp_restore.h"
#include "ftp_settings.h"

// The kind of a request. Only its maker (here), the attempt that chooses the
// operation's steps (ftp_attempt) and the names the log gives it know the
// values, which are printed in log lines and must stay as they are.
enum RequestType { RT_DOWNLOAD = 0, RT_UPLOAD = 1, RT_DELETE = 2, RT_LIST = 3 };

// The longest URL: scheme, bracketed host and port, then the backup directory
// and a path of the longest allowed lengths with every byte percent-encoded.
constexpr size_t kUrlFieldSize =
    sizeof "ftp://[]:65535//" + sizeof(FTPInfo::host) + 3 * (sizeof(FTPInfo::backup_directory) + kPathFieldSize);

// What the attempts of one transfer have left for the next one to continue
// from (ftp_resume.h). Zero: start from byte 0.
struct ResumeState {
    long long kept;        // bytes at the start of the file known to be whole: in a
                           // download's file, or on the server for an upload
    long long size;        // a download: the remote size those bytes belong to
    long long sent_end;    // an upload: the furthest byte read for sending since the
                           // last transfer from byte 0
    bool stored;           // an upload: the server accepted a STOR or APPE of ours
    bool append_refused;   // an upload: the server refused APPE, or an APPE it took left
                           // the wrong file: the whole file from now on
    long long rest_at;     // a download: where its REST asks to continue (kept less the
                           // overlap compared with the kept bytes)
    // A download: the file's MDTM when the attempt that kept the bytes failed;
    // an upload: the name's MDTM right before its STOR from byte 0 ("" with
    // mtime_known: no file was there).
    char mtime[24];
    bool mtime_known;
    // An upload: the digest of the whole source as the last attempt read it
    // for sending ("": not all of it was read, or no digest was kept).
    char source_digest[130];
    bool proven_whole;     // an upload: the server holds the whole file, proven: nothing to send
};

// The request record as hosts declare it, the one ftp_log_attempt reads: its
// layout is part of the exported interface. The plug-in itself runs on an
// FtpRequest, whose fields are long enough for every path it accepts.
constexpr size_t kDeclaredFieldSize = 4096;
struct CmdRequest {
    char local_file[kDeclaredFieldSize];
    char remote_file[kDeclaredFieldSize];
    RequestType req_type;
    char url[kDeclaredFieldSize];
    FILE *file;
};

struct FtpRequest {
    char local_file[kPathFieldSize];   // empty for delete and list
    char remote_file[kPathFieldSize];  // relative to the backup directory, as the host gave it
    RequestType req_type;
    char url[kUrlFieldSize];
    FILE *file;                        // read by an upload, written by a download; owned here
    Restore restore;                      // a download: how its file takes the target's place
    ResumeState resume;                   // where the next attempt continues
    long pipe_stall_seconds;              // a download into a FIFO: its stall limit, set by each attempt
    long stream_wait_seconds;             // a download into a FIFO: how long it waits for its reader
};

// The path of remote_file as commands name it: below the backup directory,
// relative to the login directory unless the backup directory is absolute.
// False when it does not fit into size bytes.
bool ftp_command_path(const FTPInfo *ftp, const char *remote_file, char *out, size_t size);

// The request with its local file open and its URL built, or null after
// logging why.
FtpRequest *ftp_cmdrequest_init(const FTPInfo *ftp, RequestType req_type, const char *local_file,
                                const char *remote_file);
bool ftp_request_init_download(FtpRequest *r, const char *f);
bool ftp_request_init_upload(FtpRequest *r, const char *f);
bool ftp_request_init_delete(FtpRequest *r);
bool ftp_request_init_list(FtpRequest *r);

// Prepares a download's file for an attempt: cut back to the bytes that the
// attempt continues after (r->resume.kept, lowered to what the file really
// holds; zero when nothing is kept) and positioned at its end, so that it
// ends up holding only those bytes and what the attempt receives.
void ftp_request_reset_download(FtpRequest *r);

// Makes a completed download durable and puts it in the target's place,
// keeping what the file it replaces carried. False after logging why; the
// target is then as it was and the temporary file goes on release, except
// where a copy in place failed part-way: its complete new content then stays
// under the name the log gives.
bool ftp_request_commit_download(FtpRequest *r);

// The requests of the four operations, as ftp_cmdrequest_init.
FtpRequest *ftp_upload_request(const FTPInfo *ftp, const char *local_file, const char *remote_file);
FtpRequest *ftp_download_request(const FTPInfo *ftp, const char *local_file, const char *remote_file);
FtpRequest *ftp_delete_request(const FTPInfo *ftp, const char *remote_file);
FtpRequest *ftp_list_request(const FTPInfo *ftp, const char *remote_file);

// What the log calls the request's operation ("UPLOAD", ...); static text.
const char *ftp_request_label(const FtpRequest *req);
// The same for a request record as hosts declare it.
const char *ftp_declared_request_label(const CmdRequest *req);

// Closes the local file, removes an uncommitted download and frees req.
void ftp_cmdrequest_free(FtpRequest *req);

struct FtpRequestDeleter {
    void operator()(FtpRequest *req) const { ftp_cmdrequest_free(req); }
};
using FtpRequestPtr = std::unique_ptr<FtpRequest, FtpRequestDeleter>;

extern "C" {

// "DOWNLOAD", "UPLOAD", "DELETE", "LIST", or "UNKNOWN"; static text.
FTPD_EXPORT const char *ftp_req_type_str(RequestType type);

}  // extern "C"

#endif
