// SPDX-License-Identifier: Apache-2.0
#include "server_matrix.h"

namespace matrix {

std::string Target::name() const {
    return std::string(testsrv::kind_name(kind)) + (tls ? "_tls" : "") + (passive ? "" : "_active");
}

std::vector<Target> targets() {
    std::vector<Target> out;
    for (testsrv::Kind kind : testsrv::kAllKinds) {
        out.push_back({kind, false, true});
        out.push_back({kind, false, false});
        // TLS in active mode does not work with the libcurl in use
        out.push_back({kind, true, true});
    }
    return out;
}

std::string target_name(const testing::TestParamInfo<Target> &info) { return info.param.name(); }

void PrintTo(const Target &target, std::ostream *os) { *os << target.name(); }

std::string unavailable(const Target &target) {
    std::string why;
    if (!testsrv::have(target.kind, &why)) return why;
    if (target.tls && !testsrv::ca_trusted_by_libcurl()) return "run under with_test_ca.sh to trust the test CA";
    return "";
}

std::unique_ptr<testsrv::AnyServer> start(const Target &target, testsrv::ServerOptions options) {
    if (target.tls && !options.tls) options.tls = &testsrv::trusted_tls();
    return testsrv::start_server(target.kind, options);
}

host::Auth auth(const Target &target, const testsrv::AnyServer &server) {
    host::Auth a;
    a.port = server.port();
    a.tls = target.tls;
    a.passive = target.passive;
    return a;
}

}  // namespace matrix
