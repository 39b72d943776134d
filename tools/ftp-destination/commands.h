// The subcommands that drive the plug-in, and the output they share.
#ifndef FTPD_TOOL_COMMANDS_H
#define FTPD_TOOL_COMMANDS_H

#include <string>
#include <vector>

#include "cli.h"
#include "getauth.h"
#include "report.h"

namespace ftpd {

// Collects what a run says: human lines go out at once (OK lines to stdout,
// failures, warnings and log lines to stderr); in JSON mode one object is
// printed at the end instead.
class Output {
public:
    Output(bool json, bool verbose, std::string operation)
        : json_(json), verbose_(verbose), operation_(std::move(operation)) {}

    void set_secret(const std::string &secret) { secret_ = secret; }
    bool json() const { return json_; }
    bool verbose() const { return verbose_; }

    void ok_line(const std::string &text);
    void fail_line(const std::string &text);
    void info_line(const std::string &text);  // stderr in text mode, dropped in JSON
    void warn(const std::string &text);
    // The plug-in's log lines of one operation; shown with --verbose or `force`.
    void log(const std::vector<std::string> &lines, bool force = false);

    JsonObject &fields() { return fields_; }
    // Prints the JSON object (JSON mode) and returns the exit status.
    int finish(bool ok, int status);
    // A failure outside any result block: stage names where it happened.
    int fail(const std::string &stage, const std::string &message, int status);

private:
    bool json_;
    bool verbose_;
    std::string operation_;
    std::string secret_;
    JsonObject fields_;
    std::vector<std::string> warnings_;
    std::vector<std::string> log_;
    std::string stage_;
    std::string error_;
    bool finished_ = false;
};

struct RunContext {
    const Options &options;
    std::string getauth;
    ConnectionSettings settings;  // effective settings, for hints
    Output &out;
};

// upload, download, delete, list, check: loads the plug-in and runs.
int run_plugin_command(RunContext &ctx);

}  // namespace ftpd

#endif
