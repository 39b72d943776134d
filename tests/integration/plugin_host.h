// SPDX-License-Identifier: Apache-2.0
// A small host for the integration tests: composes getAuth strings, owns the
// settings handle and sessions, and turns result blocks into plain values
// (freeing them as the contract says).
#ifndef FTPD_TESTS_PLUGIN_HOST_H
#define FTPD_TESTS_PLUGIN_HOST_H

#include <string>
#include <vector>

namespace host {

struct Auth {
    std::string user = "test", password = "secret", host = "127.0.0.1", dir = "/";
    int port = 21, timeout = 5, retries = 0;
    bool tls = false, passive = true;
    std::string str() const;
};

struct Result {
    bool block = false;  // false: the operation returned null
    int code = -1;
    std::string msg;
    bool has_data = false;
    std::string data;
    std::vector<std::string> names() const;  // the listing, one name per line
};

// One settings handle from init_v2; dtor_v2 on destruction.
class Plugin {
  public:
    explicit Plugin(const Auth &auth);
    ~Plugin();
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;
    bool ok() const { return handle_ != nullptr; }
    void *handle() const { return handle_; }
    Result list(const std::string &dir) const;

  private:
    void *handle_;
};

class Session {
  public:
    explicit Session(const Plugin &plugin);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    Result upload(const std::string &local, const std::string &remote);
    Result download(const std::string &remote, const std::string &local);
    Result remove(const std::string &remote);

  private:
    const Plugin &plugin_;
    void *curl_;
};

Result take(void *block);

}  // namespace host

#endif
