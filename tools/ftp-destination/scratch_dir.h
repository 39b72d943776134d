// A private temporary directory (mode 0700 in $TMPDIR, else /tmp), removed
// with the files named through it.
#ifndef FTPD_TOOL_SCRATCH_DIR_H
#define FTPD_TOOL_SCRATCH_DIR_H

#include <string>
#include <vector>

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
    std::string file(const std::string &name);

private:
    std::string path_;
    std::vector<std::string> files_;
};

}  // namespace ftpd

#endif
