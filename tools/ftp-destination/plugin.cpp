// SPDX-License-Identifier: Apache-2.0
#include "plugin.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "ftp_destination.h"

#ifndef FTPD_PLUGIN_RELDIR
// Without a value from the build, the empty string makes load() skip the install libdir.
#define FTPD_PLUGIN_RELDIR ""
#endif

namespace ftpd {

const char *const kPluginLogPath = "/usr/local/kestrow/var/log/corvexa5/ftp/ftp.log";
// The SONAME file: the .so link belongs to the development package.
const char *const kPluginFileName = "libftp_destination.so.1";

namespace {

// stat() follows symbolic links, so a link to a regular file counts; a dangling link or a
// directory does not.
bool is_file(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string executable_dir() {
    char buf[4096];
    // readlink() adds no terminating zero, so the string below is built from the returned length.
    // /opt/a/bin/tool gives /opt/a/bin; a failure gives an empty string, and load() then skips the
    // places relative to the program.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    std::string exe(buf, static_cast<std::size_t>(n));
    std::size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

// dlopen treats a name without a slash as a search key, not a path.
std::string as_dlopen_path(const std::string &path) {
    // A bare name that exists in the current directory gets "./" in front so that this file is
    // loaded; any other bare name is returned unchanged.
    if (path.find('/') == std::string::npos && is_file(path))
        return "./" + path;
    return path;
}

// One place to look for the plug-in; `origin` is the wording that error messages use for it.
struct Candidate {
    std::string path;
    std::string origin;
    bool must_exist;  // false: leave the lookup to the dynamic loader
};

}  // namespace

// An explicit path or a non-empty environment variable is final: if that file is missing or does
// not load, no other place is tried. Only without both does the search through the default places
// begin.
std::unique_ptr<Plugin> Plugin::load(const std::string &explicit_path, std::string &error) {
    std::vector<Candidate> tried;
    Candidate chosen;
    const char *env = std::getenv("FTP_DESTINATION_PLUGIN");
    if (!explicit_path.empty()) {
        chosen = {as_dlopen_path(explicit_path), "--plugin", true};
    } else if (env && *env) {
        chosen = {as_dlopen_path(env), "FTP_DESTINATION_PLUGIN", true};
    } else {
        std::vector<Candidate> candidates;
        std::string dir = executable_dir();
        if (!dir.empty())
            candidates.push_back({dir + "/" + kPluginFileName, "beside the executable", true});
        // The install libdir, relative to the installed program so that a
        // package relocated to another prefix still finds its plug-in.
        if (!dir.empty() && *FTPD_PLUGIN_RELDIR)
            candidates.push_back({dir + "/" + FTPD_PLUGIN_RELDIR + "/" + kPluginFileName, "install libdir", true});
        // The first existing file wins, even if loading it fails later; places without a file are
        // remembered for the error message.
        for (const Candidate &c : candidates) {
            if (is_file(c.path)) {
                chosen = c;
                break;
            }
            tried.push_back(c);
        }
        // No file was found, so the bare SONAME goes to dlopen, which searches the loader's own
        // paths.
        if (chosen.path.empty())
            chosen = {kPluginFileName, "the dynamic loader's search path", false};
    }

    if (chosen.must_exist && !is_file(chosen.path)) {
        error = "plug-in not found: " + chosen.path + " (from " + chosen.origin + ")";
        return nullptr;
    }
    // Drops any older error text, so that the message read after dlopen belongs to this call.
    dlerror();
    // RTLD_NOW binds all the plug-in's functions here, so an unresolved one fails the load instead
    // of a later transfer. RTLD_LOCAL keeps its symbols out of the lookups of libraries loaded
    // afterwards.
    void *handle = ::dlopen(chosen.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        error = "cannot load the plug-in " + chosen.path + " (from " + chosen.origin + "): " +
                (why ? why : "unknown error");
        if (!tried.empty()) {
            error += "\n  also looked for:";
            for (const Candidate &c : tried)
                error += "\n    " + c.path + " (" + c.origin + ")";
            error += "\n  use --plugin PATH or set FTP_DESTINATION_PLUGIN";
        }
        return nullptr;
    }
    // From here the Plugin owns the handle: when resolve() fails, its destructor calls dlclose.
    std::unique_ptr<Plugin> plugin(new Plugin(handle, chosen.path));
    if (!plugin->resolve(error))
        return nullptr;
    return plugin;
}

// The interface version is checked before the other entry points are looked up, so a plug-in of
// another version is reported as that and not as one with missing functions.
bool Plugin::resolve(std::string &error) {
    std::vector<std::string> missing;
    auto sym = [&](const char *name, auto &fn) {
        dlerror();
        void *p = ::dlsym(handle_, name);
        // The dlerror() call before the lookup clears old errors, so a non-null answer here speaks
        // of this symbol alone.
        if (!p || dlerror())
            missing.push_back(name);
        // POSIX guarantees that an object pointer from dlsym converts to a
        // function pointer; memcpy avoids the pedantic cast warning.
        std::memcpy(&fn, &p, sizeof p);
    };
    sym("get_interface_version", get_interface_version);
    if (!missing.empty()) {
        error = path_ + " is not a destination plug-in: get_interface_version is missing";
        return false;
    }
    int version = get_interface_version();
    if (version != 2) {
        error = path_ + " implements interface version " + std::to_string(version) + ", not 2";
        return false;
    }
    sym("valid_init_param", valid_init_param);
    sym("init_v2", init_v2);
    sym("session_init_v2", session_init_v2);
    sym("session_close_v2", session_close_v2);
    sym("upload_v2", upload_v2);
    sym("download_v2", download_v2);
    sym("delete_v2", delete_v2);
    sym("list_v2", list_v2);
    sym("dtor_v2", dtor_v2);
    // Missing names are collected over all lookups, so one message lists them together.
    if (!missing.empty()) {
        error = path_ + " lacks entry point(s):";
        for (const std::string &m : missing)
            error += " " + m;
        return false;
    }
    return true;
}

Plugin::~Plugin() {
    if (handle_)
        ::dlclose(handle_);
}

// The libcurl that the plug-in loaded. curl_version_info rather than
// curl_version: the latter initialises LDAP's SASL layer, which never frees.
std::string Plugin::curl_version() const {
    // A lookup through the plug-in's handle searches the plug-in and the libraries it depends on,
    // which is how the libcurl it uses is found.
    void *p = ::dlsym(handle_, "curl_version_info");
    if (!p)
        return {};
    curl_version_info_data *(*fn)(CURLversion) = nullptr;
    std::memcpy(&fn, &p, sizeof p);
    const curl_version_info_data *info = fn(CURLVERSION_NOW);
    if (!info || !info->version)
        return {};
    std::string v = std::string("libcurl/") + info->version;
    if (info->ssl_version)
        v += std::string(" ") + info->ssl_version;
    return v;
}

std::string Plugin::library_version() const {
    // realpath() follows the SONAME link to the real file, whose name carries the full version;
    // the result is malloc'ed, hence std::free. If it fails, the path is used as given.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path_.c_str(), nullptr), &std::free);
    std::string file = real ? real.get() : path_;
    // Without a slash rfind() returns npos, and npos + 1 wraps to 0, which keeps the whole name.
    file = file.substr(file.rfind('/') + 1);
    std::size_t so = file.find(".so.");
    if (so == std::string::npos)
        return {};
    std::string v = file.substr(so + 4);
    // Only digits and dots count as a version: a name ending in ".so.1.0.0" gives "1.0.0", one
    // ending in ".so.1.bak" gives an empty string.
    return v.find_first_not_of("0123456789.") == std::string::npos ? v : std::string();
}

// Takes ownership of the block and copies everything out before the unique_ptr frees it on return.
// A null block leaves `returned` false and the code at -1.
OpResult take_result(void *block) {
    struct Free {
        void operator()(CmdResponse *r) const {
            std::free(r->result_data);
            std::free(r);
        }
    };
    OpResult out;
    std::unique_ptr<CmdResponse, Free> r(static_cast<CmdResponse *>(block));
    if (!r)
        return out;
    out.returned = true;
    out.code = static_cast<int>(r->code);
    // strnlen() stops at the array's size, so a message that fills result_msg without a
    // terminating zero is not read past its end.
    out.message.assign(r->result_msg, ::strnlen(r->result_msg, sizeof r->result_msg));
    if (r->result_data) {
        out.has_data = true;
        out.data = r->result_data;
    }
    return out;
}

namespace log_source {

namespace {

// The memory file's descriptor, or -1 while there is none. It is not closed here, and stays open
// for the plug-in's writes and this tool's reads.
int own_fd = -1;

// A failed fstat() counts as size 0, so read() sees an empty source instead of an error.
std::uintmax_t size_of(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
}

std::uintmax_t size_of(const char *path) {
    struct stat st {};
    return ::stat(path, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
}

}  // namespace

// Later calls keep the first file. If memfd_create fails, FTPD_LOG_FD is not set here and
// own_lines() stays false, which leaves the shared log as the source.
void open_own_lines() {
    if (own_fd >= 0)
        return;
    own_fd = ::memfd_create("ftp-destination-log", MFD_CLOEXEC);
    if (own_fd >= 0)
        ::setenv("FTPD_LOG_FD", std::to_string(own_fd).c_str(), 1);
}

bool own_lines() { return own_fd >= 0 && size_of(own_fd) > 0; }

std::uintmax_t size() { return own_lines() ? size_of(own_fd) : size_of(kPluginLogPath); }

// `offset` counts bytes in whichever source is current, so a caller that keeps one across calls
// must allow for a change of source, as LogWatch::lines() does.
std::vector<std::string> read(std::uintmax_t &offset, bool complete_only) {
    std::vector<std::string> out;
    bool own = own_lines();
    std::uintmax_t end = size();
    // A shared log that shrank was rotated; everything in it is new.
    if (end < offset)
        offset = 0;
    if (end == offset)
        return out;
    std::string text;
    if (own) {
        text.resize(static_cast<std::size_t>(end - offset));
        // pread() leaves the file position alone; the descriptor is shared with the plug-in, whose
        // writes may depend on it.
        ssize_t n = ::pread(own_fd, &text[0], text.size(), static_cast<off_t>(offset));
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    } else {
        std::ifstream in(kPluginLogPath, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        // This reads to the end of the file, which may have grown past `end`; the offset therefore
        // advances by the text consumed, not to `end`.
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            if (complete_only)
                break;
            nl = text.size();
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    // A last line without its newline puts `start` one past the text, hence the cap. For "ab\ncd"
    // from offset 0, complete_only returns "ab" and moves to 3; otherwise both lines are returned
    // and 6 is capped to 5.
    offset += std::min<std::uintmax_t>(start, text.size());
    return out;
}

}  // namespace log_source

std::vector<std::string> LogWatch::lines() const {
    // The plug-in's first line into the memory file comes during init_v2:
    // a watch begun before it read the shared log's end.
    std::uintmax_t offset = own_ == log_source::own_lines() ? start_ : 0;
    // Reading moves only the local offset, so start_ stays put and a repeated call returns the
    // same lines again plus any new ones.
    std::vector<std::string> out;
    for (std::string &line : log_source::read(offset, false))
        out.push_back(std::move(line));
    return out;
}

bool channel_only_line(const std::string &line) {
    return line.find(" - Channel: ") != std::string::npos || line.find(" - Proof: ") != std::string::npos;
}

// The last matching line wins when there are several. For type T, local /a and remote /b, a line
// ending in " - Proof: T /a /b: size" yields "size".
std::string proof_of(const std::vector<std::string> &lines, const std::string &type, const std::string &local,
                     const std::string &remote) {
    const std::string prefix = " - Proof: " + type + " " + local + " " + remote + ": ";
    std::string proof;
    for (const std::string &line : lines) {
        std::size_t at = line.find(prefix);
        if (at != std::string::npos)
            proof = line.substr(at + prefix.size());
    }
    return proof;
}

}  // namespace ftpd
