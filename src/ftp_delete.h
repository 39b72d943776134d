// SPDX-License-Identifier: Apache-2.0
// A delete: one DELE of the whole path after libcurl has made sure of the
// login directory, a refusal in a missing directory reported as that
// directory refused, and its verdict: done only on a completion reply, the
// final one after a preliminary reply.
#ifndef FTPD_FTP_DELETE_H
#define FTPD_FTP_DELETE_H

#include "ftp_attempt_state.h"

// The delete's steps of an attempt.
extern const Operation kDeleteOperation;

#endif
