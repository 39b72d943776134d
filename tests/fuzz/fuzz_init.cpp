// SPDX-License-Identifier: Apache-2.0
// The getAuth string through the real init_v2 / dtor_v2, which open the
// plug-in's fixed log file and libcurl's global state for every input. The
// target puts an empty file system of its own over the log's directory (a
// private mount namespace, which needs root), so that it can empty the log
// after every input without touching anyone else's.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ftp_destination.h"
#include "ftp_settings.h"
#include "fuzz_common.h"

namespace {

constexpr const char *kFixedLogDir = "/usr/local/kestrow/var/log/corvexa5/ftp";
constexpr const char *kFixedLog = "/usr/local/kestrow/var/log/corvexa5/ftp/ftp.log";
bool g_private_log = false;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (std::system((std::string("mkdir -p ") + kFixedLogDir).c_str()) != 0) std::abort();
    g_private_log = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    mount("tmpfs", kFixedLogDir, "tmpfs", 0, "size=64m") == 0;
    if (!g_private_log) {
        std::fprintf(stderr, "fuzz_init: no private log directory (not root?); the log is not checked\n");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string s = fuzz::c_string(data, size);
    bool printable = true;
    for (unsigned char c : s) printable = printable && std::isprint(c);
    fuzz::Expected x = fuzz::expected_settings(s);

    void *h = init_v2(s.c_str());
    fuzz::require((h != nullptr) == (printable && x.ok), h != nullptr ? "accepted a bad string" : "refused a good string");
    if (h != nullptr) {
        fuzz::check_settings(*static_cast<const FTPInfo *>(h), x);
        dtor_v2(h);
    }
    if (!g_private_log) return 0;
    std::string log = fuzz::read_file(kFixedLog);
    // An unprintable string is refused before the log is opened.
    fuzz::require(printable == (h != nullptr || !log.empty()), "log lines of a refusal");
    if (printable) fuzz::check_log_lines(log);
    fuzz::check_no_secret_logged(s, log);
    if (truncate(kFixedLog, 0) != 0) std::abort();
    return 0;
}
