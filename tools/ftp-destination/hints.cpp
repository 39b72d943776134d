// SPDX-License-Identifier: Apache-2.0
#include "hints.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "proxy.h"

namespace ftpd {

std::string in_quotes(const std::string &s) { return "'" + s + "'"; }

std::string stall_rule_text() {
    return "less than 1 byte/s for " + std::to_string(kStallSeconds) + " s, or a reply later than " +
           std::to_string(kReplySeconds) + " s";
}

bool stalled(const ConnectionSettings &s, const OpResult &r) {
    // Connecting ends within --timeout; an attempt that ran longer ended by the stall rule.
    return r.returned && r.code == 28 && r.final_attempt_seconds > s.timeout + 2;
}

// stat follows symbolic links, so a link to a regular file passes. The tests go from existence to
// type to permission, so the most basic problem is the one reported.
std::string local_problem_reading(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return "local file " + in_quotes(path) + ": " + std::strerror(errno);
    if (S_ISDIR(st.st_mode))
        return "local path " + in_quotes(path) + " is a directory";
    // The plug-in could neither announce a stream's size nor read it again for a retry.
    if (!S_ISREG(st.st_mode))
        return "local path " + in_quotes(path) +
               " is not a regular file (a pipe, FIFO or device); to upload standard input, use 'upload - REMOTE'";
    if (::access(path.c_str(), R_OK) != 0)
        return "local file " + in_quotes(path) + " cannot be read: " + std::strerror(errno);
    return {};
}

// A remote path that names a directory: the plug-in moves files only.
std::string remote_problem(const std::string &remote) {
    // Judges by the text alone: "a/b/" is refused, while "a/b" and an empty path pass, whatever
    // the server holds there.
    if (!remote.empty() && remote.back() == '/')
        return "remote path " + in_quotes(remote) + " names a directory, not a file";
    return {};
}

// An existing target needs write permission on itself; its directory is looked at only when stat
// finds no file. Unlike the upload check, this one lets devices and pipes pass.
std::string local_problem_writing(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return "local path " + in_quotes(path) + " is a directory";
        if (::access(path.c_str(), W_OK) != 0)
            return "local file " + in_quotes(path) + " cannot be written: " + std::strerror(errno);
        return {};
    }
    // The directory that would hold the new file: "out.bin" gives ".", "/out.bin" gives "/", and
    // "a/b/out.bin" gives "a/b".
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (::stat(dir.c_str(), &st) != 0)
        return "local directory " + in_quotes(dir) + ": " + std::strerror(errno);
    // Creating a file needs both write and search permission on the directory.
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return "local directory " + in_quotes(dir) + " is not writable: " + std::strerror(errno);
    return {};
}

Hint hint_for(const ConnectionSettings &s, Command op, const OpResult &r, const std::string &local,
              const std::string &remote) {
    bool tls_active = s.tls && !s.passive;
    if (tls_active && (r.code == 56 || r.code == 55 || r.code == 35 || r.code == 28 || r.code == 12 ||
                       r.code == 13 || r.code == 18))
        return "TLS in active mode is broken in libcurl 7.88 (curl issue 10666); use --passive";
    const std::string &reply = r.server_reply;
    auto refused = [&](const char *what) {
        return "the server refused to " + std::string(what) + (remote.empty() ? "" : " " + in_quotes(remote)) +
               ", saying \"" + reply + "\"";
    };
    switch (r.code) {
    case 1000: {
        std::string p = op == Command::List ? std::string() : remote_problem(remote);
        if (!p.empty())
            return {p};
        if (op == Command::Upload) p = local_problem_reading(local);
        if (op == Command::Download) p = local_problem_writing(local);
        if (!p.empty())
            return {p, true};
        if (!r.local_failure.empty())
            return {"the plug-in says: " + r.local_failure, true};
        return {"the plug-in refused the request; see its log lines with --verbose"};
    }
    case 42:
        // An upload's only callback that gives up is the one reading the source.
        if (op == Command::Upload)
            return {"reading the local file " + in_quotes(local) + " failed during the upload", true};
        return {};
    case 5:
        if (std::string proxy = proxy_words(); !proxy.empty())
            return "the host name of " + proxy + " does not resolve";
        return {};
    case 6: return "the host name " + in_quotes(s.host) + " does not resolve";
    case 7:
        if (std::string proxy = proxy_words(); !proxy.empty())
            return "could not connect through " + proxy + ": nothing accepts connections on the proxy (proxy "
                   "down, wrong port, or a firewall), or it could not reach " + s.host + " port " +
                   std::to_string(s.port);
        return "nothing accepts connections on " + s.host + " port " + std::to_string(s.port) +
               " (server down, wrong port, or a firewall)";
    case 97:
        if (std::string proxy = proxy_words(); !proxy.empty())
            return proxy + " did not connect to " + s.host + " port " + std::to_string(s.port) +
                   ": check that the proxy may reach the server, and the server itself";
        return {};
    case 9:
        if (!reply.empty())
            return refused("enter the directory of");
        return "the remote directory does not exist or may not be entered (backup directory " + in_quotes(s.dir) + ")";
    case 28:
        if (stalled(s, r))
            return "the transfer stalled after the connection was made: the plug-in ends an attempt at " +
                   stall_rule_text() + " (its stall rule; --timeout, " + std::to_string(s.timeout) +
                   " s, bounds only connecting). Check the server's load and the network between";
        return "connect time-out is " + std::to_string(s.timeout) + " s (--timeout)";
    case 60:
    case 83:
        return {"the plug-in checks the server's certificate against the system's CA certificates and has "
                "no switch to skip that. To trust a private CA (or a self-signed server certificate) on "
                "Debian, copy its PEM file as NAME.crt into /usr/local/share/ca-certificates/ and run "
                "update-ca-certificates as root; check also that --host is a name the certificate holds"};
    case 64: return "the server does not do TLS: use --no-tls or enable TLS on the server";
    case 67:
    case 530:
        return "the server refused the login of user " + in_quotes(s.user) + ": check the user name and the password" +
               (s.tls ? std::string() : std::string(", or whether the server requires TLS (--tls)"));
    case 19:
    case 78:
        // libcurl says "not found" for any refused RETR: only the reply tells.
        if (!reply.empty())
            return refused(op == Command::List ? "list" : "send");
        return "no such remote file under the backup directory " + in_quotes(s.dir);
    case 21:
        if (!reply.empty())
            return refused(op == Command::Delete ? "delete" : "carry out a command for");
        return {};
    case 25:
        if (!reply.empty())
            return refused("store");
        return "the server refused the upload: check the user's write permission and the directory";
    default: return {};
    }
}

