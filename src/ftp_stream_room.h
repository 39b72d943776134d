// SPDX-License-Identifier: Apache-2.0
// The connections that a process's downloads over several streams hold
// beyond each session's own, and the room they give the host's other
// sessions: a login that a server refuses for too many connections while
// such streams are open waits for one of them to give way. Also how many
// streams a download asks for (FTPD_STREAMS).
#ifndef FTPD_FTP_STREAM_ROOM_H
#define FTPD_FTP_STREAM_ROOM_H

// At most this many streams, whatever FTPD_STREAMS asks.
constexpr int kMaxStreams = 16;

// The stream count FTPD_STREAMS asks, read at each operation: 4 when unset
// or empty, 2 to kMaxStreams as given, 1 (one stream) for anything else.
int ftp_streams_count();

// A stream's connection opened, and closed again.
void ftp_stream_room_taken();
void ftp_stream_room_given();

// Whether a session of the process waits for a stream to give way.
bool ftp_stream_room_wanted();

// After a login refused with a reply that speaks of too many connections
// (its text) while streams of this process are open: waits, at most max_ms,
// until one of them has given way. False when there was nothing to wait for.
bool ftp_streams_wait_for_room(const char *reply, long max_ms);

#endif
