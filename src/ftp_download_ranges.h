// SPDX-License-Identifier: Apache-2.0
// The ranges of a download over several streams (ftp_download_streams.h)
// and the connections that carry them: where each range stands, and the
// write callback that puts a range's bytes at their offsets in the
// temporary file, having compared its connection's SIZE and MDTM with the
// file's and, for a range that continues, the overlap with what it holds.
#ifndef FTPD_FTP_DOWNLOAD_RANGES_H
#define FTPD_FTP_DOWNLOAD_RANGES_H

#include <curl/curl.h>

#include <chrono>
#include <memory>

#include "ftp_attempt_state.h"
#include "ftp_digest.h"
#include "ftp_replies.h"
#include "ftp_request.h"
#include "ftp_session.h"
#include "ftp_settings.h"
#include "ftp_stream_room.h"

// What a continued range asks again and compares, not writes.
constexpr long long kStreamsOverlap = 4096;
// What a stream holds before it writes.
constexpr size_t kStreamBufferSize = 512 * 1024;

// A part of the file that one connection at a time asks for.
struct StreamRange {
    long long start = 0, end = 0;    // [start, end)
    long long pos = 0, flushed = 0;  // the next byte to write, and where write-back has started
    int cuts = 0;
    bool busy = false;
    FtpDigest digest;     // of [start, pos), as it arrives
    int their_reply = 0;  // to the server's checksum of the range; 0: not asked
    char theirs[kDigestHexSize] = "";
};

struct StreamsRun;

// One connection: a range's transfer, or the checksum commands.
struct RangeStream {
    StreamsRun *run = nullptr;
    CURL *curl = nullptr;
    bool busy = false;
    bool own = false;      // the session's handle, carrying on the transfer it began
    bool counted = false;  // taken from the process's room (ftp_stream_room.h)
    StreamRange *range = nullptr;
    long long at = 0;      // the offset of the next byte to arrive
    bool checked = false;  // its SIZE and MDTM compared, at the first byte
    bool paused = false;   // by its writer: whole, or before its first byte
    // Its range's latest bytes, up to pos, not yet in the file; none once
    // it has stopped.
    std::unique_ptr<char[]> buffer;
    size_t held = 0;
    FtpReplies replies {};
    int sum_next = 0;  // the checksum connection: the range it asks about
};

// One download over several streams: its ranges, its connections, what
// they met.
struct StreamsRun {
    const FTPInfo *ftp;
    FtpSession *session;
    FtpRequest *req;
    int fd;  // the temporary file's
    long long size;
    char mdtm[24];
    StreamRange ranges[kMaxStreams];
    int nranges = 0;
    RangeStream streams[kMaxStreams];
    RangeStream sum;
    int cap = 0;  // streams allowed at once
    bool sum_wanted = false, sum_done = false;
    // The file's MDTM reply as the first range's connection had it, which
    // every other must equal; given by the caller where it asked one.
    int mdtm_reply = -1;
    std::chrono::steady_clock::time_point gave_way {};
    bool accepted = false;  // the server has started a transfer of the run
    int lone_refusals = 0;  // logins refused with no other stream running
    std::chrono::steady_clock::time_point not_before {};  // no stream starts before
    bool changed = false;  // another size, time or overlap met
    bool unvalidated = false;  // a connection answered no MDTM
    int write_errno = 0;
    CURLcode failure = CURLE_OK;
    FTP_ResponseHandler scratch {};  // what the connection options write into
    curl_slist *sum_quote = nullptr;
    curl_slist *range_quote = nullptr;  // *MDTM of the file
    char last_reply[kReplyLineSize] = "";
    ~StreamsRun();
    // Takes s off the multi handle (its connection goes), its range left to wait.
    void stop(RangeStream *s);
    // stop, and the handle freed unless it is the session's.
    void release(RangeStream *s);
};

// libcurl's write callback of a range's stream (userp: the RangeStream).
size_t ftp_range_writer(char *data, size_t size, size_t nmemb, void *userp);

#endif
