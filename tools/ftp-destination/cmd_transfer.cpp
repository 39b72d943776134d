// SPDX-License-Identifier: Apache-2.0
// upload and download, with '-' for standard input and standard output.
// The plug-in reads and writes regular files only, so both are spooled
// through a private temporary file: an upload can then be retried from the
// start, and a download reaches standard output only once it is whole.
// Local paths reach the plug-in absolute: its log lines, which every process
// shares, then name this run's file and not another's of the same name.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include "commands.h"
#include "scratch_dir.h"

namespace ftpd {

namespace {

std::string base_name(const std::string &path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Copies everything from one descriptor to another; empty on success.
std::string copy_all(int from, int to, const std::string &from_name, const std::string &to_name) {
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n == 0)
            return {};
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return "cannot read " + from_name + ": " + std::strerror(errno);
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return "cannot write " + to_name + ": " + std::strerror(errno);
            }
            done += w;
        }
    }
}

std::string absolute(const std::string &path) {
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd))
        return path;
    return std::string(cwd) + "/" + path;
}

// Logs in and lists the target directory before a stream is read, so that a
// wrong password or host does not wait for the stream's end. A directory the
// upload would create is no failure; a refused login, an untrusted
// certificate, a server without TLS or no connection are.
bool cannot_log_in(const OpResult &probe) {
    if (probe.ok() || !probe.returned)
        return false;
    int status = exit_status_for(probe);
    return status == kExitLogin || status == kExitCertificate || status == kExitNetwork || probe.code == 64;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    // Closes now and reports a failed close (a full disk shows there too).
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

}  // namespace

int run_upload(RunContext &ctx, const Plugin &p, void *settings) {
    const std::string &arg = ctx.options.args[0], &remote = ctx.options.args[1];
    Output &out = ctx.out;
    out.fields()["local"] = arg;
    out.fields()["remote"] = remote;
    std::optional<ScratchDir> scratch;
    std::string local = absolute(arg);
    if (arg == kStdioPath) {
        std::string dir = split_remote(remote).first;
        OpResult probe = list_names(out, p, settings, dir, "upload: logging in, listing " + dir).result;
        if (cannot_log_in(probe))
            return report_single(ctx, Command::Upload, probe, arg, dir);
        scratch.emplace();
        if (!scratch->ok())
            return out.fail("local", std::string("cannot create a temporary directory: ") + std::strerror(errno), kExitLocal);
        local = scratch->file("stdin");
        Fd spool(::open(local.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (spool.get() < 0)
            return out.fail("local", "cannot create " + local + ": " + std::strerror(errno), kExitLocal);
        std::string bad = copy_all(STDIN_FILENO, spool.get(), "standard input", local);
        if (bad.empty() && !spool.close())
            bad = "cannot write " + local + ": " + std::strerror(errno);
        if (!bad.empty())
            return out.fail("local", bad, kExitLocal);
    }
    Session session(p);
    if (!session.get())
        return out.fail("session", "session_init_v2 returned no session", kExitFailed);
    std::string label = "upload " + (arg == kStdioPath ? std::string("standard input") : base_name(local));
    OpResult r = watched(out, upload_plan(label, local, remote),
                         [&] { return p.upload_v2(local.c_str(), remote.c_str(), settings, session.get()); });
    return report_single(ctx, Command::Upload, r, local, remote);
}

int run_download(RunContext &ctx, const Plugin &p, void *settings) {
    const std::string &remote = ctx.options.args[0], &arg = ctx.options.args[1];
    Output &out = ctx.out;
    out.fields()["remote"] = remote;
    out.fields()["local"] = arg;
    std::optional<ScratchDir> scratch;
    std::string local = absolute(arg);
    bool to_stdout = arg == kStdioPath;
    if (to_stdout) {
        scratch.emplace();
        if (!scratch->ok())
            return out.fail("local", std::string("cannot create a temporary directory: ") + std::strerror(errno), kExitLocal);
        local = scratch->file("download");
    }
    OpResult r;
    {
        Session session(p);
        if (!session.get())
            return out.fail("session", "session_init_v2 returned no session", kExitFailed);
        r = watched(out, download_plan("download " + base_name(remote), remote, local),
                    [&] { return p.download_v2(remote.c_str(), local.c_str(), settings, session.get()); });
    }
    if (r.ok() && to_stdout) {
        // A reader that went away is a failed restore, not a signal death.
        std::signal(SIGPIPE, SIG_IGN);
        Fd in(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
        std::string bad = in.get() < 0 ? "cannot open " + local + ": " + std::strerror(errno)
                                       : copy_all(in.get(), STDOUT_FILENO, local, "standard output");
        if (!bad.empty()) {
            add_result_fields(out.fields(), r);
            return out.fail("local", bad, kExitLocal);
        }
    }
    return report_single(ctx, Command::Download, r, local, remote);
}

}  // namespace ftpd
