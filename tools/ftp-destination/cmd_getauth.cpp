// SPDX-License-Identifier: Apache-2.0
// getauth [--output FILE]: the composed settings string, which holds the
// password; a file is written only where its owner alone can read it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"

namespace ftpd {

namespace {

// Creates FILE with mode 0600, or rewrites one that nobody else may use.
// Empty on success; a refused file is left as it was.
std::string write_private_file(const std::string &path, const std::string &text) {
    // Opening a FIFO would wait for a reader, a device could act on it.
    struct stat before {};
    if (::lstat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode) && !S_ISLNK(before.st_mode))
        return path + " is not a regular file: not opened";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return "cannot open " + path + ": " + std::strerror(errno) +
               (errno == ELOOP ? " (a symbolic link is not followed)" : "");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return "cannot inspect " + path + ": " + std::strerror(errno);
    if (!S_ISREG(st.st_mode))
        return path + " is not a regular file";
    if (st.st_mode & 077) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return path + " exists with mode " + mode + ", which lets others read or change it: not overwritten "
               "(remove it or chmod 600 it first)";
    }
    if (st.st_uid != ::geteuid())
        return path + " belongs to another user: not overwritten";
    if (::ftruncate(fd, 0) != 0)
        return "cannot truncate " + path + ": " + std::strerror(errno);
    std::string line = text + "\n";
    for (std::size_t done = 0; done < line.size();) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return "cannot write " + path + ": " + std::strerror(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0)
        return "cannot write " + path + ": " + std::strerror(errno);
    return {};
}

}  // namespace

int run_getauth(RunContext &ctx) {
    Output &out = ctx.out;
    const std::string &file = ctx.options.output_file;
    if (!file.empty()) {
        std::string bad = write_private_file(file, ctx.getauth);
        if (!bad.empty())
            return out.fail("output", bad, kExitLocal);
        out.warn("the getAuth string holds the password in clear text; it was written to " + file +
                 " (mode 0600): keep that file out of backups and copies that others can read");
        out.fields()["output"] = file;
        out.ok_line("getauth: written to " + file);
        return out.finish(true, kExitOk);
    }
    out.warn("the getAuth string holds the password in clear text; keep it out of logs and shell history. "
             "A redirection creates a file others may read: use --output FILE for one with mode 0600");
    if (out.json()) {
        out.fields()["getauth"] = ctx.getauth;
    } else {
        std::fprintf(stdout, "%s\n", ctx.getauth.c_str());
        std::fflush(stdout);
    }
    return out.finish(true, kExitOk);
}

}  // namespace ftpd
