// Retries that continue where the last attempt stopped. A failed download
// keeps what it received in its temporary file; the next attempt asks for
// the rest (REST) when the server announces the same size as before, and
// starts over when it refuses REST or the size changed. A failed upload's
// next attempt asks the server how much it holds under the name (SIZE) and
// appends the rest (APPE) when that prefix can only be what this request
// sent; otherwise it sends the whole file again. Either way the end is
// judged as any transfer's. FTPD_RESUME=0 in the environment turns it off
// (benchmarks compare with a full restart).
#ifndef FTPD_FTP_RESUME_H
#define FTPD_FTP_RESUME_H

#include <curl/curl.h>

#include "ftp_replies.h"
#include "ftp_request.h"

bool ftp_resume_enabled();

// Records what a download attempt left: total is the bytes its file holds.
void ftp_resume_note_download(FtpRequest *req, const FtpReplies *r, unsigned long long total, bool succeeded);

// How the data of a continuing download fits the kept bytes, decided when
// its first bytes arrive (the replies to SIZE and REST are in by then).
enum class ResumeFit {
    Continues,  // the rest of the same file
    FromZero,   // REST refused: the whole file is coming, the kept bytes go
    Changed,    // another size: the offset is of another file, ask again from 0
};
ResumeFit ftp_resume_fit(const FtpRequest *req, const FtpReplies *r);

// Records what an upload attempt left: read_end is how far the source was
// read for sending.
void ftp_resume_note_upload(FtpRequest *req, const FtpReplies *r, long long read_end, bool succeeded);

// Whether the next upload attempt should first ask what the server holds.
bool ftp_resume_upload_wanted(const FtpRequest *req);

// Sets req->resume.kept from the server's SIZE of the name (probe): the
// prefix is continued only when it is shorter than the source and no longer
// than what was sent since the last transfer from byte 0.
void ftp_resume_upload_from(FtpRequest *req, const FtpReplies *probe, long long source_size);

// The Notice "... continuing at byte N of M".
void ftp_resume_log(const FtpRequest *req, long long of);

#endif
