#include "scratch_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace ftpd {

ScratchDir::ScratchDir() {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ftp-destination-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()))
        path_ = buf.data();
}

ScratchDir::~ScratchDir() {
    if (path_.empty())
        return;
    for (const std::string &f : files_)
        ::unlink(f.c_str());
    // Whatever else appeared inside (a plug-in's temporary file) goes too.
    if (DIR *d = ::opendir(path_.c_str())) {
        while (dirent *e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                ::unlinkat(::dirfd(d), e->d_name, 0);
        ::closedir(d);
    }
    ::rmdir(path_.c_str());
}

std::string ScratchDir::file(const std::string &name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
}

}  // namespace ftpd
