#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>

#include "plugin.h"

namespace ftpd {

// ---- Output ---------------------------------------------------------------

void Output::ok_line(const std::string &text) {
    if (json_)
        return;
    std::fprintf(stdout, "%s\n", text.c_str());
    std::fflush(stdout);
}

void Output::fail_line(const std::string &text) {
    if (json_)
        return;
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text.c_str());
}

void Output::info_line(const std::string &text) {
    if (json_)
        return;
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text.c_str());
}

void Output::warn(const std::string &text) {
    warnings_.push_back(text);
    std::fflush(stdout);
    std::fprintf(stderr, "warning: %s\n", text.c_str());
}

void Output::log(const std::vector<std::string> &lines, bool force) {
    if (!verbose_ && !force)
        return;
    for (const std::string &raw : lines) {
        std::string line = mask_secret(raw, secret_);
        log_.push_back(line);
        if (!json_) {
            std::fflush(stdout);
            std::fprintf(stderr, "  log: %s\n", line.c_str());
        }
    }
}

int Output::fail(const std::string &stage, const std::string &message, int status) {
    stage_ = stage;
    error_ = mask_secret(message, secret_);
    fail_line(operation_ + ": FAILED - " + error_);
    return finish(false, status);
}

int Output::finish(bool ok, int status) {
    if (finished_)
        return status;
    finished_ = true;
    if (!json_)
        return status;
    JsonObject top;
    if (operation_.empty())
        top.null("operation");
    else
        top.str("operation", operation_);
    top.boolean("ok", ok);
    if (!fields_.has("code"))
        top.null("code");
    if (!stage_.empty()) {
        if (!fields_.has("message"))
            top.str("message", error_);
        top.str("stage", stage_);
    } else if (!fields_.has("message")) {
        top.str("message", "");
    }
    top.merge(fields_);
    top.raw("warnings", json_string_array(warnings_));
    if (verbose_ || !log_.empty())
        top.raw("log", json_string_array(log_));
    std::fprintf(stdout, "%s\n", top.text().c_str());
    std::fflush(stdout);
    return status;
}

namespace {

// ---- helpers --------------------------------------------------------------

std::string quoted(const std::string &s) { return "'" + s + "'"; }

// A directory argument for list_v2: libcurl lists the parent of a path
// without a trailing slash.
std::string list_dir_arg(const std::string &dir) {
    if (dir.empty() || dir == "." || dir == "./")
        return "./";
    return dir.back() == '/' ? dir : dir + "/";
}

// Where a remote file's name is listed: "a/b/c" -> ("a/b/", "c").
std::pair<std::string, std::string> split_remote(const std::string &remote) {
    std::size_t slash = remote.rfind('/');
    if (slash == std::string::npos)
        return {"./", remote};
    return {remote.substr(0, slash + 1), remote.substr(slash + 1)};
}

bool listed(const std::vector<std::string> &names, const std::string &name) {
    for (const std::string &n : names) {
        if (n == name)
            return true;
        // Some servers answer NLST with paths.
        std::size_t slash = n.rfind('/');
        if (slash != std::string::npos && n.compare(slash + 1, std::string::npos, name) == 0)
            return true;
    }
    return false;
}

std::string local_problem_reading(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return "local file " + quoted(path) + ": " + std::strerror(errno);
    if (S_ISDIR(st.st_mode))
        return "local path " + quoted(path) + " is a directory";
    if (::access(path.c_str(), R_OK) != 0)
        return "local file " + quoted(path) + " cannot be read: " + std::strerror(errno);
    return {};
}

std::string local_problem_writing(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return "local path " + quoted(path) + " is a directory";
        if (::access(path.c_str(), W_OK) != 0)
            return "local file " + quoted(path) + " cannot be written: " + std::strerror(errno);
        return {};
    }
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (::stat(dir.c_str(), &st) != 0)
        return "local directory " + quoted(dir) + ": " + std::strerror(errno);
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return "local directory " + quoted(dir) + " is not writable: " + std::strerror(errno);
    return {};
}

