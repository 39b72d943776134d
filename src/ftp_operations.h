// SPDX-License-Identifier: Apache-2.0
// The four operations behind the entry points: check the paths, prepare the
// request, run it through the retry loop, release it, and return the record.
// A bad path is logged as a Notice and answered with RC_ERROR.
#ifndef FTPD_FTP_OPERATIONS_H
#define FTPD_FTP_OPERATIONS_H

#include <curl/curl.h>

#include "ftp_destination.h"
#include "ftp_session.h"
#include "ftp_settings.h"

// 1..4096 characters.
bool ftp_valid_path(const char *p);
// A remote path also holds no control character (below 0x20): a line break
// would end an FTP command, and libcurl refuses the others in a URL. Nor a
// ".." segment, between slashes or backslashes: it would name something
// outside the backup directory.
bool ftp_valid_remote_path(const char *p);
// A remote path that names a file: its part after the last slash is neither
// empty (a directory would be listed, or its listing stored) nor "." or ".."
// (a server that normalises paths would take the directory's own name).
bool ftp_valid_remote_file(const char *p);

bool ftp_valid_upload_params(const char *from, const char *to);    // local, remote file
bool ftp_valid_download_params(const char *from, const char *to);  // remote file, local
bool ftp_valid_delete_param(const char *path);                     // remote file
bool ftp_valid_list_params(const char *path);

CmdResponse ftp_upload_file(const FTPInfo *ftp, const char *from, const char *to, FtpSession *session);
CmdResponse ftp_download_file(const FTPInfo *ftp, const char *local_file, const char *remote_file, FtpSession *session);
CmdResponse ftp_delete_file(const FTPInfo *ftp, const char *remote_file, FtpSession *session);
CmdResponse ftp_list_dir(const FTPInfo *ftp, const char *remote_file, FtpSession *session);

#endif
