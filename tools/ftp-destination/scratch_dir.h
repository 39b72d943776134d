// SPDX-License-Identifier: Apache-2.0
// A private temporary directory (mode 0700 in $TMPDIR, else /tmp), removed
// with everything in it, also when a signal ends the run.
#ifndef FTPD_TOOL_SCRATCH_DIR_H
#define FTPD_TOOL_SCRATCH_DIR_H

#include <memory>
#include <string>

#include "interrupt.h"

namespace ftpd {

class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    // A path inside; the file is removed with the directory.
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
    std::unique_ptr<OnInterrupt> on_interrupt_;
};

}  // namespace ftpd

#endif
