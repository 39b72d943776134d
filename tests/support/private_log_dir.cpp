// SPDX-License-Identifier: Apache-2.0
// Compiled into every test program linked with the test support: before any
// test runs, the program moves into a mount namespace of its own whose fixed
// log directory is an empty tmpfs. The host's real log file is then never
// written by a test, and test programs run side by side without their lines
// mixing. Without the right to do so (not root) the tests use the real
// directory, and say so.
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char *kLogDir = "/usr/local/kestrow/var/log/corvexa5/ftp";

bool hide_real_log_dir() {
    // Threads cannot leave their mount namespace: this runs before any starts.
    std::string mkdir = std::string("mkdir -p ") + kLogDir;
    if (std::system(mkdir.c_str()) != 0 || unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", kLogDir, "tmpfs", 0, "size=64m") != 0) {
        std::fprintf(stderr, "note: no private log directory (%s): the tests write the real log in %s\n",
                     std::strerror(errno), kLogDir);
        return false;
    }
    return true;
}

[[maybe_unused]] const bool kPrivateLogDir = hide_real_log_dir();

}  // namespace
