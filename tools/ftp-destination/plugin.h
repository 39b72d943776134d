// SPDX-License-Identifier: Apache-2.0
// Loads libftp_destination.so the way a backup host does and wraps its
// handles so that sessions close before dtor_v2 and dlclose comes last.
#ifndef FTPD_TOOL_PLUGIN_H
#define FTPD_TOOL_PLUGIN_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ftpd {

extern const char *const kPluginLogPath;
extern const char *const kPluginFileName;

// One operation's outcome, copied out of the result block (which is freed).
struct OpResult {
    bool returned = false;  // false: the plug-in returned no block at all
    int code = -1;
    std::string message;
    bool has_data = false;
    std::string data;
    std::string server_reply;  // the server's last reply, from the plug-in's log
    std::string local_failure;  // the plug-in's log line on a failed local file
    long final_attempt_seconds = 0;  // how long the last attempt ran, about
    std::vector<std::string> notes;  // what the plug-in noted about the operation, from its log
    std::string proof;         // how a success was proven ("sha256", "size", "none"); empty: not said
    bool listing = false;      // the result of a listing
    bool ok() const { return returned && code == 0; }
};

class Plugin {
public:
    using VersionFn = int (*)();
    using ValidFn = bool (*)(const char *);
    using InitFn = void *(*)(const char *);
    using SessionInitFn = void *(*)();
    using SessionCloseFn = void (*)(void *);
    using UploadFn = void *(*)(const char *, const char *, void *, void *);
    using DownloadFn = void *(*)(const char *, const char *, void *, void *);
    using DeleteFn = void *(*)(const char *, void *, void *);
    using ListFn = void *(*)(const char *, void *);
    using DtorFn = void (*)(void *);

    // Finds and loads the plug-in: `explicit_path`, then $FTP_DESTINATION_PLUGIN,
    // then beside the executable, then the install libdir, then the loader's
    // search. Null with `error` set when no usable plug-in was found.
    static std::unique_ptr<Plugin> load(const std::string &explicit_path, std::string &error);

    ~Plugin();
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;

    const std::string &path() const { return path_; }
    // libcurl's version string as the plug-in sees it, empty if unknown.
    std::string curl_version() const;
    // The library's own version, read from the file the path leads to
    // (libftp_destination.so.1.0.0 gives 1.0.0); empty if it has none.
    std::string library_version() const;

    VersionFn get_interface_version = nullptr;
    ValidFn valid_init_param = nullptr;
    InitFn init_v2 = nullptr;
    SessionInitFn session_init_v2 = nullptr;
    SessionCloseFn session_close_v2 = nullptr;
    UploadFn upload_v2 = nullptr;
    DownloadFn download_v2 = nullptr;
    DeleteFn delete_v2 = nullptr;
    ListFn list_v2 = nullptr;
    DtorFn dtor_v2 = nullptr;

private:
    Plugin(void *handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    bool resolve(std::string &error);
    void *handle_;
    std::string path_;
};

// Owns the block an operation returned; frees result_data and the block.
OpResult take_result(void *block);

// The settings handle from init_v2; dtor_v2 on destruction.
class SettingsHandle {
public:
    SettingsHandle(const Plugin &plugin, const std::string &getauth)
        : plugin_(plugin), handle_(plugin.init_v2(getauth.c_str())) {}
    ~SettingsHandle() {
        if (handle_)
            plugin_.dtor_v2(handle_);
    }
    SettingsHandle(const SettingsHandle &) = delete;
    SettingsHandle &operator=(const SettingsHandle &) = delete;
    void *get() const { return handle_; }

private:
    const Plugin &plugin_;
    void *handle_;
};

// One transfer session; session_close_v2 on destruction. Must not outlive
// the SettingsHandle it is used with.
class Session {
public:
    explicit Session(const Plugin &plugin) : plugin_(plugin), curl_(plugin.session_init_v2()) {}
    ~Session() {
        if (curl_)
            plugin_.session_close_v2(curl_);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    void *get() const { return curl_; }

private:
    const Plugin &plugin_;
    void *curl_;
};

// Where the plug-in's lines of this run are read. The shared log holds every
// process's lines; a plug-in that knows FTPD_LOG_FD also copies this
// process's own into a memory file of the tool's, and says there how each
// transfer was proven. The tool reads that copy once the plug-in has written
// its first line there, and the shared log only from a plug-in that does not.
namespace log_source {
// Makes the memory file and names it in FTPD_LOG_FD; before init_v2.
void open_own_lines();
// Whether the plug-in writes this run's lines into the memory file.
bool own_lines();
// The size of the source read now (the memory file or the shared log).
std::uintmax_t size();
// Lines from `offset` on; with complete_only, a last line without its line
// end is left for the next call. Advances `offset` past what was returned.
std::vector<std::string> read(std::uintmax_t &offset, bool complete_only);
}  // namespace log_source

// Remembers where the lines end now; lines() returns those written since.
class LogWatch {
public:
    LogWatch() : own_(log_source::own_lines()), start_(log_source::size()) {}
    std::uintmax_t start() const { return start_; }
    std::vector<std::string> lines() const;

private:
    bool own_;
    std::uintmax_t start_;
};

// A line of the memory file that the log does not hold: the copy's first
// line, and the proofs.
bool channel_only_line(const std::string &line);
// How the operation TYPE LOCAL REMOTE was proven, from its "Proof:" line:
// "sha256", "sha512", "sha1", "md5", "crc32", "size", "none"; empty when the
// plug-in did not say.
std::string proof_of(const std::vector<std::string> &lines, const std::string &type, const std::string &local,
                     const std::string &remote);

}  // namespace ftpd

#endif
