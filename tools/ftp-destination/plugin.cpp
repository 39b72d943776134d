// SPDX-License-Identifier: Apache-2.0
#include "plugin.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "ftp_destination.h"

#ifndef FTPD_PLUGIN_RELDIR
#define FTPD_PLUGIN_RELDIR ""
#endif

namespace ftpd {

const char *const kPluginLogPath = "/usr/local/kestrow/var/log/corvexa5/ftp/ftp.log";
// The SONAME file: the .so link belongs to the development package.
const char *const kPluginFileName = "libftp_destination.so.1";

namespace {

bool is_file(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string executable_dir() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    std::string exe(buf, static_cast<std::size_t>(n));
    std::size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

// dlopen treats a name without a slash as a search key, not a path.
std::string as_dlopen_path(const std::string &path) {
    if (path.find('/') == std::string::npos && is_file(path))
        return "./" + path;
    return path;
}

struct Candidate {
    std::string path;
    std::string origin;
    bool must_exist;  // false: leave the lookup to the dynamic loader
};

}  // namespace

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
        for (const Candidate &c : candidates) {
            if (is_file(c.path)) {
                chosen = c;
                break;
            }
            tried.push_back(c);
        }
        if (chosen.path.empty())
            chosen = {kPluginFileName, "the dynamic loader's search path", false};
    }

    if (chosen.must_exist && !is_file(chosen.path)) {
        error = "plug-in not found: " + chosen.path + " (from " + chosen.origin + ")";
        return nullptr;
    }
    dlerror();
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
    std::unique_ptr<Plugin> plugin(new Plugin(handle, chosen.path));
    if (!plugin->resolve(error))
        return nullptr;
    return plugin;
}

bool Plugin::resolve(std::string &error) {
    std::vector<std::string> missing;
    auto sym = [&](const char *name, auto &fn) {
        dlerror();
        void *p = ::dlsym(handle_, name);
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
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path_.c_str(), nullptr), &std::free);
    std::string file = real ? real.get() : path_;
    file = file.substr(file.rfind('/') + 1);
    std::size_t so = file.find(".so.");
    if (so == std::string::npos)
        return {};
    std::string v = file.substr(so + 4);
    return v.find_first_not_of("0123456789.") == std::string::npos ? v : std::string();
}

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
    out.message.assign(r->result_msg, ::strnlen(r->result_msg, sizeof r->result_msg));
    if (r->result_data) {
        out.has_data = true;
        out.data = r->result_data;
    }
    return out;
}

std::uintmax_t LogWatch::current_size() {
    struct stat st {};
    if (::stat(kPluginLogPath, &st) != 0)
        return 0;
    return static_cast<std::uintmax_t>(st.st_size);
}

std::vector<std::string> LogWatch::lines() const {
    std::vector<std::string> out;
    std::ifstream in(kPluginLogPath, std::ios::binary);
    if (!in)
        return out;
    // A file that shrank was replaced; everything in it is new.
    std::uintmax_t start = current_size() < start_ ? 0 : start_;
    in.seekg(static_cast<std::streamoff>(start));
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

}  // namespace ftpd
