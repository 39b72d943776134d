// SPDX-License-Identifier: Apache-2.0
// check [REMOTE_DIR]: a round trip with a probe file, as a backup host
// drives the plug-in; names the first step that failed and removes the probe.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>

#include "commands.h"
#include "hints.h"
#include "report.h"
#include "scratch_dir.h"

namespace ftpd {

namespace {

bool write_file(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(f);
}

// An empty optional means only that the file could not be opened. A file that opens but holds
// nothing comes back as an empty string, which the compare step then reports as a size mismatch
// with the first difference at byte 0.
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
    std::string server_reply;
    std::vector<std::string> notes;
    bool listing = false;
    std::optional<Json> verified;  // an upload's or a download's proof
};

// Holds one run from start to end. run() appends each step through record(), directly or by way of
// from_result(), and stops at the first that fails. If the probe may still be on the server it
// calls cleanup() before finish(), which turns the collected steps and the clean-up outcome into
// the output fields and the exit status.
class CheckRun {
public:
    CheckRun(RunContext &ctx, const Plugin &p, void *settings) : ctx_(ctx), p_(p), settings_(settings) {}
    int run();

private:
    bool record(Step step);
    bool from_result(const std::string &name, const OpResult &r, const std::string &ok_detail,
                     const std::string &remote);
    void cleanup(const std::string &remote, const std::string &dir, const std::string &name);
    int finish(bool ok);

