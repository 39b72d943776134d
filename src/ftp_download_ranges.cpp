// SPDX-License-Identifier: Apache-2.0
#include "ftp_download_ranges.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// As a single-stream download's write-back.
constexpr long long kWriteBackWindow = 8LL << 20;

enum class Validator { Holds, Changed, None };

// A connection without a time stamp proves nothing: equal refusals would
// let a file replaced in between be spliced.
Validator validator_holds(StreamsRun *run, const FtpReplies &r) {
    if (r.size_announced != run->size) return Validator::Changed;
    if (r.mdtm_reply != 213 || r.mdtm[0] == '\0') return Validator::None;
    if (run->mdtm_reply < 0) {
        run->mdtm_reply = r.mdtm_reply;
        std::snprintf(run->mdtm, sizeof run->mdtm, "%s", r.mdtm);
    }
    bool same = r.mdtm_reply == run->mdtm_reply && std::strcmp(r.mdtm, run->mdtm) == 0;
    return same ? Validator::Holds : Validator::Changed;
}

// The bytes a stream holds go to the file at their offset.
bool flush(RangeStream *s) {
    StreamsRun *run = s->run;
    StreamRange *r = s->range;
    if (s->held == 0 || r == nullptr) return true;
    long long at = r->pos - static_cast<long long>(s->held);
    ssize_t w = pwrite(run->fd, s->buffer.get(), s->held, static_cast<off_t>(at));
    s->held = 0;
    if (w != static_cast<ssize_t>(r->pos - at)) {
        if (run->write_errno == 0) run->write_errno = w < 0 ? errno : ENOSPC;
        return false;
    }
    if (r->pos - r->flushed >= kWriteBackWindow) {
        sync_file_range(run->fd, r->flushed, r->pos - r->flushed, SYNC_FILE_RANGE_WRITE);
        r->flushed = r->pos;
    }
    return true;
}

// The overlap a continued range asks again must equal what the file holds.
bool overlap_matches(const StreamsRun *run, const char *data, size_t n, long long at) {
    char kept[4096];
    while (n > 0) {
        size_t part = std::min(n, sizeof kept);
        if (pread(run->fd, kept, part, static_cast<off_t>(at)) != static_cast<ssize_t>(part)) return false;
        if (std::memcmp(kept, data, part) != 0) return false;
        data += part;
        n -= part;
        at += static_cast<long long>(part);
    }
    return true;
}

}  // namespace

size_t ftp_range_writer(char *data, size_t size, size_t nmemb, void *userp) {
    auto *s = static_cast<RangeStream *>(userp);
    StreamsRun *run = s->run;
    StreamRange *r = s->range;
    size_t n = size * nmemb;
    run->accepted = true;
    if (!s->checked) {
        s->checked = true;
        Validator v = validator_holds(run, s->replies);
        if (v == Validator::Changed) {
            run->changed = true;
            return 0;
        }
        // Nothing taken yet: the run decides (the first range alone).
        if (v == Validator::None) {
            run->unvalidated = true;
            s->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
    }
    size_t done = 0;
    while (done < n && s->at < r->end) {
        size_t len = static_cast<size_t>(std::min<long long>(static_cast<long long>(n - done), r->end - s->at));
        const char *p = data + done;
        if (s->at < r->pos) {
            len = static_cast<size_t>(std::min<long long>(static_cast<long long>(len), r->pos - s->at));
            if (!overlap_matches(run, p, len, s->at)) {
                run->changed = true;
                return 0;
            }
        } else {
            // libcurl hands over 16 KiB at a time: written in larger pieces.
            len = std::min(len, kStreamBufferSize - s->held);
            std::memcpy(s->buffer.get() + s->held, p, len);
            s->held += len;
            if (r->digest.running()) r->digest.add(p, len);
            r->pos = s->at + static_cast<long long>(len);
            if ((s->held == kStreamBufferSize || r->pos >= r->end) && !flush(s)) return 0;
        }
        s->at += static_cast<long long>(len);
        done += len;
    }
    // Each transfer asks to the file's end; a file's end is its end. A whole
    // range pauses, its bytes written, and the run takes it off the multi
    // handle, closing its connection: an ending libcurl saw (an error, the
    // data's end) would make it wait for the server's reply, or its QUIT's
    // later, and every stream with it.
    if (s->at < r->end) return n;
    run->changed = run->changed || (done < n && r->end == run->size);
    s->paused = true;
    return CURL_WRITEFUNC_PAUSE;
}

StreamsRun::~StreamsRun() {
    for (auto &s : streams) release(&s);
    release(&sum);
    curl_slist_free_all(sum_quote);
    curl_slist_free_all(range_quote);
}

void StreamsRun::stop(RangeStream *s) {
    if (!s->busy) return;
    curl_multi_remove_handle(session->multi, s->curl);
    flush(s);
    if (s->counted) ftp_stream_room_given();
    s->busy = s->counted = false;
    if (s->range != nullptr) s->range->busy = false;
    s->range = nullptr;
}

void StreamsRun::release(RangeStream *s) {
    stop(s);
    if (s->curl != nullptr && !s->own) curl_easy_cleanup(s->curl);
    s->curl = nullptr;
}
