// SPDX-License-Identifier: Apache-2.0
#include "output.h"

#include <cstdio>
#include <cstring>

#include "terminal_text.h"

namespace ftpd {

std::string json_text(const Json &j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// In JSON mode the line is dropped, because standard output then holds nothing but the one object
// from print_object().
void Output::ok_line(const std::string &text) {
    if (json_)
        return;
    std::fprintf(status_stream(), "%s\n", for_stream(status_stream(), text, true).c_str());
    std::fflush(status_stream());
}

void Output::fail_line(const std::string &text) {
    if (json_)
        return;
    // Standard output is buffered and standard error is not; flushing first keeps the lines in
    // order when both go to the same terminal or file.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", for_stream(stderr, text, true).c_str());
}

void Output::info_line(const std::string &text) { fail_line(text); }

// Unlike the other lines, a warning reaches standard error in JSON mode too, and is also kept for
// the object's "warnings" array.
void Output::warn(const std::string &text) {
    warnings_.push_back(text);
    std::fflush(stdout);
    std::fprintf(stderr, "warning: %s\n", for_stream(stderr, text, true).c_str());
}

void Output::log(const std::vector<std::string> &lines, bool force) {
    if (!verbose_ && !force)
        return;
    // The plug-in masks the password in what it logs; nothing else here
    // knows it, so lines are shown as they are.
    for (const std::string &line : lines) {
        log_.push_back(line);
        if (!json_) {
            std::fflush(stdout);
            std::fprintf(stderr, "  log: %s\n", for_stream(stderr, line).c_str());
        }
    }
}

// The stage and the message are stored before finish(), since print_object() reads both.
int Output::fail(const std::string &stage, const std::string &message, int status) {
    stage_ = stage;
    error_ = message;
    fail_line(operation_ + ": FAILED - " + error_);
    return finish(false, status);
}

void Output::interrupted(int sig) {
    std::lock_guard<std::mutex> lock(finish_mutex_);
    if (finished_ || !json_)
        return;
    stage_ = "signal";
    const char *name = sigabbrev_np(sig);
    error_ = "ended by " + (name ? "SIG" + std::string(name) : "signal " + std::to_string(sig));
    // Calls print_object() directly because the lock is already held and std::mutex is not
    // recursive. SIGINT, number 2, gives status 130.
    print_object(false, 128 + sig);
}

int Output::finish(bool ok, int status) {
    std::lock_guard<std::mutex> lock(finish_mutex_);
    print_object(ok, status);
    return status;
}

// The caller holds finish_mutex_; finished_ makes a second call do nothing, whichever thread comes
// first.
void Output::print_object(bool ok, int status) {
    if (finished_)
        return;
    finished_ = true;
    if (!json_)
        return;
    Json top = Json::object();
    top["operation"] = operation_.empty() ? Json(nullptr) : Json(operation_);
    top["ok"] = ok;
    top["exit_status"] = status;
    top["failure"] = ok ? Json(nullptr) : Json(exit_status_name(status));
    // A code set by the command is copied in the loop below; otherwise the key is still present,
    // as null.
    if (!fields_.contains("code"))
        top["code"] = nullptr;
    if (!stage_.empty()) {
        if (!fields_.contains("message"))
            top["message"] = error_;
        top["stage"] = stage_;
    } else if (!fields_.contains("message")) {
        top["message"] = "";
    }
    // Keys already in the object win, so a field named "ok" or "stage" cannot replace the run's
    // own value.
    for (auto it = fields_.begin(); it != fields_.end(); ++it)
        if (!top.contains(it.key()))
            top[it.key()] = it.value();
    top["warnings"] = warnings_;
    if (verbose_ || !log_.empty())
        top["log"] = log_;
    std::fprintf(status_stream(), "%s\n", json_text(top).c_str());
    std::fflush(status_stream());
}

}  // namespace ftpd
