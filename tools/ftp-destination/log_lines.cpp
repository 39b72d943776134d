// SPDX-License-Identifier: Apache-2.0
#include "log_lines.h"

#include <cstdlib>

namespace ftpd {

namespace {

// Reads a decimal number at text[pos]; advances pos past it.
bool read_number(const std::string &text, std::size_t &pos, int &out) {
    std::size_t start = pos;
    if (pos < text.size() && text[pos] == '-')
        ++pos;
    std::size_t digits = pos;
    // At most nine digits are taken, so the value fits an int. Further digits stay in the text and
    // make the caller's next match fail.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - digits < 9)
        ++pos;
    if (pos == digits)
        return false;
    out = std::atoi(text.substr(start, pos - start).c_str());
    return true;
}

// Leaves pos where it was when the word does not match.
bool take(const std::string &text, std::size_t &pos, const std::string &word) {
    if (text.compare(pos, word.size(), word) != 0)
        return false;
    pos += word.size();
    return true;
}

}  // namespace

std::optional<AttemptLine> parse_attempt_line(const std::string &log_line, const AttemptFilter &filter) {
    if (filter.type.empty())
        return std::nullopt;
    // "YYYY/MM/DD HH:MM:SS - Level: message"
    std::size_t dash = log_line.find(" - ");
    if (dash == std::string::npos)
        return std::nullopt;
    std::size_t colon = log_line.find(": ", dash + 3);
    if (colon == std::string::npos)
        return std::nullopt;
    const std::string msg = log_line.substr(colon + 2);
    AttemptLine a;
    std::size_t pos = 0;
    // The filter's paths are matched as whole strings, so blanks in them do no harm; an empty
    // local path shows as two blanks. "Try 2 / 3 UPLOAD l r 28 msg, delay: 412" gives attempt 2,
    // trials 3, code 28, message "msg" and delay 412.
    if (!take(msg, pos, "Try ") || !read_number(msg, pos, a.attempt) || !take(msg, pos, " / ") ||
        !read_number(msg, pos, a.trials) ||
        !take(msg, pos, " " + filter.type + " " + filter.local + " " + filter.remote + " "))
        return std::nullopt;
    if (take(msg, pos, "server reply: ")) {
        a.is_reply = true;
        a.reply = msg.substr(pos);
        return a;
    }
    if (!read_number(msg, pos, a.code))
        return std::nullopt;
    a.message = pos < msg.size() ? msg.substr(pos + 1) : std::string();
    static const std::string kDelay = ", delay: ";
    // Searches from the end and demands digits only, so a message that merely contains these words
    // stays whole.
    std::size_t d = a.message.rfind(kDelay);
    if (d != std::string::npos) {
        std::string tail = a.message.substr(d + kDelay.size());
        if (!tail.empty() && tail.find_first_not_of("0123456789") == std::string::npos) {
            a.delay_ms = std::atoi(tail.c_str());
            a.message.erase(d);
        }
    }
    // An empty message leaves the blank after the code.
    if (!a.message.empty() && a.message.back() == ' ')
        a.message.pop_back();
    return a;
}

std::string local_file_failure(const std::vector<std::string> &log_lines, const std::string &local) {
    static const char *const kLocalFailures[] = {
        "cannot open the input file", "the input file is not a regular file", "cannot open the output file",
        "cannot store the downloaded file", "cannot write the downloaded file", "stayed locked by another program",
        "replaced or removed by another program", "cannot follow the link", "refusing to follow the link",
    };
    if (local.empty())
        return {};
    for (const std::string &line : log_lines) {
        std::size_t level = line.find(" - Error: ");
        if (level == std::string::npos || line.find("(" + local) == std::string::npos)
            continue;
        for (const char *failure : kLocalFailures) {
            if (line.find(failure, level) == std::string::npos)
                continue;
            std::string text = line.substr(level + 10);
            std::size_t dash = text.find(" - ");
            return dash == std::string::npos ? text : text.substr(dash + 3);
        }
    }
    return {};
}

std::vector<std::string> operation_notes(const std::vector<std::string> &log_lines, const AttemptFilter &filter) {
    std::vector<std::string> notes;
    if (filter.type.empty())
        return notes;
    const std::string prefix = " - Notice: " + filter.type + " " + filter.local + " " + filter.remote + ": ";
    for (const std::string &line : log_lines) {
        std::size_t at = line.find(prefix);
        if (at != std::string::npos)
            notes.push_back(line.substr(at + prefix.size()));
    }
    return notes;
}

std::string last_server_reply(const std::vector<std::string> &log_lines, const AttemptFilter &filter,
                              int final_code) {
    std::vector<AttemptLine> replies, failures;
    for (const std::string &line : log_lines)
        if (auto a = parse_attempt_line(line, filter))
            (a->is_reply ? replies : failures).push_back(*a);
    // The last failure must carry the operation's own result code, or the lines may belong to
    // another run.
    if (failures.empty() || failures.back().code != final_code)
        return {};
    const AttemptLine &last = failures.back();
    // Attempts 1, 2, 3 with equal trials pass; 1, 1, 2 fail, as does a mix of 3 and 5 trials.
    auto one_sequence = [&](const std::vector<AttemptLine> &seq) {
        for (std::size_t i = 0; i < seq.size(); ++i) {
            if (seq[i].trials != last.trials)
                return false;
            for (std::size_t j = 0; j < i; ++j)
                if (seq[j].attempt == seq[i].attempt)
                    return false;
        }
        return true;
    };
    if (!one_sequence(failures) || !one_sequence(replies))
        return {};
    // A reply to an earlier attempt is not used: it need not explain the final failure.
    for (const AttemptLine &r : replies)
        if (r.attempt == last.attempt)
            return r.reply;
    return {};
}

}  // namespace ftpd
