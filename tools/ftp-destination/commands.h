// SPDX-License-Identifier: Apache-2.0
// The subcommands that drive the plug-in, and what they share: one plug-in
// call with its log lines watched, result reporting, listings.
#ifndef FTPD_TOOL_COMMANDS_H
#define FTPD_TOOL_COMMANDS_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "getauth.h"
#include "output.h"
#include "plugin.h"
#include "progress.h"

namespace ftpd {

struct RunContext {
    const Options &options;
    std::string getauth;
    ConnectionSettings settings;  // effective settings, for hints
    Output &out;
};

// Runs one plug-in call with the log watched: the lines go to the output,
// the server's last reply into the result, and on a terminal a live line
// shows what happens meanwhile.
OpResult watched(Output &out, const ProgressPlan &plan, const std::function<void *()> &call);

// What a plan for each kind of call looks like.
ProgressPlan upload_plan(const std::string &label, const std::string &local, const std::string &remote);
ProgressPlan download_plan(const std::string &label, const std::string &remote, const std::string &local);
ProgressPlan delete_plan(const std::string &label, const std::string &remote);
ProgressPlan list_plan(const std::string &label, const std::string &dir);

// Adds code, meaning, message and the server's reply to the JSON fields.
void add_result_fields(Json &j, const OpResult &r);
// The exit status of a failed result.
int exit_status_for(const OpResult &r);
// "code 78 (...) - message" for a failure.
std::string failure_text(const OpResult &r);

// How a transfer was proven, for JSON's "verified": "sha256", "size", ... or
// null (unchecked, failed, or not said); and in words for the OK line
// (", size checked"; empty when the plug-in did not say).
Json verified_field(const OpResult &r);
std::string proof_text(const OpResult &r);

// The plug-in's notes about the operation, one "note:" line each.
void show_notes(Output &out, const OpResult &r);
// The outcome of upload, download, delete or list; returns the exit status.
int report_single(RunContext &ctx, Command op, const OpResult &r, const std::string &local,
                  const std::string &remote);

// A directory argument for list_v2: libcurl lists the parent of a path
// without a trailing slash.
std::string list_dir_arg(const std::string &dir);
// Where a remote file's name is listed: "a/b/c" -> ("a/b/", "c").
std::pair<std::string, std::string> split_remote(const std::string &remote);
// Whether a listing holds `name` (some servers answer NLST with paths).
bool listed(const std::vector<std::string> &names, const std::string &name);

struct ListOutcome {
    OpResult result;
    std::vector<std::string> names;
};
ListOutcome list_names(Output &out, const Plugin &p, void *settings, const std::string &dir,
                       const std::string &label);

// The commands, each in a file of its own.
int run_upload(RunContext &ctx, const Plugin &p, void *settings);
int run_download(RunContext &ctx, const Plugin &p, void *settings);
int run_delete(RunContext &ctx, const Plugin &p, void *settings);
int run_list(RunContext &ctx, const Plugin &p, void *settings);
int run_check(RunContext &ctx, const Plugin &p, void *settings);
int run_getauth(RunContext &ctx);
int run_version(const Options &o, Output &out);

// upload, download, delete, list, check: loads the plug-in and runs.
int run_plugin_command(RunContext &ctx);

}  // namespace ftpd

#endif
