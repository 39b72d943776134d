// SPDX-License-Identifier: Apache-2.0
#include "scratch_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace ftpd {

namespace {

// Whatever is inside goes too (a plug-in's temporary file, say).
void remove_tree(const std::string &path) {
    if (DIR *d = ::opendir(path.c_str())) {
        while (dirent *e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                ::unlinkat(::dirfd(d), e->d_name, 0);
        ::closedir(d);
    }
    ::rmdir(path.c_str());
}

}  // namespace

ScratchDir::ScratchDir() {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ftp-destination-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer ending in NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data())) {
        path_ = buf.data();
        // Registered only once the directory exists. The path is captured by value, so the handler
        // doesn't depend on this object's fields.
        on_interrupt_ = std::make_unique<OnInterrupt>([path = path_] { remove_tree(path); });
    }
}

ScratchDir::~ScratchDir() {
    // An empty path means that creation failed, so there is nothing to remove.
    if (!path_.empty())
        remove_tree(path_);
}

}  // namespace ftpd
