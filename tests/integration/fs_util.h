// SPDX-License-Identifier: Apache-2.0
// Local files and ports for the integration tests.
#ifndef FTPD_TESTS_FS_UTIL_H
#define FTPD_TESTS_FS_UTIL_H

#include <string>
#include <vector>

namespace fsu {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    std::vector<std::string> entries() const;  // sorted names, without . and ..

  private:
    std::string path_;
};

// Sorted names in dir, without . and ..; none when it cannot be read.
std::vector<std::string> entries(const std::string &dir);
std::string read(const std::string &path);
void write(const std::string &path, const std::string &content);
bool exists(const std::string &path);
// Deterministic bytes of every value, so that a lost or altered byte shows.
std::string pattern(size_t size, unsigned seed = 1);
// Open descriptors of this process.
int open_fds();
// A port on 127.0.0.1 that nothing listens on (bound and released at once).
int unused_port();

}  // namespace fsu

#endif
