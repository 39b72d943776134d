// SPDX-License-Identifier: Apache-2.0
// Reads back the plug-in's attempt lines from its log: the failed attempts of
// one operation and the server's replies the plug-in wrote beside them.
#ifndef FTPD_TOOL_LOG_LINES_H
#define FTPD_TOOL_LOG_LINES_H

#include <optional>
#include <string>
#include <vector>

namespace ftpd {

// Picks the lines of one operation out of a log that other processes share.
struct AttemptFilter {
    std::string type;    // "UPLOAD", "DOWNLOAD", "DELETE" or "LIST"; empty: none
    std::string local;   // as passed to the plug-in ("" for delete and list)
    std::string remote;  // as passed to the plug-in
};

// "Try 2 / 3 UPLOAD l r 28 msg, delay: 412" or "Try 1 / 3 DELETE  r server reply: 550 ...".
struct AttemptLine {
    int attempt = 0;
    int trials = 0;
    bool is_reply = false;  // the server's reply to this attempt
    std::string reply;
    int code = 0;
    std::string message;
    int delay_ms = -1;      // the pause that follows, -1: none
};

// The attempt line in one log line of the operation, if it is one.
std::optional<AttemptLine> parse_attempt_line(const std::string &log_line, const AttemptFilter &filter);

// The server's reply to the final attempt of the operation that ended with
// `final_code`, or empty when that is not certain: other processes log to the
// same file, and an operation with the same arguments shows as a second
// attempt sequence (an attempt number twice, or another attempt count).
// The plug-in's own words for a failure of this operation's local file (it
// could not be read, written, stored or locked), or empty: the text of the
// first Error line that names `local` and says so.
std::string local_file_failure(const std::vector<std::string> &log_lines, const std::string &local);

std::string last_server_reply(const std::vector<std::string> &log_lines, const AttemptFilter &filter,
                              int final_code);

// What the plug-in noted about the operation besides its attempts: the text
// of each Notice "TYPE LOCAL REMOTE: text" (the server does not answer SIZE,
// an APPE refused).
std::vector<std::string> operation_notes(const std::vector<std::string> &log_lines, const AttemptFilter &filter);

}  // namespace ftpd

#endif
