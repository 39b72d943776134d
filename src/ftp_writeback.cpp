// SPDX-License-Identifier: Apache-2.0
#include "ftp_writeback.h"

#include <fcntl.h>

namespace {

// Large enough for the disk to write in big requests, small enough that a
// window is on its way while the next one arrives even on a slow link.
constexpr unsigned long long kWindow = 8ULL << 20;

}  // namespace

bool ftp_writeback_advance(WriteBack *wb, FILE *f, size_t n) {
    wb->written += n;
    if (wb->written - wb->started < kWindow) return true;
    if (std::fflush(f) != 0) return false;
    int fd = fileno(f);
    auto start = static_cast<off_t>(wb->started);
    // Failures cost only the head start; the final fsync still checks everything.
    sync_file_range(fd, start, static_cast<off_t>(wb->written) - start, SYNC_FILE_RANGE_WRITE);
    if (wb->started > 0) {
        auto previous = static_cast<off_t>(wb->previous);
        sync_file_range(fd, previous, start - previous,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    }
    wb->previous = wb->started;
    wb->started = wb->written;
    return true;
}
