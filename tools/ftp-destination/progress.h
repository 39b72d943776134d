// SPDX-License-Identifier: Apache-2.0
// The live line on a terminal while the plug-in works: bytes done of the
// total, rate and time left, and each failed attempt with its pause as it
// happens. The plug-in reports nothing while it runs, so a thread of the tool
// watches from outside: an upload through the read position of the source
// file the plug-in holds open, a download through the size of the file it
// writes, the attempts through the lines it appends to its log.
#ifndef FTPD_TOOL_PROGRESS_H
#define FTPD_TOOL_PROGRESS_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "interrupt.h"
#include "log_lines.h"

namespace ftpd {

struct ProgressPlan {
    enum class Bytes { None, ReadPosition, WrittenFile };
    std::string label;      // "upload a.tar", "check: download"
    AttemptFilter attempts;
    Bytes bytes = Bytes::None;
    std::string path;       // the upload's source, or the download's target
};

// Draws on standard error from construction to destruction, then clears the
// line. Only for a terminal: the caller decides.
class ProgressLine {
public:
    ProgressLine(ProgressPlan plan, std::uintmax_t log_offset);
    ~ProgressLine();
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

private:
    void run();

    ProgressPlan plan_;
    std::uintmax_t log_offset_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
    // A run ended by a signal leaves no half-drawn line for the shell prompt.
    OnInterrupt clear_on_interrupt_;
};

// "1.5 MiB", for the live line and its tests.
std::string human_bytes(std::uintmax_t n);

}  // namespace ftpd

#endif