namespace {

bool in_group(gid_t gid) {
    if (::getegid() == gid)
        return true;
    int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? static_cast<std::size_t>(n) : 0);
    n = ::getgroups(n, groups.data());
    for (int i = 0; i < n; ++i)
        if (groups[static_cast<std::size_t>(i)] == gid)
            return true;
    return false;
}

std::string group_name(gid_t gid) {
    const group *g = ::getgrgid(gid);
    return g ? g->gr_name : std::to_string(gid);
}

// For a log that this user may not write: what to change. `file` is null
// where the file could not be looked at. Joining a group is advised only to
// a user who is not in it already.
std::string group_advice(const std::string &path, const struct stat *file, const std::string &dir,
                         const struct stat &dir_st, int err) {
    if (err != EACCES)
        return {};
    const passwd *pw = ::getpwuid(::geteuid());
    std::string user = pw ? pw->pw_name : "USER";
    if (file) {
        if (dir_st.st_gid != 0 && file->st_gid != dir_st.st_gid && in_group(dir_st.st_gid) &&
            !in_group(file->st_gid))
            return ". The log file belongs to group " + group_name(file->st_gid) + ", not to the log directory's group " +
                   group_name(dir_st.st_gid) + ", which " + user + " is in: give it the directory's group (chgrp " +
                   group_name(dir_st.st_gid) + " " + path + ", as root)";
        if (file->st_gid != 0 && in_group(file->st_gid))
            return ". " + user + " is in the log file's group " + group_name(file->st_gid) +
                   ", to which its mode gives no write access: chmod g+w " + path + " (as root)";
    } else if (dir_st.st_gid != 0 && in_group(dir_st.st_gid)) {
        return ". " + user + " is in the log directory's group " + group_name(dir_st.st_gid) +
               ", to which its mode gives no write access: chmod g+wx " + dir + " (as root)";
    }
    gid_t gid = file ? file->st_gid : dir_st.st_gid;
    if (gid == 0)
        return {};
    std::string name = group_name(gid);
    return std::string(". The log ") + (file ? "file" : "directory") + " belongs to group " + name +
           ": make the user that runs this a member (adduser " + user + " " + name + ") and log in again";
}

}  // namespace

std::string init_failure_reason(const std::vector<std::string> &lines) {
    std::string path = kPluginLogPath;
    std::string dir = path.substr(0, path.rfind('/'));
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return "init_v2 returned no handle: the plug-in's log directory " + dir + " " +
               (errno == ENOENT ? "does not exist" : std::string("is not usable: ") + std::strerror(errno)) +
               ". Create it (mkdir -p " + dir + ") and run again";
    struct stat dir_st = st;
    if (::stat(path.c_str(), &st) == 0) {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            return "init_v2 returned no handle: the log file " + path + " cannot be opened for appending: " +
                   std::strerror(err) + group_advice(path, &st, dir, dir_st, err);
        }
        ::close(fd);
    } else if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        int err = errno;
        return "init_v2 returned no handle: the log file cannot be created in " + dir + ": " +
               std::strerror(err) + group_advice(path, nullptr, dir, dir_st, err);
    }
    // The plug-in names its reason in the lines it wrote before closing the log.
    std::string reasons;
    for (const std::string &line : lines) {
        std::size_t dash = line.find(" - ");
        std::size_t colon = dash == std::string::npos ? dash : line.find(": ", dash + 3);
        std::string text = colon == std::string::npos ? line : line.substr(colon + 2);
        reasons += (reasons.empty() ? "" : "; ") + text;
    }
    if (reasons.empty())
        return "init_v2 returned no handle and wrote no log line (the settings string was refused "
               "before the log was opened, or libcurl could not be initialised)";
    return "init_v2 refused the settings: " + reasons;
}

}  // namespace ftpd
