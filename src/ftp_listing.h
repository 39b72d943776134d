// SPDX-License-Identifier: Apache-2.0
// What a listing's reply and text mean: a refusal that says the directory
// holds no files is an empty listing, and the names reach the host bare,
// also from a server that lists only with MLSD.
#ifndef FTPD_FTP_LISTING_H
#define FTPD_FTP_LISTING_H

#include "ftp_replies.h"
#include "string_utils.h"

// A listing refused with 450 or 550 whose text says there are no files (a
// phrase such as "No files found"): an empty directory. Any other wording (a
// busy or locked server, a missing directory) is a failure.
bool ftp_listing_reply_says_empty(const FtpReplies *replies);

// Rewrites a listing in place to the names alone: a line that the server
// prefixed with the directory keeps what follows its last slash, and the
// entries "." and ".." go, and so does a line that is the directory listed
// (listed, the NLST argument; may be empty) as itself.
void ftp_bare_names(LenString *body, const char *listed);

// A listing reaches the host as a zero-terminated text: one that holds a
// zero byte ends at the start of that byte's line. Returns the names kept
// before it, or -1 when there was none.
long ftp_listing_cut_at_nul(LenString *body);

// Whether the listing's NLST was refused as a command the server does not
// have (500, 502): MLSD may list instead.
bool ftp_listing_nlst_missing(const FtpReplies *replies);

// Rewrites an MLSD listing in place to the names of its entries, each on a
// line of its own: "type=file;size=4; a b" gives "a b". The directory
// itself and its parent (type cdir, pdir) go.
void ftp_mlsd_names(LenString *body);

#endif