// A short pointer for the operator, or empty.
std::string hint_for(const RunContext &ctx, Command op, const OpResult &r, const std::string &local) {
    const ConnectionSettings &s = ctx.settings;
    bool tls_active = s.tls && !s.passive;
    if (tls_active && (r.code == 56 || r.code == 55 || r.code == 35 || r.code == 28 || r.code == 12 ||
                       r.code == 13 || r.code == 18))
        return "TLS in active mode is broken in libcurl 7.88 (curl issue 10666); use --passive";
    switch (r.code) {
    case 1000:
        if (op == Command::Upload) {
            std::string p = local_problem_reading(local);
            return p.empty() ? "the plug-in refused the request; see its log lines with --verbose" : p;
        }
        if (op == Command::Download) {
            std::string p = local_problem_writing(local);
            return p.empty() ? "the plug-in refused the request; see its log lines with --verbose" : p;
        }
        return "the plug-in refused the request; see its log lines with --verbose";
    case 6: return "the host name " + quoted(s.host) + " does not resolve";
    case 7:
        return "nothing accepts connections on " + s.host + " port " + std::to_string(s.port) +
               " (server down, wrong port, or a firewall)";
    case 9: return "the remote directory does not exist or may not be entered (backup directory " +
                   quoted(s.dir) + ")";
    case 28: return "connect time-out is " + std::to_string(s.timeout) + " s (--timeout)";
    case 60:
        return "the plug-in checks the certificate against the system CA bundle and has no switch "
               "to skip that; a self-signed server certificate must be trusted by the system";
    case 64: return "the server does not do TLS: use --no-tls or enable TLS on the server";
    case 67:
    case 530:
        return "the server refused the login of user " + quoted(s.user) + ": check the user name and the password" +
               (s.tls ? std::string() : std::string(", or whether the server requires TLS (--tls)"));
    case 78: return "no such remote file under the backup directory " + quoted(s.dir);
    case 250: return "the server ended the transfer with 250; the plug-in accepts only 226 or 200";
    default: return {};
    }
}

void add_result_fields(JsonObject &j, const OpResult &r) {
    if (!r.returned) {
        j.null("code");
        j.str("message", "the plug-in returned no result block");
        return;
    }
    j.num("code", r.code);
    j.str("meaning", code_meaning(r.code));
    j.str("message", r.message);
}

std::string failure_text(const OpResult &r) {
    if (!r.returned)
        return "the plug-in returned no result block (out of memory in the plug-in)";
    return describe_code(r.code, r.message);
}

// Runs one plug-in call with the log watched; the lines go to the output.
OpResult watched(Output &out, const std::function<void *()> &call) {
    LogWatch watch;
    OpResult r = take_result(call());
    out.log(watch.lines());
    return r;
}

// Why init_v2 gave no handle, as far as can be told from outside.
std::string init_failure_reason(const std::vector<std::string> &lines) {
    std::string path = kPluginLogPath;
    std::string dir = path.substr(0, path.rfind('/'));
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return "init_v2 returned no handle: the plug-in's log directory " + dir + " " +
               (errno == ENOENT ? "does not exist" : std::string("is not usable: ") + std::strerror(errno)) +
               ". Create it (mkdir -p " + dir + ") and run again";
    if (::stat(path.c_str(), &st) == 0) {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0)
            return "init_v2 returned no handle: the log file " + path + " cannot be opened for appending: " +
                   std::strerror(errno);
        ::close(fd);
    } else if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        return "init_v2 returned no handle: the log file cannot be created in " + dir + ": " +
               std::strerror(errno);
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

// ---- one-shot operations --------------------------------------------------

int report_single(RunContext &ctx, Command op, const OpResult &r, const std::string &local) {
    Output &out = ctx.out;
    add_result_fields(out.fields(), r);
    const char *name = command_name(op);
    if (r.ok()) {
        out.ok_line(std::string(name) + ": OK");
        return out.finish(true, 0);
    }
    out.fail_line(std::string(name) + ": FAILED - " + failure_text(r));
    std::string hint = r.returned ? hint_for(ctx, op, r, local) : std::string();
    if (!hint.empty()) {
        out.info_line("hint: " + hint);
        out.fields().str("hint", hint);
    }
    return out.finish(false, 1);
}

