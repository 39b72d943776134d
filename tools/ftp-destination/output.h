// SPDX-License-Identifier: Apache-2.0
// What a run says: human lines as they happen, or one JSON object at the end.
#ifndef FTPD_TOOL_OUTPUT_H
#define FTPD_TOOL_OUTPUT_H

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exit_status.h"

namespace ftpd {

// Keys keep the order in which they were set.
using Json = nlohmann::ordered_json;

// Serialises with invalid UTF-8 replaced by U+FFFD, so that strict parsers
// accept names the server sent in any encoding.
std::string json_text(const Json &j);

// Human lines go out at once: OK lines to standard output (standard error
// when the data goes there), failures, warnings and log lines to standard
// error. In JSON mode one object is printed at the end instead.
class Output {
public:
    Output(bool json, bool verbose, std::string operation)
        : json_(json), verbose_(verbose), operation_(std::move(operation)) {}

    // Standard output carries file data: every status line goes to stderr.
    void set_data_on_stdout() { data_on_stdout_ = true; }
    void set_progress(bool on) { progress_ = on; }
    bool json() const { return json_; }
    bool verbose() const { return verbose_; }
    // A live progress line may be drawn on standard error.
    bool progress() const { return progress_; }

    void ok_line(const std::string &text);
    void fail_line(const std::string &text);
    void info_line(const std::string &text);  // stderr in text mode, dropped in JSON
    void warn(const std::string &text);
    // The plug-in's log lines of one operation; shown with --verbose or `force`.
    void log(const std::vector<std::string> &lines, bool force = false);

    Json &fields() { return fields_; }
    // Prints the JSON object (JSON mode) and returns the exit status, which
    // the object holds too.
    int finish(bool ok, int status);
    // Whether the object has been printed.
    bool finished() const { return finished_; }
    // A failure outside any result block: stage names where it happened.
    int fail(const std::string &stage, const std::string &message, int status);
    // The run is ending by signal `sig`: the object, unless already printed,
    // says so (exit status 128 + sig, failure "signal"). Called from the
    // signal thread while the run's own thread waits in the plug-in or in I/O.
    void interrupted(int sig);

private:
    void print_object(bool ok, int status);
    std::FILE *status_stream() const { return data_on_stdout_ ? stderr : stdout; }

    bool json_;
    bool verbose_;
    bool data_on_stdout_ = false;
    bool progress_ = false;
    std::string operation_;
    Json fields_ = Json::object();
    std::vector<std::string> warnings_;
    std::vector<std::string> log_;
    std::string stage_;
    std::string error_;
    bool finished_ = false;
    // finish() and interrupted() run on two threads: one object at most.
    std::mutex finish_mutex_;
};

}  // namespace ftpd

#endif
