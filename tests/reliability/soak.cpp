// SPDX-License-Identifier: Apache-2.0
// soak [OPS] [--active|--passive]: OPS operations (default 10000) through two
// reused sessions against a vsftpd of its own, in rounds of ten: uploads,
// downloads, listings and deletes, three of them failing on purpose. Every
// 1000 operations it prints the open descriptors, the resident memory and the
// bytes malloc has handed out; it fails when they grow past a small tolerance
// after the warm-up, or when an operation gives another result than planned.
//
// In passive mode (the default) libcurl keeps each PASV address and port in
// the session's host cache for 60 s (about 110 bytes a transfer), so memory
// only settles a minute into the run: it is judged from the first sample
// after that, and not at all in a shorter run. Active mode has no such cache.
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "fs_util.h"
#include "plugin_host.h"
#include "test_servers.h"

namespace {

constexpr long kSampleEvery = 1000;
constexpr long kWarmUp = 2000;      // operations before the baseline sample
constexpr long kRssToleranceKb = 512;
constexpr long kHeapToleranceBytes = 64 * 1024;
constexpr long kHostCacheSeconds = 65;  // libcurl's 60 s and a margin

long rss_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

struct Sample {
    long ops, fds, rss, heap, seconds;
};

// Bytes that malloc has handed out and not got back.
long heap_in_use() { return static_cast<long>(mallinfo2().uordblks); }

}  // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 2 ? argv[2] : "--passive";
    bool active = mode == "--active";
    long total = argc > 1 ? std::atol(argv[1]) : 10000;
    if (total <= 0 || (!active && mode != "--passive")) {
        std::fprintf(stderr, "usage: %s [OPS] [--active|--passive]\n", argv[0]);
        return 2;
    }
    std::string why;
    if (!testsrv::have_vsftpd(&why)) {
        std::fprintf(stderr, "soak: %s\n", why.c_str());
        return 2;
    }
    mkdir("/usr/local/kestrow/var/log/corvexa5", 0755);
    mkdir("/usr/local/kestrow/var/log/corvexa5/ftp", 0755);

    testsrv::Vsftpd server;
    fsu::TempDir local;
    host::Auth auth;
    auth.port = server.port();
    auth.passive = !active;
    host::Plugin plugin(auth);
    if (!plugin.ok()) {
        std::fprintf(stderr, "soak: init_v2 failed\n");
        return 2;
    }
    host::Session sessions[2] = {host::Session(plugin), host::Session(plugin)};

    const std::string small = fsu::pattern(4096, 1), large = fsu::pattern(65536, 2);
    fsu::write(local.file("small"), small);
    fsu::write(local.file("large"), large);
    long failures = 0;
    std::vector<Sample> samples;
    auto expect = [&](long op, const char *what, const host::Result &r, int code) {
        if (r.code == code) return;
        if (++failures <= 10) std::fprintf(stderr, "op %ld: %s gave %d (%s), planned %d\n", op, what, r.code,
                                           r.msg.c_str(), code);
    };

    const std::time_t started = std::time(nullptr);
    for (long op = 0; op < total;) {
        host::Session &s = sessions[(op / 10) % 2];
        // One round; each step counts as one operation.
        const char *source = (op / 10) % 3 == 0 ? "large" : "small";
        const std::string &content = (op / 10) % 3 == 0 ? large : small;
        const std::string remote = "soak/r" + std::to_string(op % 100) + ".bin";
        auto step = [&](const char *what, host::Result r, int code) {
            expect(op, what, r, code);
            ++op;
            if (op % kSampleEvery == 0) {
                long seconds = static_cast<long>(std::time(nullptr) - started);
                samples.push_back({op, fsu::open_fds(), rss_kb(), heap_in_use(), seconds});
                std::printf("%s ops=%ld fds=%ld rss_kb=%ld heap_in_use=%ld t=%lds\n", mode.c_str() + 2, op,
                            samples.back().fds, samples.back().rss, samples.back().heap, seconds);
                std::fflush(stdout);
            }
            return op < total;
        };
        if (!step("upload", s.upload(local.file(source), remote), 0)) break;
        if (!step("list", plugin.list("soak"), 0)) break;
        host::Result down = s.download(remote, local.file("back"));
        if (down.code == 0 && fsu::read(local.file("back")) != content) down.code = -2;
        if (!step("download", down, 0)) break;
        if (!step("delete", s.remove(remote), 0)) break;
        if (!step("upload", s.upload(local.file("small"), remote), 0)) break;
        if (!step("download", s.download(remote, local.file("back")), 0)) break;
        if (!step("delete", s.remove(remote), 0)) break;
        if (!step("missing download", s.download("soak/nosuch.bin", local.file("back")), 78)) break;
        if (!step("missing listing", plugin.list("nosuch-dir"), 9)) break;
        if (!step("missing delete", s.remove("soak/nosuch.bin"), 21)) break;
    }

    int status = 0;
    if (failures > 0) {
        std::printf("soak: %ld operations gave another result than planned\n", failures);
        status = 1;
    }
    const Sample *warm = nullptr, *settled = nullptr;
    for (const Sample &s : samples) {
        if (warm == nullptr && s.ops >= kWarmUp) warm = &s;
        if (settled == nullptr && s.ops >= kWarmUp && s.seconds >= kHostCacheSeconds) settled = &s;
    }
    if (warm == nullptr) {
        std::printf("soak: %ld operations are too few to judge growth (warm-up %ld)\n", total, kWarmUp);
        return status;
    }
    auto judge = [&](const Sample &base, bool memory) {
        long fds = base.fds, rss = base.rss, heap = base.heap;
        for (const Sample &s : samples) {
            if (s.ops < base.ops) continue;
            fds = std::max(fds, s.fds);
            rss = std::max(rss, s.rss);
            heap = std::max(heap, s.heap);
        }
        std::printf("soak: from %ld operations on: fds %ld -> at most %ld, rss %ld -> at most %ld kB, "
                    "heap in use %ld -> at most %ld bytes\n",
                    base.ops, base.fds, fds, base.rss, rss, base.heap, heap);
        if (fds > base.fds) {
            std::printf("soak: FAIL: open descriptors grew by %ld\n", fds - base.fds);
            status = 1;
        }
        if (!memory) return;
        if (rss > base.rss + kRssToleranceKb) {
            std::printf("soak: FAIL: resident memory grew by %ld kB (tolerance %ld kB)\n", rss - base.rss,
                        kRssToleranceKb);
            status = 1;
        }
        if (heap > base.heap + kHeapToleranceBytes) {
            std::printf("soak: FAIL: heap in use grew by %ld bytes (tolerance %ld)\n", heap - base.heap,
                        kHeapToleranceBytes);
            status = 1;
        }
    };
    if (active) {
        judge(*warm, true);
    } else {
        judge(*warm, false);
        if (settled != nullptr) {
            judge(*settled, true);
        } else {
            std::printf("soak: memory not judged: the run ended before libcurl's host cache settled (%ld s)\n",
                        kHostCacheSeconds);
        }
    }
    return status;
}
