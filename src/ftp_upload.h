// SPDX-License-Identifier: Apache-2.0
// An upload: what the server holds under the name before a retry (the
// stored-prefix probe and the read-back), its options and source, the
// performs (a new directory made first, the whole file after a refused APPE,
// the MKDs after a refusal a missing directory may explain), and its verdict:
// a success only when the name holds the bytes sent.
#ifndef FTPD_FTP_UPLOAD_H
#define FTPD_FTP_UPLOAD_H

#include "ftp_attempt_state.h"

// The upload's steps of an attempt.
extern const Operation kUploadOperation;

#endif
