// SPDX-License-Identifier: Apache-2.0
#include "plugin_host.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "ftp_destination.h"

namespace host {

namespace {

// Writes the tag, the value's byte count as five zero-padded digits, then the value: entry("UN",
// "test") gives "UN00004test".
std::string entry(const char *tag, const std::string &value) {
    // Five digits and the terminating null, so a value must stay below 100000 bytes.
    char len[6];
    std::snprintf(len, sizeof len, "%05zu", value.size());
    return tag + std::string(len) + value;
}

}  // namespace

std::string Auth::str() const {
    return entry("UN", user) + entry("PW", password) + entry("SE", host) + entry("BD", dir) +
           entry("PO", std::to_string(port)) + entry("CT", std::to_string(timeout)) + entry("SS", tls ? "1" : "0") +
           entry("PF", passive ? "1" : "0") + entry("NA", std::to_string(retries));
}

std::vector<std::string> Result::names() const {
    std::vector<std::string> out;
    std::istringstream in(data);
    for (std::string line; std::getline(in, line);) {
        // getline splits at the line feed only, so a line ended by CR LF still carries its
        // carriage return here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

// Consumes the block: raw must not be used afterwards. Null gives the defaults, block false and
// code -1.
Result take(void *raw) {
    Result r;
    auto *block = static_cast<CmdResponse *>(raw);
    if (block == nullptr) return r;
    r.block = true;
    r.code = block->code;
    r.msg = block->result_msg;
    if (block->result_data != nullptr) {
        r.has_data = true;
        r.data = block->result_data;
    }
    // The strings are copied by now. The data goes first, as its pointer lives in the block;
    // freeing null does nothing.
    std::free(block->result_data);
    std::free(block);
    return r;
}

// The composed string is a temporary that lives only until init_v2 returns.
Plugin::Plugin(const Auth &auth) : handle_(init_v2(auth.str().c_str())) {}

Plugin::~Plugin() { dtor_v2(handle_); }

Result Plugin::list(const std::string &dir) const { return take(list_v2(dir.c_str(), handle_)); }

// Keeps a reference, so the plugin must outlive the session.
Session::Session(const Plugin &plugin) : plugin_(plugin), curl_(session_init_v2()) {}

Session::~Session() { session_close_v2(curl_); }

Result Session::upload(const std::string &local, const std::string &remote) {
    return take(upload_v2(local.c_str(), remote.c_str(), plugin_.handle(), curl_));
}

Result Session::download(const std::string &remote, const std::string &local) {
    return take(download_v2(remote.c_str(), local.c_str(), plugin_.handle(), curl_));
}

Result Session::remove(const std::string &remote) {
    return take(delete_v2(remote.c_str(), plugin_.handle(), curl_));
}

}  // namespace host
