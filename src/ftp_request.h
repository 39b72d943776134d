// Command requests: everything one operation needs to run against the server,
// prepared once before the retry loop and released after it: the paths, the
// request type, the URL handed to libcurl and the local file already open.
//
// URLs are "ftp://HOST:PORT/" followed by the backup directory and a slash
// (left out when the backup directory is "/") and the remote path, each path
// segment percent-encoded so that names reach the server byte for byte. A
// delete names the file's directory, a listing always ends with a slash.
//
// A download is written to a new temporary file beside the target and only
// replaces the target once it has completed (ftp_request_commit_download); a
// link to a regular file has that file replaced, and a device, a FIFO or a
// dangling link is written in place.
#ifndef FTPD_FTP_REQUEST_H
#define FTPD_FTP_REQUEST_H

#include <cstdio>
#include <memory>

#include "export.h"
#include "ftp_settings.h"

// The values are printed in log lines and must stay as they are.
enum RequestType { RT_DOWNLOAD = 0, RT_UPLOAD = 1, RT_DELETE = 2, RT_LIST = 3 };

constexpr size_t kPathFieldSize = 4096;

struct CmdRequest {
    char local_file[kPathFieldSize];   // empty for delete and list
    char remote_file[kPathFieldSize];  // relative to the backup directory, as the host gave it
    RequestType req_type;
    char url[kPathFieldSize];
    FILE *file;                        // read by an upload, written by a download; owned here
    char temp_file[kPathFieldSize + 64];  // a download's file until it is committed; empty otherwise
    char commit_file[kPathFieldSize];     // what the temporary file replaces: local_file, or where its link points
    char *file_buffer;                    // a download's stdio buffer, freed after the file is closed
};

// The request with its local file open and its URL built, or null after
// logging why (an upload source that cannot be opened is not logged).
CmdRequest *ftp_cmdrequest_init(const FTPInfo *ftp, RequestType req_type, const char *local_file,
                                const char *remote_file);
bool ftp_request_init_download(CmdRequest *r, const char *f);
bool ftp_request_init_upload(CmdRequest *r, const char *f);
bool ftp_request_init_delete(CmdRequest *r);
bool ftp_request_init_list(CmdRequest *r);

// Empties a download's file before an attempt, so that it ends up holding only
// what that attempt received.
void ftp_request_reset_download(CmdRequest *r);

// Makes a completed download durable and puts it in the target's place.
// False after logging why; the temporary file is then removed on release.
bool ftp_request_commit_download(CmdRequest *r);

// Closes the local file, removes an uncommitted download and frees req.
void ftp_cmdrequest_free(CmdRequest *req);

struct CmdRequestDeleter {
    void operator()(CmdRequest *req) const { ftp_cmdrequest_free(req); }
};
using CmdRequestPtr = std::unique_ptr<CmdRequest, CmdRequestDeleter>;

// The file name part of a remote path (after its last slash); empty when the
// path ends with a slash.
const char *ftp_remote_file_name(const char *remote_file);

extern "C" {

// "DOWNLOAD", "UPLOAD", "DELETE", "LIST", or "UNKNOWN"; static text.
FTPD_EXPORT const char *ftp_req_type_str(RequestType type);

// The directory part of a path, up to and with its last slash ("" when there
// is none), in a new block the caller free()s; null for a null path or when
// no memory is left.
FTPD_EXPORT char *get_path(const char *remote_file);

}  // extern "C"

#endif
