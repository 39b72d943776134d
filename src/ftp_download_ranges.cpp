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

bool validator_holds(StreamsRun *run, const FtpReplies &r) {
    if (r.size_announced != run->size) return false;
    if (run->mdtm_reply < 0) {
        run->mdtm_reply = r.mdtm_reply;
        std::snprintf(run->mdtm, sizeof run->mdtm, "%s", r.mdtm);
    }
    return r.mdtm_reply == run->mdtm_reply && std::strcmp(r.mdtm, run->mdtm) == 0;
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
    if (!s->checked) {
        s->checked = true;
        if (!validator_holds(run, s->replies)) {
            run->changed = true;
            return 0;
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
            ssize_t w = pwrite(run->fd, p, len, static_cast<off_t>(s->at));
            if (w != static_cast<ssize_t>(len)) {
                run->write_errno = w < 0 ? errno : ENOSPC;
                return 0;
            }
            if (r->digest.running()) r->digest.add(p, len);
            r->pos = s->at + static_cast<long long>(len);
            if (r->pos - r->flushed >= kWriteBackWindow) {
                sync_file_range(run->fd, r->flushed, r->pos - r->flushed, SYNC_FILE_RANGE_WRITE);
                r->flushed = r->pos;
            }
        }
        s->at += static_cast<long long>(len);
        done += len;
    }
    // The session's transfer asked for the whole file: its range ends here,
    // and a file's end is its end.
    if (s->own && s->at >= r->end) {
        run->changed = run->changed || (done < n && r->end == run->size);
        return 0;
    }
    return n;  // beyond the range's end: libcurl stops there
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
