// SPDX-License-Identifier: Apache-2.0
// A listing: NLST of the directory (MLSD where the server has no NLST), a
// listing that brought no name checked for a missing directory, and its
// verdict: whole only where its end is sure (TLS's close_notify on an
// encrypted connection), handed to the host as bare names (ftp_listing.h).
#ifndef FTPD_FTP_LIST_H
#define FTPD_FTP_LIST_H

#include "ftp_attempt_state.h"

// A listing holds at most this many bytes: some 3 million names of 40
// characters, and far below what would hurt a host that holds it twice
// (what arrives, then the names handed over).
constexpr size_t kListingBound = 128UL << 20;

// The listing's steps of an attempt.
extern const Operation kListOperation;

// Judges the reply code of a listing libcurl completed: the names change
// hands into the result, bare.
CmdResponse ftp_list_judge_reply(FTP_ResponseHandler *attempt);

#endif