int run_upload(RunContext &ctx, const Plugin &p, void *settings) {
    const std::string &local = ctx.options.args[0], &remote = ctx.options.args[1];
    ctx.out.fields().str("local", local).str("remote", remote);
    Session session(p);
    if (!session.get())
        return ctx.out.fail("session", "session_init_v2 returned no session", 1);
    OpResult r = watched(ctx.out, [&] { return p.upload_v2(local.c_str(), remote.c_str(), settings, session.get()); });
    return report_single(ctx, Command::Upload, r, local);
}

int run_download(RunContext &ctx, const Plugin &p, void *settings) {
    const std::string &remote = ctx.options.args[0], &local = ctx.options.args[1];
    ctx.out.fields().str("remote", remote).str("local", local);
    Session session(p);
    if (!session.get())
        return ctx.out.fail("session", "session_init_v2 returned no session", 1);
    OpResult r = watched(ctx.out, [&] { return p.download_v2(remote.c_str(), local.c_str(), settings, session.get()); });
    return report_single(ctx, Command::Download, r, local);
}

struct ListOutcome {
    OpResult result;
    std::vector<std::string> names;
};

ListOutcome list_names(Output &out, const Plugin &p, void *settings, const std::string &dir) {
    ListOutcome lo;
    lo.result = watched(out, [&] { return p.list_v2(dir.c_str(), settings); });
    if (lo.result.ok())
        lo.names = split_names(lo.result.data);
    return lo;
}

int run_delete(RunContext &ctx, const Plugin &p, void *settings) {
    const std::string &remote = ctx.options.args[0];
    Output &out = ctx.out;
    out.fields().str("remote", remote);
    OpResult r;
    {
        Session session(p);
        if (!session.get())
            return out.fail("session", "session_init_v2 returned no session", 1);
        r = watched(out, [&] { return p.delete_v2(remote.c_str(), settings, session.get()); });
    }
    if (!r.ok() || !ctx.options.verify)
        return report_single(ctx, Command::Delete, r, {});

    add_result_fields(out.fields(), r);
    auto [dir, name] = split_remote(remote);
    if (name.empty())
        return out.fail("verify", "cannot verify: " + quoted(remote) + " names no file", 1);
    ListOutcome lo = list_names(out, p, settings, dir);
    if (!lo.result.ok()) {
        out.fields().boolean("verified", false);
        out.fail_line("delete: UNCONFIRMED - delete_v2 reported OK, but listing " + quoted(dir) +
                      " failed: " + failure_text(lo.result));
        return out.finish(false, 1);
    }
    if (listed(lo.names, name)) {
        out.fields().boolean("verified", false);
        out.fail_line("delete: FAILED - delete_v2 reported OK, but " + quoted(name) + " is still listed in " +
                      quoted(dir) + " (the plug-in reports a delete as done whatever the server answered)");
        return out.finish(false, 1);
    }
    out.fields().boolean("verified", true);
    out.ok_line("delete: OK - " + quoted(name) + " is no longer listed in " + quoted(dir));
    return out.finish(true, 0);
}

int run_list(RunContext &ctx, const Plugin &p, void *settings) {
    std::string dir = list_dir_arg(ctx.options.args.empty() ? std::string(".") : ctx.options.args[0]);
    Output &out = ctx.out;
    out.fields().str("dir", dir);
    ListOutcome lo = list_names(out, p, settings, dir);
    if (!lo.result.ok())
        return report_single(ctx, Command::List, lo.result, {});
    add_result_fields(out.fields(), lo.result);
    out.fields().raw("names", json_string_array(lo.names));
    if (!out.json()) {
        for (const std::string &n : lo.names)
            std::fprintf(stdout, "%s\n", n.c_str());
        std::fflush(stdout);
        if (lo.names.empty())
            out.info_line("list: OK - no names in " + quoted(dir));
    }
    return out.finish(true, 0);
}

