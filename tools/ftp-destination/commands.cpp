// SPDX-License-Identifier: Apache-2.0
#include "commands.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>

#include "hints.h"
#include "log_lines.h"
#include "report.h"

namespace ftpd {

namespace {

// TLS failures happen after the last reply the plug-in logs (the one to
// AUTH TLS): that reply is no cause and is not shown.
bool reply_after_tls_failure(int code) {
    switch (code) {
    case 35: case 58: case 59: case 60: case 77: case 80: case 83: case 91: return true;
    default: return false;
    }
}

// The time of a log line ("YYYY/MM/DD HH:MM:SS - ..."), or -1.
std::time_t line_time(const std::string &line) {
    // "2024/01/02 03:04:05" is exactly 19 characters; a shorter line or one that does not parse
    // gives -1, which final_attempt_start skips.
    std::tm tm{};
    if (line.size() < 19 || !::strptime(line.substr(0, 19).c_str(), "%Y/%m/%d %H:%M:%S", &tm))
        return -1;
    // Lets mktime work out daylight saving time; the 0 left by tm{} would shift summer times by an
    // hour.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// When the operation's last attempt began: after the last pause its lines name.
std::time_t final_attempt_start(const std::vector<std::string> &lines, const AttemptFilter &filter,
                                std::time_t started) {
    // Each line naming a pause moves the start on, so the last one wins. Started at 100, a line at
    // 110 with delay_ms 5000 gives 115; a call ending at 130 then counts 15 seconds, not 30.
    // Fractions of a second are dropped.
    std::time_t start = started;
    for (const std::string &line : lines) {
        std::optional<AttemptLine> a = parse_attempt_line(line, filter);
        std::time_t at = line_time(line);
        if (a && !a->is_reply && a->delay_ms >= 0 && at >= 0)
            start = at + a->delay_ms / 1000;
    }
    return start;
}

}  // namespace

// Runs the call between two clock readings, then fills the result from the log lines it left:
// duration of the last attempt, proof, server reply, local failure and notes. The reply and local
// failure are looked up only for a failed call that returned a result block.
OpResult watched(Output &out, const ProgressPlan &plan, const std::function<void *()> &call) {
    // Must exist before the call, since its lines are collected from here on.
    LogWatch watch;
    OpResult r;
    std::time_t started, ended;
    {
        // This block ends the live line before the collected log lines are written, so the two do
        // not mix on the terminal.
        std::optional<ProgressLine> live;
        if (out.progress())
            live.emplace(plan, watch.start());
        started = std::time(nullptr);
        r = take_result(call());
        ended = std::time(nullptr);
    }
    std::vector<std::string> lines = watch.lines();
    r.final_attempt_seconds = static_cast<long>(ended - final_attempt_start(lines, plan.attempts, started));
    // Proof is sought in the full set of lines, before the channel-only ones are removed;
    // everything below sees the reduced set.
    if (r.ok())
        r.proof = proof_of(lines, plan.attempts.type, plan.attempts.local, plan.attempts.remote);
    lines.erase(std::remove_if(lines.begin(), lines.end(), channel_only_line), lines.end());
    out.log(lines);
    if (!r.ok() && r.returned && !reply_after_tls_failure(r.code))
        r.server_reply = last_server_reply(lines, plan.attempts, r.code);
    if (!r.ok() && r.returned)
        r.local_failure = local_file_failure(lines, plan.attempts.local);
    r.notes = operation_notes(lines, plan.attempts);
    return r;
}

ProgressPlan upload_plan(const std::string &label, const std::string &local, const std::string &remote) {
    return {label, {"UPLOAD", local, remote}, ProgressPlan::Bytes::ReadPosition, local};
}

// Parameters come remote first, as in the call itself, but the attempt filter takes local before
// remote: swapping them would match no line of this transfer.
ProgressPlan download_plan(const std::string &label, const std::string &remote, const std::string &local) {
    return {label, {"DOWNLOAD", local, remote}, ProgressPlan::Bytes::WrittenFile, local};
}

// A delete has no local file and no byte count, so both are left empty.
ProgressPlan delete_plan(const std::string &label, const std::string &remote) {
    return {label, {"DELETE", "", remote}, ProgressPlan::Bytes::None, {}};
}

ProgressPlan list_plan(const std::string &label, const std::string &dir) {
    return {label, {"LIST", "", dir}, ProgressPlan::Bytes::None, {}};
}

// Without a result block, code is null and there is no meaning, reply or notes field. The reply
// and notes are also left out when empty.
void add_result_fields(Json &j, const OpResult &r) {
    if (!r.returned) {
        j["code"] = nullptr;
        j["message"] = "the plug-in returned no result block";
        return;
    }
    j["code"] = r.code;
    j["meaning"] = code_meaning(r.code, r.listing);
    j["message"] = r.message;
    if (!r.server_reply.empty())
        j["server_reply"] = r.server_reply;
    if (!r.notes.empty())
        j["notes"] = r.notes;
}

void show_notes(Output &out, const OpResult &r) {
    for (const std::string &note : r.notes)
        out.info_line("note: " + note);
}

namespace {

// A refused DELE is "missing" only where the server's reply says so: vsftpd
// answers every refusal "550 Delete operation failed.".
bool reply_says_missing(const std::string &reply) {
    // Lowers ASCII letters only, so the match does not depend on the locale.
    std::string lower;
    for (char c : reply)
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const char *words : {"no such file", "not found", "does not exist", "doesn't exist"})
        if (lower.find(words) != std::string::npos)
            return true;
    return false;
}

}  // namespace

// Code 21 with "550 No such file" gives kExitRemoteMissing; with "550 Delete operation failed." it
// stays kExitRefused, as the code table says.
int exit_status_for(const OpResult &r) {
    if (r.returned && r.code == 21 && reply_says_missing(r.server_reply))
        return kExitRemoteMissing;
    return r.returned ? exit_status_for_code(r.code) : kExitFailed;
}

std::string failure_text(const OpResult &r) {
    if (!r.returned)
        return "the plug-in returned no result block (out of memory in the plug-in)";
    return describe_code(r.code, r.message, r.listing);
}

// Null covers a failed call, no stated proof and the explicit "none"; other proofs pass through
// unchanged.
Json verified_field(const OpResult &r) {
    if (!r.ok() || r.proof.empty() || r.proof == "none")
        return nullptr;
    return r.proof;
}

// A proof of "sha256" reads ", verified by the server's SHA-256". An empty proof claims nothing,
// whereas a proof that is neither a digest nor "size" reads as unchecked.
std::string proof_text(const OpResult &r) {
    static const std::pair<const char *, const char *> kDigests[] = {
        {"sha256", "SHA-256"}, {"sha512", "SHA-512"}, {"sha1", "SHA-1"}, {"md5", "MD5"}, {"crc32", "CRC-32"}};
    if (r.proof.empty())
        return {};
    for (const auto &[proof, name] : kDigests)
        if (r.proof == proof)
            return std::string(", verified by the server's ") + name;
    if (r.proof == "size")
        return ", size checked";
    // The reason is found by its wording in the notes, so a change to that phrase in the notes
    // must be made here too.
    for (const std::string &note : r.notes)
        if (note.find("does not answer SIZE") != std::string::npos)
            return ", unchecked: the server answers no SIZE";
    return ", unchecked";
}

// Common end of the single commands: writes the fields, then the OK or FAILED line, notes, server
// reply and hint, and returns the exit status. Only upload and download get a "verified" field.
int report_single(RunContext &ctx, Command op, const OpResult &r, const std::string &local,
                  const std::string &remote) {
    Output &out = ctx.out;
    add_result_fields(out.fields(), r);
    const char *name = command_name(op);
    bool transfer = op == Command::Upload || op == Command::Download;
    if (transfer)
        out.fields()["verified"] = verified_field(r);
    if (r.ok()) {
        out.ok_line(std::string(name) + ": OK" + (transfer ? proof_text(r) : std::string()));
        show_notes(out, r);
        return out.finish(true, kExitOk);
    }
    // Replaces the meaning that add_result_fields has just stored, so it has to come after that
    // call.
    if (stalled(ctx.settings, r)) {
        // libcurl's words for code 28 blame connecting; this attempt got further.
        out.fields()["meaning"] = "stalled: " + stall_rule_text();
        out.fail_line(std::string(name) + ": FAILED - code 28 (stalled: " + stall_rule_text() + ") - " + r.message);
    } else {
        out.fail_line(std::string(name) + ": FAILED - " + failure_text(r));
    }
    show_notes(out, r);
    Hint hint = r.returned ? hint_for(ctx.settings, op, r, local, remote) : Hint{};
    // The reply gets its own line only if the hint does not already quote it.
    if (!r.server_reply.empty() && hint.text.find(r.server_reply) == std::string::npos)
        out.info_line("server reply: " + r.server_reply);
    if (!hint.text.empty()) {
        out.info_line("hint: " + hint.text);
        out.fields()["hint"] = hint.text;
    }
    // A local cause found by the hint outranks the code: 1000 alone would give kExitFailed.
    return out.finish(false, hint.local_problem ? kExitLocal : exit_status_for(r));
}

// "a" becomes "a/", "a/" stays, and the three spellings of the current directory become "./".
std::string list_dir_arg(const std::string &dir) {
    if (dir.empty() || dir == "." || dir == "./")
        return "./";
    return dir.back() == '/' ? dir : dir + "/";
}

// The slash stays with the directory, so it can go to list_v2 unchanged. "c" gives ("./", "c"),
// and "a/" gives ("a/", "") with an empty name callers must check for.
std::pair<std::string, std::string> split_remote(const std::string &remote) {
    std::size_t slash = remote.rfind('/');
    if (slash == std::string::npos)
        return {"./", remote};
    return {remote.substr(0, slash + 1), remote.substr(slash + 1)};
}

// Compares the whole last component: "a/b/c" matches "c", but "a/b/xc" does not.
bool listed(const std::vector<std::string> &names, const std::string &name) {
    for (const std::string &n : names) {
        if (n == name)
            return true;
        std::size_t slash = n.rfind('/');
        if (slash != std::string::npos && n.compare(slash + 1, std::string::npos, name) == 0)
            return true;
    }
    return false;
}

ListOutcome list_names(Output &out, const Plugin &p, void *settings, const std::string &dir,
                       const std::string &label) {
    ListOutcome lo;
    lo.result = watched(out, list_plan(label, dir), [&] { return p.list_v2(dir.c_str(), settings); });
    // Set after watched, which returns a fresh result; the code's meaning and failure text are
    // worded by this flag.
    lo.result.listing = true;
    if (lo.result.ok())
        lo.names = split_names(lo.result.data);
    return lo;
}

// Loads the plug-in, has it check the settings string, initialises it and dispatches the command.
// A failure at any step returns before a command runs.
int run_plugin_command(RunContext &ctx) {
    Output &out = ctx.out;
    std::string error;
    std::unique_ptr<Plugin> plugin = Plugin::load(ctx.options.plugin, error);
    if (!plugin)
        return out.fail("plugin", error, kExitFailed);
    out.fields()["plugin"] = plugin->path();
    if (out.verbose()) {
        std::string curl = plugin->curl_version();
        out.info_line("plug-in: " + plugin->path() + " (interface 2" + (curl.empty() ? "" : ", " + curl) + ")");
    }
    if (!plugin->valid_init_param(ctx.getauth.c_str()))
        return out.fail("init", "valid_init_param refused the settings string", kExitFailed);

    log_source::open_own_lines();
    // Created ahead of the settings handle so that lines logged during initialisation are caught;
    // init_failure_reason explains a null handle from them.
    LogWatch watch;
    // Declared after the plug-in and so destroyed before it. Commands get the bare pointer, valid
    // only until this function returns.
    SettingsHandle settings(*plugin, ctx.getauth);
    std::vector<std::string> init_lines = watch.lines();
    init_lines.erase(std::remove_if(init_lines.begin(), init_lines.end(), channel_only_line), init_lines.end());
    out.log(init_lines);
    if (!settings.get())
        return out.fail("init", init_failure_reason(init_lines), kExitFailed);

    switch (ctx.options.command) {
    case Command::Upload: return run_upload(ctx, *plugin, settings.get());
    case Command::Download: return run_download(ctx, *plugin, settings.get());
    case Command::Delete: return run_delete(ctx, *plugin, settings.get());
    case Command::List: return run_list(ctx, *plugin, settings.get());
    case Command::Check: return run_check(ctx, *plugin, settings.get());
    default: return out.fail("usage", "not a plug-in command", kExitUsage);
    }
}

}  // namespace ftpd
