// SPDX-License-Identifier: Apache-2.0
// --version: this tool's version, the plug-in's (its interface and, where
// the file name tells, the library's) and the libcurl the plug-in loaded.
#include <memory>

#include "commands.h"

#ifndef FTPD_TOOL_VERSION
// Stands in when the build passes no version of its own.
#define FTPD_TOOL_VERSION "unknown"
#endif

namespace ftpd {

// Reports the tool's own version first, so that it appears even when the plug-in cannot be loaded.
// A failed load is a warning and still exits with kExitOk. Each version goes both into the JSON
// fields and into a text line.
int run_version(const Options &o, Output &out) {
    Json &f = out.fields();
    f["tool"] = FTPD_TOOL_VERSION;
    out.ok_line(std::string("ftp-destination ") + FTPD_TOOL_VERSION);
    std::string error;
    std::unique_ptr<Plugin> plugin = Plugin::load(o.plugin, error);
    if (!plugin) {
        // Both keys stay present as null, so a JSON reader need not test for them.
        f["plugin"] = nullptr;
        f["libcurl"] = nullptr;
        out.warn("no plug-in: " + error);
        return out.finish(true, kExitOk);
    }
    int interface = plugin->get_interface_version();
    std::string library = plugin->library_version();
    std::string curl = plugin->curl_version();
    // An unknown library version is null in JSON and left out of the text line.
    f["plugin"] = {{"path", plugin->path()},
                   {"interface_version", interface},
                   {"library_version", library.empty() ? Json(nullptr) : Json(library)}};
    f["libcurl"] = curl.empty() ? Json(nullptr) : Json(curl);
    out.ok_line("plug-in: " + plugin->path() + " (interface version " + std::to_string(interface) +
                (library.empty() ? std::string() : ", library " + library) + ")");
    out.ok_line(curl.empty() ? std::string("libcurl: version unknown") : curl);
    return out.finish(true, kExitOk);
}

}  // namespace ftpd