// ---- check ----------------------------------------------------------------

// A private scratch directory, removed with what it holds.
class ScratchDir {
public:
    ScratchDir() {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ftp-destination-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()))
            path_ = buf.data();
    }
    ~ScratchDir() {
        if (path_.empty())
            return;
        for (const std::string &f : files_)
            ::unlink(f.c_str());
        ::rmdir(path_.c_str());
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    bool ok() const { return !path_.empty(); }
    std::string file(const std::string &name) {
        files_.push_back(path_ + "/" + name);
        return files_.back();
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

bool write_file(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(f);
}

std::optional<std::string> read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

struct Step {
    std::string name;
    bool ok = false;
    std::optional<int> code;
    std::string message;
    std::string detail;
    std::string hint;
};

class CheckRun {
public:
    CheckRun(RunContext &ctx, const Plugin &p, void *settings) : ctx_(ctx), p_(p), settings_(settings) {}
    int run();

private:
    bool record(Step step);
    bool from_result(const std::string &name, const OpResult &r, const std::string &ok_detail);
    void cleanup(const std::string &remote, const std::string &dir, const std::string &name);
    int finish(bool ok);

    RunContext &ctx_;
    const Plugin &p_;
    void *settings_;
    std::vector<Step> steps_;
    JsonObject cleanup_;
    bool cleanup_done_ = false;
    bool cleanup_removed_ = false;
};

bool CheckRun::record(Step step) {
    std::string line = "check: " + step.name + ": ";
    if (step.ok) {
        ctx_.out.ok_line(line + "OK" + (step.detail.empty() ? "" : " - " + step.detail));
    } else {
        std::string why = step.code ? describe_code(*step.code, step.message) : std::string();
        if (!step.detail.empty())
            why = why.empty() ? step.detail : step.detail + ": " + why;
        ctx_.out.fail_line(line + "FAILED - " + why);
        if (!step.hint.empty())
            ctx_.out.info_line("hint: " + step.hint);
    }
    steps_.push_back(std::move(step));
    return steps_.back().ok;
}

bool CheckRun::from_result(const std::string &name, const OpResult &r, const std::string &ok_detail) {
    Step s;
    s.name = name;
    s.ok = r.ok();
    if (r.returned) {
        s.code = r.code;
        s.message = r.message;
    } else {
        s.detail = "the plug-in returned no result block";
    }
    if (s.ok) {
        s.detail = ok_detail;
    } else if (r.returned && name == "download" && (r.code == 78 || r.code == 19 || r.code == 550)) {
        // The probe was uploaded and listed a moment ago: it exists.
        s.hint = "the server refuses to send back the file just stored: check the user's read permission";
    } else if (r.returned && r.code != 1000) {
        s.hint = hint_for(ctx_, Command::Check, r, {});
    }
    return record(std::move(s));
}

void CheckRun::cleanup(const std::string &remote, const std::string &dir, const std::string &name) {
    cleanup_done_ = true;
    // A fresh session: the failed step may have left the old one mid-way.
    Session session(p_);
    cleanup_.str("probe", remote);
    if (!session.get()) {
        cleanup_.boolean("removed", false).str("detail", "no session for the clean-up");
        ctx_.out.fail_line("check: cleanup: no session; remove " + quoted(remote) + " by hand");
        return;
    }
    OpResult d = watched(ctx_.out, [&] { return p_.delete_v2(remote.c_str(), settings_, session.get()); });
    std::string delete_said = d.ok() ? std::string() : " (delete: " + failure_text(d) + ")";
    ListOutcome lo = list_names(ctx_.out, p_, settings_, dir);
    if (!lo.result.ok()) {
        cleanup_.null("removed").str("detail", "listing to confirm failed" + delete_said);
        ctx_.out.info_line("check: cleanup: could not confirm by a listing (" + failure_text(lo.result) + ")" +
                           delete_said + "; " + quoted(remote) + " may remain");
    } else if (listed(lo.names, name)) {
        cleanup_.boolean("removed", false).str("detail", "the probe is still listed" + delete_said);
        ctx_.out.info_line("check: cleanup: the probe " + quoted(remote) + " is still there" + delete_said +
                           "; remove it by hand");
    } else {
        cleanup_removed_ = true;
        cleanup_.boolean("removed", true).str("detail", d.ok() ? "probe deleted" : "probe not on the server");
        ctx_.out.info_line("check: cleanup: probe " + quoted(remote) + (d.ok() ? " removed" : " is not on the server"));
    }
}

int CheckRun::finish(bool ok) {
    Output &out = ctx_.out;
    std::string steps = "[";
    std::string failed;
    for (std::size_t i = 0; i < steps_.size(); ++i) {
        const Step &s = steps_[i];
        JsonObject j;
        j.str("step", s.name).boolean("ok", s.ok);
        if (s.code) {
            j.num("code", *s.code).str("meaning", code_meaning(*s.code)).str("message", s.message);
        } else {
            j.null("code");
        }
        j.str("detail", s.detail);
        if (!s.hint.empty())
            j.str("hint", s.hint);
        steps += (i ? "," : "") + j.text();
        if (!s.ok && failed.empty())
            failed = s.name;
    }
    steps += "]";
    if (failed.empty()) {
        out.fields().num("code", 0).str("message", "");
    } else {
        for (const Step &s : steps_)
            if (s.name == failed && !s.ok) {
                if (s.code)
                    out.fields().num("code", *s.code).str("meaning", code_meaning(*s.code)).str("message", s.message);
                else
                    out.fields().null("code").str("message", s.detail);
                break;
            }
    }
    out.fields().raw("steps", steps);
    if (failed.empty())
        out.fields().null("failed_step");
    else
        out.fields().str("failed_step", failed);
    if (cleanup_done_)
        out.fields().raw("cleanup", cleanup_.text());
    if (ok) {
        out.ok_line("check: OK - upload, list, download, compare, delete and confirm passed");
        return out.finish(true, 0);
    }
    out.fail_line("check: FAILED at step '" + failed + "'");
    return out.finish(false, 1);
}

int CheckRun::run() {
    Output &out = ctx_.out;
    std::string arg = ctx_.options.args.empty() ? std::string() : ctx_.options.args[0];
    std::string dir = list_dir_arg(arg);
    std::string prefix = dir == "./" ? std::string() : dir;

    std::random_device rd;
    std::mt19937_64 rng((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
    char id[17];
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(rng()));
    std::string name = std::string("ftp-destination-check-") + id + ".probe";
    std::string remote = prefix + name;
    std::string content(4096 + rng() % 4096, '\0');
    for (char &c : content)
        c = static_cast<char>(rng() & 0xFF);

    out.fields().str("dir", dir).str("probe", remote);
    ScratchDir scratch;
    if (!scratch.ok())
        return out.fail("local", std::string("cannot create a scratch directory: ") + std::strerror(errno), 1);
    std::string up = scratch.file("probe.up"), down = scratch.file("probe.down");
    if (!write_file(up, content))
        return out.fail("local", "cannot write the probe file " + up, 1);

    // One session for upload, download and delete, as a backup host keeps it.
    Session session(p_);
    if (!session.get())
        return out.fail("session", "session_init_v2 returned no session", 1);

    OpResult r = watched(out, [&] { return p_.upload_v2(up.c_str(), remote.c_str(), settings_, session.get()); });
    if (!from_result("upload", r, quoted(remote) + ", " + std::to_string(content.size()) + " bytes")) {
        // Refused before any connection: nothing can be on the server.
        static const int kNothingStored[] = {6, 7, 35, 60, 64, 67, 1000, 1001};
        bool maybe_stored = r.returned;
        for (int c : kNothingStored)
            maybe_stored = maybe_stored && r.code != c;
        if (maybe_stored)
            cleanup(remote, dir, name);
        return finish(false);
    }

    ListOutcome lo = list_names(out, p_, settings_, dir);
    if (!lo.result.ok()) {
        from_result("list", lo.result, {});
        cleanup(remote, dir, name);
        return finish(false);
    }
    if (!listed(lo.names, name)) {
        Step s;
        s.name = "list";
        s.detail = "the listing of " + quoted(dir) + " (" + std::to_string(lo.names.size()) +
                   " names) does not contain " + quoted(name);
        record(std::move(s));
        cleanup(remote, dir, name);
        return finish(false);
    }
    record({"list", true, 0, {}, quoted(dir) + " lists the probe", {}});

    r = watched(out, [&] { return p_.download_v2(remote.c_str(), down.c_str(), settings_, session.get()); });
    if (!from_result("download", r, std::to_string(content.size()) + " bytes expected")) {
        cleanup(remote, dir, name);
        return finish(false);
    }

    std::optional<std::string> got = read_file(down);
    Step cmp;
    cmp.name = "compare";
    if (!got) {
        cmp.detail = "the downloaded file " + down + " cannot be read";
    } else if (*got == content) {
        cmp.ok = true;
        cmp.detail = std::to_string(content.size()) + " bytes identical";
    } else {
        std::size_t at = 0;
        while (at < got->size() && at < content.size() && (*got)[at] == content[at])
            ++at;
        cmp.detail = "downloaded " + std::to_string(got->size()) + " bytes, uploaded " +
                     std::to_string(content.size()) + "; first difference at byte " + std::to_string(at);
    }
    if (!record(std::move(cmp))) {
        cleanup(remote, dir, name);
        return finish(false);
    }

    r = watched(out, [&] { return p_.delete_v2(remote.c_str(), settings_, session.get()); });
    if (!from_result("delete", r, {})) {
        cleanup(remote, dir, name);
        return finish(false);
    }

    lo = list_names(out, p_, settings_, dir);
    if (!lo.result.ok()) {
        from_result("confirm", lo.result, {});
        return finish(false);
    }
    if (listed(lo.names, name)) {
        Step s;
        s.name = "confirm";
        s.detail = "delete_v2 reported OK but " + quoted(dir) + " still lists the probe (the plug-in "
                   "reports a delete as done whatever the server answered)";
        record(std::move(s));
        cleanup(remote, dir, name);
        if (cleanup_removed_)
            out.info_line("check: note: a delete on a fresh session removed the probe; the delete on "
                          "the session used for upload and download did not");
        return finish(false);
    }
    record({"confirm", true, 0, {}, "the probe is gone", {}});
    return finish(true);
}

}  // namespace

// ---- entry ----------------------------------------------------------------

int run_plugin_command(RunContext &ctx) {
    Output &out = ctx.out;
    std::string error;
    std::unique_ptr<Plugin> plugin = Plugin::load(ctx.options.plugin, error);
    if (!plugin)
        return out.fail("plugin", error, 1);
    out.fields().str("plugin", plugin->path());
    if (out.verbose()) {
        std::string curl = plugin->curl_version();
        out.info_line("plug-in: " + plugin->path() + " (interface 2" + (curl.empty() ? "" : ", " + curl) + ")");
    }
    if (!plugin->valid_init_param(ctx.getauth.c_str()))
        return out.fail("init", "valid_init_param refused the settings string", 1);

    LogWatch watch;
    SettingsHandle settings(*plugin, ctx.getauth);
    std::vector<std::string> init_lines = watch.lines();
    if (!settings.get()) {
        out.log(init_lines);
        return out.fail("init", init_failure_reason(init_lines), 1);
    }
    out.log(init_lines);

    switch (ctx.options.command) {
    case Command::Upload: return run_upload(ctx, *plugin, settings.get());
    case Command::Download: return run_download(ctx, *plugin, settings.get());
    case Command::Delete: return run_delete(ctx, *plugin, settings.get());
    case Command::List: return run_list(ctx, *plugin, settings.get());
    case Command::Check: return CheckRun(ctx, *plugin, settings.get()).run();
    default: return out.fail("usage", "not a plug-in command", 2);
    }
}

}  // namespace ftpd
