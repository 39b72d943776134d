// SPDX-License-Identifier: Apache-2.0
// A large download over several data connections at once. One connection
// carries only as much as the server's send buffer lets into flight, which
// across a long fat path is a fraction of the link; several fill it. The
// file is split into ranges, each asked with REST on a connection of its own
// (all logged in in parallel) and ended once whole; the bytes go at their
// offsets into the download's temporary file. Every range proves itself the
// file's: its connection's SIZE and MDTM equal those taken before the first
// byte, a cut range continues on its own after the overlap a retry compares,
// and the whole is checked by the server's checksum of each range (asked on
// one more connection while the data flows) or by the sum of the ranges. A
// server that grants fewer connections gets fewer streams, and the host's
// other sessions come first.
#ifndef FTPD_FTP_DOWNLOAD_STREAMS_H
#define FTPD_FTP_DOWNLOAD_STREAMS_H

#include <curl/curl.h>

#include "ftp_download_ranges.h"
#include "ftp_replies.h"
#include "ftp_request.h"
#include "ftp_session.h"
#include "ftp_settings.h"
#include "ftp_stream_room.h"

// Files from this size on are downloaded over several streams. Tests lower it.
extern long long g_ftp_streams_min_size;
// How long the download's own stream runs before it is weighed, in ms, and
// the rate in bytes/s from which it is left alone: one stream that fast
// (a LAN, loopback) has no send buffer to work around, and more streams
// would only cost CPU. Tests set 0 (at the first byte).
extern long g_ftp_streams_probe_ms;
extern double g_ftp_streams_enough_rate;
// From this round trip of SIZE on (ms), the streams take over at SIZE,
// before the first byte, instead of weighing the first stream: across such
// a path one stream is bound by the send buffer. Tests set 0 (always) or -1
// (never).
extern long g_ftp_streams_early_round_trip_ms;

enum class StreamsChoice { Wait, HandOver, Never };

// Asked by the download's writer before each write while undecided (size:
// its SIZE; min_size: from what size on; written: the bytes it wrote;
// *first_ns: when its first byte came, 0 before): hand the transfer over to
// several streams now, weigh it again later, or never for this attempt
// (too small, too little left, or one stream fast enough).
StreamsChoice ftp_streams_choose(long long size, long long min_size, long long written, long long *first_ns);

// Whether a download may run over several streams once its SIZE says it is
// large: several asked for, nothing kept from an earlier attempt, written into
// a regular temporary file (not a FIFO or a device), on a session whose server
// has not refused a stream's REST. Passive mode only, which the caller checks:
// an active-mode data connection is taken only from the server, which the
// session's own connection alone checks.
bool ftp_streams_eligible(const FtpRequest *req, const FtpSession *session);

// Carries on the session's download of req's file as the first range,
// paused after its first written bytes (on the file, flushed) or taken over
// at its SIZE (written 0, its MDTM still to come), still on the multi
// handle (FtpSession::hand_over; primary: what its server answered), beside
// the ranges of the rest on new connections of the session's multi handle;
// each of those must answer the same SIZE and MDTM. Its code: CURLE_OK when
// the file is whole (*proven: the checksum that matched every range, None
// where the sizes did); CURLE_FTP_COULDNT_USE_REST when REST was refused
// once the first range had ended (the session then keeps to one stream);
// otherwise the file is emptied again. last_reply gets the server's last
// reply. The session's connections are renewed afterwards.
CURLcode ftp_streams_download(const FTPInfo *ftp, FtpSession *session, FtpRequest *req, const FtpReplies *primary,
                              long long written, char last_reply[kReplyLineSize], DigestAlg *proven);

#endif
