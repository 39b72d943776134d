// SPDX-License-Identifier: Apache-2.0
// Pointers for the operator after a failure: what a code most likely means
// with these settings, and why init_v2 gave no handle.
#ifndef FTPD_TOOL_HINTS_H
#define FTPD_TOOL_HINTS_H

#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "plugin.h"

namespace ftpd {

std::string in_quotes(const std::string &s);

// The plug-in's stall rules: an attempt ends when less than 1 byte/s moves
// for kStallSeconds, or when a reply takes longer than kReplySeconds.
constexpr int kStallSeconds = 60;
constexpr int kReplySeconds = 120;
// Their words, for messages.
std::string stall_rule_text();
// A time-out (28) of an attempt that ran longer than connecting may: a stall.
bool stalled(const ConnectionSettings &s, const OpResult &r);

struct Hint {
    Hint() = default;
    Hint(const char *t) : text(t) {}
    Hint(std::string t, bool local = false) : text(std::move(t)), local_problem(local) {}
    std::string text;            // empty: no hint
    bool local_problem = false;  // the local file is the cause
};

// A short hint for a failed operation. A reply the server gave is quoted
// rather than guessed at.
Hint hint_for(const ConnectionSettings &s, Command op, const OpResult &r, const std::string &local,
                     const std::string &remote);

// Why init_v2 returned no handle, as far as can be told from outside.
std::string init_failure_reason(const std::vector<std::string> &lines);

// Empty when `path` can be read (upload source) or written (download target).
std::string local_problem_reading(const std::string &path);
std::string local_problem_writing(const std::string &path);

}  // namespace ftpd

#endif
