// SPDX-License-Identifier: Apache-2.0
#include "ftp_download_streams.h"

#include <fcntl.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "ftp_curl_options.h"
#include "ftp_download_ranges.h"
#include "ftp_digest.h"
#include "ftp_logger.h"
#include "ftp_stream_room.h"
#include "ftp_transfer.h"

long long g_ftp_streams_min_size = 64LL << 20;
long g_ftp_streams_probe_ms = 100;
double g_ftp_streams_enough_rate = 100.0 * (1 << 20);
long g_ftp_streams_early_round_trip_ms = 10;

namespace {

// A range cut more often than this fails the attempt.
constexpr int kMaxCutsPerRange = 3;
// A login refused while no other stream runs is tried again this often,
// after this pause times the refusals so far.
constexpr int kMaxLoneRefusals = 3;
constexpr std::chrono::milliseconds kLoneRefusalPause {250};
constexpr long kKeepAliveSeconds = 15;
// Round trips before a range's first byte: a new connection's (connect,
// greeting, login, PWD, MDTM, EPSV, TYPE, SIZE, REST, RETR; TLS adds AUTH,
// PBSZ, PROT and the handshakes), and what the download's own connection
// still has to go from its SIZE (MDTM, EPSV, TYPE, RETR).
constexpr int kLoginRoundTrips = 11;
constexpr int kLoginRoundTripsTls = 16;
constexpr int kToFirstByteRoundTrips = 4;
constexpr int kToFirstByteRoundTripsTls = 6;
// What one stream moves in a round trip, bound by a server's default send
// buffer (4 MiB, about 2 MiB of it in flight).
constexpr long long kHeadPerRoundTrip = 2LL << 20;

// The options every connection of the run shares.
bool setup(StreamsRun *run, RangeStream *s) {
    if (s->curl == nullptr) s->curl = curl_easy_init();
    if (s->curl == nullptr || !ftp_setup_connection(run->ftp, s->curl, run->req, &run->scratch)) return false;
    s->run = run;
    curl_easy_setopt(s->curl, CURLOPT_PRIVATE, s);
    // As the session's connections (FtpSession), through libcurl.
    curl_easy_setopt(s->curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(s->curl, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    curl_easy_setopt(s->curl, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    curl_easy_setopt(s->curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, g_ftp_reply_seconds);
    return true;
}

bool hold_buffer(RangeStream *s) {
    s->held = 0;
    if (s->buffer == nullptr) s->buffer.reset(new (std::nothrow) char[kStreamBufferSize]);
    return s->buffer != nullptr;
}

bool start_range(StreamsRun *run, RangeStream *s, StreamRange *r) {
    if (!hold_buffer(s) || !setup(run, s)) return false;
    CURL *curl = s->curl;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ftp_range_writer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, s);
    s->at = r->pos > r->start ? std::max(r->start, r->pos - kStreamsOverlap) : r->start;
    // To the file's end: a range's end is the run's to make (ftp_range_writer).
    curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(s->at));
    curl_easy_setopt(curl, CURLOPT_QUOTE, run->range_quote);
    ftp_replies_watch(curl, &s->replies, ftp_remote_file_name(run->req->remote_file));
    s->checked = s->paused = false;
    if (curl_multi_add_handle(run->session->multi, curl) != CURLM_OK) return false;
    s->busy = true;
    s->range = r;
    r->busy = true;
    s->counted = true;
    ftp_stream_room_taken();
    return true;
}

// The server's checksum of the next range, on the checksum connection.
bool start_sum(StreamsRun *run) {
    RangeStream *s = &run->sum;
    const StreamRange &r = run->ranges[s->sum_next];
    char path[kPathFieldSize];
    char command[kPathFieldSize + 64];
    char url[kUrlFieldSize];
    if (!ftp_command_path(run->ftp, run->req->remote_file, path, sizeof path)) return false;
    std::snprintf(command, sizeof command, "*%s %s %lld %lld", ftp_digest_command(run->session->digest), path, r.start,
                  r.end);
    curl_slist_free_all(run->sum_quote);
    run->sum_quote = curl_slist_append(nullptr, command);
    if (run->sum_quote == nullptr || !ftp_probe_url(run->req->url, url, sizeof url) || !setup(run, s)) return false;
    curl_easy_setopt(s->curl, CURLOPT_URL, url);
    curl_easy_setopt(s->curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(s->curl, CURLOPT_QUOTE, run->sum_quote);
    ftp_replies_watch(s->curl, &s->replies, nullptr);
    if (curl_multi_add_handle(run->session->multi, s->curl) != CURLM_OK) return false;
    s->busy = true;
    s->counted = true;
    ftp_stream_room_taken();
    return true;
}

int busy_streams(const StreamsRun *run) {
    int n = 0;
    for (const auto &s : run->streams)
        n += s.busy ? 1 : 0;
    return n;
}

void note_fewer(StreamsRun *run, const FtpReplies &r) {
    int now = std::max(1, busy_streams(run));
    if (now < run->cap) run->cap = now;
    if (run->session->streams_limited_noted) return;
    run->session->streams_limited_noted = true;
    ks_logger_notice("DOWNLOAD %s %s: the server grants no more streams (%s): fewer streams for this session",
                     run->req->local_file, run->req->remote_file, r.last_reply);
}

void sum_finished(StreamsRun *run, CURLcode rc) {
    RangeStream *s = &run->sum;
    run->stop(s);
    if (s->replies.last_reply[0] != '\0') std::memcpy(run->last_reply, s->replies.last_reply, kReplyLineSize);
    // Refused or failed: the sizes check the file.
    if (rc != CURLE_OK) run->sum_done = true;
    if (rc != CURLE_OK) return;
    StreamRange &r = run->ranges[s->sum_next];
    r.their_reply = s->replies.digest_reply;
    std::snprintf(r.theirs, sizeof r.theirs, "%s", s->replies.digest);
    if (++s->sum_next >= run->nranges) run->sum_done = true;
}

// A server that refuses REST: the first range, still running from byte 0,
// takes the whole file, checked by its size.
bool absorb(StreamsRun *run) {
    RangeStream *own = &run->streams[0];
    if (!own->busy || own->range != &run->ranges[0] || own->at >= own->range->end) return false;
    for (auto &s : run->streams) {
        if (&s != own) run->stop(&s);
    }
    run->stop(&run->sum);
    run->sum_wanted = false;
    run->nranges = 1;
    run->ranges[0].end = run->size;
    run->ranges[0].their_reply = 0;
    if (own->paused) {
        own->paused = false;
        return curl_easy_pause(own->curl, CURLPAUSE_CONT) == CURLE_OK;
    }
    return true;
}

// A connection that answered no MDTM: the first range alone, else a retry
// on one stream.
void go_alone(StreamsRun *run) {
    run->unvalidated = false;
    run->session->streams_refused = true;
    if (absorb(run)) {
        ks_logger_notice("DOWNLOAD %s %s: a connection answered no MDTM, which holds the ranges to one file: one stream",
                         run->req->local_file, run->req->remote_file);
        return;
    }
    run->changed = true;
}

// Taken over at SIZE: the own connection's MDTM is the ranges' time, and
// without one the first range goes alone before the others ask for data.
void take_own_time(StreamsRun *run) {
    const RangeStream &own = run->streams[0];
    if (run->mdtm_reply >= 0 || !own.own || !own.busy || own.replies.mdtm_reply == 0) return;
    if (own.replies.mdtm_reply != 213 || own.replies.mdtm[0] == '\0') {
        run->mdtm_reply = own.replies.mdtm_reply;
        run->unvalidated = true;
        return;
    }
    run->mdtm_reply = 213;
    std::snprintf(run->mdtm, sizeof run->mdtm, "%s", own.replies.mdtm);
}

// Whole ranges leave at once (their connections close).
bool end_whole(StreamsRun *run) {
    bool ended = false;
    for (auto &s : run->streams) {
        if (!s.busy || s.range == nullptr || s.at < s.range->end) continue;
        if (s.replies.last_reply[0] != '\0') std::memcpy(run->last_reply, s.replies.last_reply, kReplyLineSize);
        run->stop(&s);
        ended = true;
    }
    return ended;
}

void range_finished(StreamsRun *run, RangeStream *s, CURLcode rc) {
    StreamRange *r = s->range;
    bool first_stream = busy_streams(run) == 1;
    run->stop(s);
    if (s->replies.last_reply[0] != '\0') std::memcpy(run->last_reply, s->replies.last_reply, kReplyLineSize);
    if (run->changed || run->write_errno != 0 || r->pos >= r->end) return;
    // One that never had its RETR accepted (a login refused for too many
    // connections, REST refused) leaves its range to the others.
    bool rest_refused = s->replies.rest_reply >= 400 || rc == CURLE_FTP_COULDNT_USE_REST;
    if (rest_refused) {
        run->session->streams_refused = true;
        note_fewer(run, s->replies);
        if (absorb(run)) return;
        // No range left that runs from byte 0: the caller starts over on one stream.
        run->failure = CURLE_FTP_COULDNT_USE_REST;
        return;
    }
    if (!s->replies.transfer_accepted && !first_stream) {
        note_fewer(run, s->replies);
        return;
    }
    // Alone, but the server has granted a transfer of this run: the slot
    // of a connection just closed may not be free yet there.
    if (!s->replies.transfer_accepted && run->accepted && ++run->lone_refusals <= kMaxLoneRefusals) {
        note_fewer(run, s->replies);
        run->not_before = std::chrono::steady_clock::now() + kLoneRefusalPause * run->lone_refusals;
        return;
    }
    bool cut = s->replies.transfer_accepted || rc == CURLE_OK || rc == CURLE_PARTIAL_FILE;
    if (!cut || ++r->cuts > kMaxCutsPerRange) {
        run->failure = rc != CURLE_OK ? rc : CURLE_PARTIAL_FILE;
        return;
    }
    ks_logger_notice("DOWNLOAD %s %s: the range from byte %lld was cut at byte %lld (%s), continuing it",
                     run->req->local_file, run->req->remote_file, r->start, r->pos, curl_easy_strerror(rc));
}

// Another session of the process waits for a login: one stream gives way.
void give_way(StreamsRun *run) {
    auto now = std::chrono::steady_clock::now();
    if (!ftp_stream_room_wanted() || busy_streams(run) < 2 || now - run->gave_way < std::chrono::seconds(1)) return;
    run->gave_way = now;
    for (int i = kMaxStreams - 1; i >= 0; --i) {
        if (!run->streams[i].busy) continue;
        run->stop(&run->streams[i]);
        run->cap = busy_streams(run);
        return;
    }
}

bool all_whole(const StreamsRun *run) {
    for (int i = 0; i < run->nranges; ++i)
        if (run->ranges[i].pos < run->ranges[i].end) return false;
    return true;
}

// Starts streams for the ranges that wait, as far as the cap allows.
bool grow(StreamsRun *run) {
    if (std::chrono::steady_clock::now() < run->not_before) return true;
    for (int i = 0; i < run->nranges && busy_streams(run) < run->cap; ++i) {
        StreamRange *r = &run->ranges[i];
        if (r->busy || r->pos >= r->end) continue;
        RangeStream *free_stream = nullptr;
        for (auto &s : run->streams) {
            if (!s.busy && !s.own) {
                free_stream = &s;
                break;
            }
        }
        if (free_stream == nullptr || !start_range(run, free_stream, r)) return false;
    }
    return true;
}

// How long to wait for the connections: up to a second, less when a range
// waits for its pause to end.
int wait_ms(const StreamsRun *run) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(run->not_before - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 1000 : static_cast<int>(std::min<long long>(left.count() + 1, 1000));
}

CURLcode drive(StreamsRun *run) {
    CURLM *multi = run->session->multi;
    while (run->failure == CURLE_OK && !run->changed && run->write_errno == 0) {
        give_way(run);
        if (!grow(run)) return CURLE_OUT_OF_MEMORY;
        bool whole = all_whole(run);
        if (run->sum_wanted && !run->sum_done && !run->sum.busy && !start_sum(run)) {
            run->sum_done = true;
        }
        if (whole && !run->sum.busy && (run->sum_done || !run->sum_wanted)) return CURLE_OK;
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
        int left = 0;
        bool moved = false;
        for (CURLMsg *msg; (msg = curl_multi_info_read(multi, &left)) != nullptr;) {
            if (msg->msg != CURLMSG_DONE) continue;
            moved = true;
            RangeStream *s = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char **>(&s));
            CURLcode rc = msg->data.result;
            if (s == &run->sum) {
                sum_finished(run, rc);
            } else if (s != nullptr) {
                range_finished(run, s, rc);
            }
        }
        take_own_time(run);
        moved = moved || run->unvalidated;
        if (run->unvalidated) go_alone(run);
        moved = end_whole(run) || moved;
        // A paused stream leaves nothing to wake the poll.
        if (!moved && curl_multi_poll(multi, nullptr, 0, wait_ms(run), nullptr) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    }
    if (run->changed) return CURLE_PARTIAL_FILE;
    if (run->write_errno != 0) return CURLE_WRITE_ERROR;
    return run->failure;
}

// Each range against the server's checksum of it, where it answered one.
// *proven: the checksum when it matched every range, else None (the sizes
// checked them; a checksum that answered no digest is named once).
CURLcode judge_digests(StreamsRun *run, DigestAlg *proven) {
    *proven = run->sum_wanted ? run->session->digest : DigestAlg::None;
    bool unread_noted = false;
    for (int i = 0; i < run->nranges; ++i) {
        StreamRange &r = run->ranges[i];
        char ours[kDigestHexSize];
        if (!r.digest.running() || r.theirs[0] == '\0' || !r.digest.hex(ours)) {
            if (*proven != DigestAlg::None && !unread_noted) {
                ks_logger_notice("DOWNLOAD %s %s: the server's checksum of bytes %lld to %lld answered no digest "
                                 "(%d): the sizes check this download",
                                 run->req->local_file, run->req->remote_file, r.start, r.end, r.their_reply);
            }
            unread_noted = true;
            *proven = DigestAlg::None;
            continue;
        }
        if (!ftp_digest_equal(ours, r.theirs)) {
            ks_logger_error("DOWNLOAD %s %s: the server's %s of bytes %lld to %lld is %s, what arrived has %s",
                            run->req->local_file, run->req->remote_file, ftp_digest_name(r.digest.alg()), r.start,
                            r.end, r.theirs, ours);
            return CURLE_PARTIAL_FILE;
        }
    }
    return CURLE_OK;
}

// What is left after the written bytes, in count ranges; the first also
// holds the written ones. False when their digest cannot be had.
bool split(StreamsRun *run, int count, long long written, bool before_retr) {
    run->nranges = count;
    long long rest = run->size - written;
    // The first range flows while the others log in: it takes more, what
    // one send-buffer-bound stream moves in the round trips it is ahead.
    bool tls = run->ftp->secure_ssl;
    int ahead = tls ? kLoginRoundTripsTls : kLoginRoundTrips;
    if (before_retr) ahead -= tls ? kToFirstByteRoundTripsTls : kToFirstByteRoundTrips;
    long long head = count > 1 ? std::min(kHeadPerRoundTrip * ahead, rest / count / 2) : 0;
    long long part = (rest - head) / count;
    for (int i = 0; i < count; ++i) {
        StreamRange &r = run->ranges[i];
        r.start = i == 0 ? 0 : written + head + part * i;
        r.pos = r.flushed = i == 0 ? written : r.start;
        r.end = i + 1 == count ? run->size : written + head + part * (i + 1);
        if (run->session->digest != DigestAlg::None) r.digest.start(run->session->digest);
    }
    run->sum_wanted = run->session->digest != DigestAlg::None;
    return !run->sum_wanted || ftp_digest_file_prefix(&run->ranges[0].digest, run->fd, written);
}

// The session's transfer, paused at its first byte and still on the multi
// handle, is the first range's stream (released with the run).
void adopt(StreamsRun *run, const FtpReplies *primary) {
    RangeStream *s = &run->streams[0];
    s->own = true;
    s->run = run;
    s->curl = run->session->curl;
    s->replies = *primary;
    s->range = &run->ranges[0];
    s->range->busy = true;
    s->at = s->range->pos;
    // Its SIZE gave the size; taken over at SIZE, its MDTM is still to come
    // and is checked at its first byte.
    s->checked = primary->mdtm_reply == 213;
    s->busy = true;
    run->session->hand_over = false;
}

// It carries on, on the streams' writer (its bytes so far come again).
bool carry_on(StreamsRun *run) {
    RangeStream *s = &run->streams[0];
    if (!hold_buffer(s)) return false;
    curl_easy_setopt(s->curl, CURLOPT_PRIVATE, s);
    curl_easy_setopt(s->curl, CURLOPT_DEBUGDATA, &s->replies);
    curl_easy_setopt(s->curl, CURLOPT_WRITEFUNCTION, ftp_range_writer);
    curl_easy_setopt(s->curl, CURLOPT_WRITEDATA, s);
    return curl_easy_pause(s->curl, CURLPAUSE_CONT) == CURLE_OK;
}

}  // namespace

bool ftp_streams_eligible(const FtpRequest *req, const FtpSession *session) {
    struct stat st {};
    return req->resume.kept == 0 && !session->streams_refused &&
           ftp_streams_count() > 1 && req->restore.kind != RestoreKind::Stream && req->file != nullptr &&
           fstat(fileno(req->file), &st) == 0 && S_ISREG(st.st_mode);
}

StreamsChoice ftp_streams_choose(long long size, long long min_size, long long written, long long *first_ns) {
    if (size < min_size) return StreamsChoice::Never;
    struct timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    long long now = static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
    if (*first_ns == 0) *first_ns = now;
    long long elapsed = now - *first_ns;
    if (elapsed < g_ftp_streams_probe_ms * 1000000LL) return StreamsChoice::Wait;
    if (size - written < min_size / 2) return StreamsChoice::Never;
    if (elapsed > 0 && static_cast<double>(written) * 1e9 / static_cast<double>(elapsed) >= g_ftp_streams_enough_rate) {
        return StreamsChoice::Never;
    }
    return StreamsChoice::HandOver;
}

CURLcode ftp_streams_download(const FTPInfo *ftp, FtpSession *session, FtpRequest *req, const FtpReplies *primary,
                              long long written, char last_reply[kReplyLineSize], DigestAlg *proven) {
    *proven = DigestAlg::None;
    StreamsRun run {};
    run.ftp = ftp;
    run.session = session;
    run.req = req;
    run.size = primary->size_announced;
    // Every path out closes every connection of the run.
    session->reconnect = true;
    req->resume.kept = 0;
    run.fd = fileno(req->file);
    run.cap = ftp_streams_count();
    bool ready = split(&run, run.cap, written, primary->transfer_verb[0] == '\0');
    adopt(&run, primary);
    if (primary->mdtm_reply == 213 && primary->mdtm[0] != '\0') {
        run.mdtm_reply = 213;
        std::snprintf(run.mdtm, sizeof run.mdtm, "%s", primary->mdtm);
    }
    ready = ready && ftp_append_path_command(ftp, req, "*MDTM", &run.range_quote) && carry_on(&run);
    CURLcode rc = ready ? drive(&run) : CURLE_OUT_OF_MEMORY;
    if (rc == CURLE_OK) rc = judge_digests(&run, proven);
    if (run.changed) {
        ks_logger_notice("DOWNLOAD %s %s: the file changed under the streams, starting over from byte 0",
                         req->local_file, req->remote_file);
    } else if (run.write_errno != 0) {
        ks_logger_error("DOWNLOAD %s %s: cannot write the downloaded file: %s", req->local_file, req->remote_file,
                        std::strerror(run.write_errno));
    }
    std::memcpy(last_reply, run.last_reply, kReplyLineSize);
    if (rc != CURLE_OK) ftp_request_reset_download(req);
    return rc;
}