    RunContext &ctx_;
    const Plugin &p_;
    void *settings_;
    std::vector<Step> steps_;
    Json cleanup_ = Json::object();
    // Set as soon as cleanup() starts, so finish() adds the "cleanup" field even when no session
    // could be had, and leaves it out when no clean-up was tried.
    bool cleanup_done_ = false;
    // True only when a successful listing no longer shows the probe; a delete that reports OK is
    // not enough.
    bool cleanup_removed_ = false;
};

bool CheckRun::record(Step step) {
    std::string line = "check: " + step.name + ": ";
    if (step.ok) {
        ctx_.out.ok_line(line + "OK" + (step.detail.empty() ? "" : " - " + step.detail));
    } else {
        std::string why = step.code ? describe_code(*step.code, step.message, step.listing) : std::string();
        if (!step.detail.empty())
            why = why.empty() ? step.detail : step.detail + ": " + why;
        ctx_.out.fail_line(line + "FAILED - " + why);
        if (!step.server_reply.empty() && step.hint.find(step.server_reply) == std::string::npos)
            ctx_.out.info_line("server reply: " + step.server_reply);
        if (!step.hint.empty())
            ctx_.out.info_line("hint: " + step.hint);
    }
    for (const std::string &note : step.notes)
        ctx_.out.info_line("note: " + note);
    steps_.push_back(std::move(step));
    return steps_.back().ok;
}

bool CheckRun::from_result(const std::string &name, const OpResult &r, const std::string &ok_detail,
                           const std::string &remote) {
    Step s;
    s.name = name;
    s.ok = r.ok();
    s.server_reply = r.server_reply;
    s.notes = r.notes;
    s.listing = r.listing;
    if (r.returned) {
        s.code = r.code;
        s.message = r.message;
    } else {
        s.detail = "the plug-in returned no result block";
    }
    if (name == "upload" || name == "download")
        s.verified = verified_field(r);
    if (s.ok) {
        s.detail = ok_detail + (s.verified ? proof_text(r) : std::string());
    } else if (r.returned && name == "download" && (r.code == 78 || r.code == 19 || r.code == 550)) {
        // The probe was uploaded and listed a moment ago: it exists.
        s.hint = "the server refuses to send back the file just stored: check the user's read permission" +
                 (r.server_reply.empty() ? std::string() : " (it said \"" + r.server_reply + "\")");
    } else if (r.returned && r.code != 1000) {
        s.hint = hint_for(ctx_.settings, Command::Check, r, {}, remote).text;
    }
    return record(std::move(s));
}

// Tries to delete the probe, then lets a new listing decide what is reported, whatever the delete
// said. It adds no step and does not touch the exit status, so the step that failed first remains
// the result of the check.
void CheckRun::cleanup(const std::string &remote, const std::string &dir, const std::string &name) {
    cleanup_done_ = true;
    // A fresh session: the failed step may have left the old one mid-way.
    Session session(p_);
    cleanup_["probe"] = remote;
    if (!session.get()) {
        cleanup_["removed"] = false;
        cleanup_["detail"] = "no session for the clean-up";
        ctx_.out.fail_line("check: cleanup: no session; remove " + in_quotes(remote) + " by hand");
        return;
    }
    OpResult d = watched(ctx_.out, delete_plan("check: cleanup", remote),
                         [&] { return p_.delete_v2(remote.c_str(), settings_, session.get()); });
    // Kept as a suffix for the messages below: a failed delete is worth mentioning only beside
    // what the listing shows.
    std::string delete_said = d.ok() ? std::string() : " (delete: " + failure_text(d) + ")";
    ListOutcome lo = list_names(ctx_.out, p_, settings_, dir, "check: cleanup");
    if (!lo.result.ok()) {
        // Null stands for "unknown", as opposed to false below, where the probe was seen in the
        // listing.
        cleanup_["removed"] = nullptr;
        cleanup_["detail"] = "listing to confirm failed" + delete_said;
        ctx_.out.info_line("check: cleanup: could not confirm by a listing (" + failure_text(lo.result) + ")" +
                           delete_said + "; " + in_quotes(remote) + " may remain");
    } else if (listed(lo.names, name)) {
        cleanup_["removed"] = false;
        cleanup_["detail"] = "the probe is still listed" + delete_said;
        ctx_.out.info_line("check: cleanup: the probe " + in_quotes(remote) + " is still there" + delete_said +
                           "; remove it by hand");
    } else {
        // This also covers a delete that failed because there was nothing to delete, for example
        // after an upload that stored no file; only the wording differs.
        cleanup_removed_ = true;
        cleanup_["removed"] = true;
        cleanup_["detail"] = d.ok() ? "probe deleted" : "probe not on the server";
        ctx_.out.info_line("check: cleanup: probe " + in_quotes(remote) + (d.ok() ? " removed" : " is not on the server"));
    }
}

int CheckRun::finish(bool ok) {
    Output &out = ctx_.out;
    Json steps = Json::array();
    const Step *failed = nullptr;
    for (const Step &s : steps_) {
        Json j = Json::object();
        j["step"] = s.name;
        j["ok"] = s.ok;
        if (s.code) {
            j["code"] = *s.code;
            j["meaning"] = code_meaning(*s.code, s.listing);
            j["message"] = s.message;
        } else {
            j["code"] = nullptr;
        }
        j["detail"] = s.detail;
        if (!s.server_reply.empty())
            j["server_reply"] = s.server_reply;
        if (!s.hint.empty())
            j["hint"] = s.hint;
        if (!s.notes.empty())
            j["notes"] = s.notes;
        if (s.verified)
            j["verified"] = *s.verified;
        steps.push_back(std::move(j));
        if (!s.ok && !failed)
            failed = &s;
    }
    Json &f = out.fields();
    if (!failed) {
        f["code"] = 0;
        f["message"] = "";
    } else if (failed->code) {
        f["code"] = *failed->code;
        f["meaning"] = code_meaning(*failed->code, failed->listing);
        f["message"] = failed->message;
        if (!failed->server_reply.empty())
            f["server_reply"] = failed->server_reply;
    } else {
        f["code"] = nullptr;
        f["message"] = failed->detail;
    }
    f["steps"] = std::move(steps);
    f["failed_step"] = failed ? Json(failed->name) : Json(nullptr);
    if (cleanup_done_)
        f["cleanup"] = cleanup_;
    if (ok) {
        out.ok_line("check: OK - upload, list, download, compare, delete and confirm passed");
        return out.finish(true, kExitOk);
    }
    out.fail_line("check: FAILED at step '" + failed->name + "'");
    int status = failed->code ? exit_status_for_code(*failed->code) : kExitFailed;
    // The probe was there a moment ago: a "not found" is a refusal.
    if (failed->name == "download" && status == kExitRemoteMissing)
        status = kExitRefused;
    return out.finish(false, status);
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

    out.fields()["dir"] = dir;
    out.fields()["probe"] = remote;
    ScratchDir scratch;
    if (!scratch.ok())
        return out.fail("local", std::string("cannot create a scratch directory: ") + std::strerror(errno), kExitLocal);
    std::string up = scratch.file("probe.up"), down = scratch.file("probe.down");
    if (!write_file(up, content))
        return out.fail("local", "cannot write the probe file " + up, kExitLocal);

    // One session for upload, download and delete, as a backup host keeps it.
    Session session(p_);
    if (!session.get())
        return out.fail("session", "session_init_v2 returned no session", kExitFailed);

    OpResult r = watched(out, upload_plan("check: upload", up, remote),
                         [&] { return p_.upload_v2(up.c_str(), remote.c_str(), settings_, session.get()); });
    if (!from_result("upload", r, in_quotes(remote) + ", " + std::to_string(content.size()) + " bytes", remote)) {
        // Refused before any connection: nothing can be on the server.
        static const int kNothingStored[] = {6, 7, 35, 60, 64, 67, 1000, 1001};
        bool maybe_stored = r.returned;
        for (int c : kNothingStored)
            maybe_stored = maybe_stored && r.code != c;
        if (maybe_stored)
            cleanup(remote, dir, name);
        return finish(false);
    }

    ListOutcome lo = list_names(out, p_, settings_, dir, "check: list");
    if (!lo.result.ok()) {
        from_result("list", lo.result, {}, dir);
        cleanup(remote, dir, name);
        return finish(false);
    }
    if (!listed(lo.names, name)) {
        Step s;
        s.name = "list";
        s.detail = "the listing of " + in_quotes(dir) + " (" + std::to_string(lo.names.size()) +
                   " names) does not contain " + in_quotes(name);
        record(std::move(s));
        cleanup(remote, dir, name);
        return finish(false);
    }
    record({"list", true, 0, {}, in_quotes(dir) + " lists the probe", {}, {}, lo.result.notes, true, {}});

    r = watched(out, download_plan("check: download", remote, down),
                [&] { return p_.download_v2(remote.c_str(), down.c_str(), settings_, session.get()); });
    if (!from_result("download", r, std::to_string(content.size()) + " bytes expected", remote)) {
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

    r = watched(out, delete_plan("check: delete", remote),
                [&] { return p_.delete_v2(remote.c_str(), settings_, session.get()); });
    if (!from_result("delete", r, {}, remote)) {
        cleanup(remote, dir, name);
        return finish(false);
    }

    lo = list_names(out, p_, settings_, dir, "check: confirm");
    if (!lo.result.ok()) {
        from_result("confirm", lo.result, {}, dir);
        return finish(false);
    }
    if (listed(lo.names, name)) {
        Step s;
        s.name = "confirm";
        s.detail = "delete_v2 reported OK but " + in_quotes(dir) + " still lists the probe";
        record(std::move(s));
        cleanup(remote, dir, name);
        if (cleanup_removed_)
            out.info_line("check: note: a delete on a fresh session removed the probe; the delete on "
                          "the session used for upload and download did not");
        return finish(false);
    }
    record({"confirm", true, 0, {}, "the probe is gone", {}, {}, {}, true, {}});
    return finish(true);
}

}  // namespace

int run_check(RunContext &ctx, const Plugin &p, void *settings) { return CheckRun(ctx, p, settings).run(); }

}  // namespace ftpd
