// SPDX-License-Identifier: Apache-2.0
#include "server_matrix.h"

namespace matrix {

// Each departure from a plain passive target adds a suffix. gtest needs unique parameter names,
// and proftpd_config is not part of this one, so targets that differ only there must differ in
// setting too.
std::string Target::name() const {
    return std::string(testsrv::kind_name(kind)) + (setting.empty() ? "" : "_" + setting) + (tls ? "_tls" : "") +
           (passive ? "" : "_active");
}

std::vector<Target> targets() {
    std::vector<Target> out;
    for (testsrv::Kind kind : testsrv::kAllKinds) {
        // The values go by position: kind, tls, passive, setting, proftpd_config. Swapping the two
        // bools would still compile.
        out.push_back({kind, false, true, "", ""});
        out.push_back({kind, false, false, "", ""});
        // TLS in active mode does not work with the libcurl in use
        out.push_back({kind, true, true, "", ""});
    }
    return out;
}

std::vector<Target> digest_targets() {
    // Leads each config because ProFTPD reads directives in order and knows DigestMaxSize only
    // once its module is loaded.
    const char *const kDigest = "LoadModule mod_digest.c\n";
    const struct {
        const char *name;
        std::string config;
    } kSettings[] = {
        {"digest", kDigest},
        {"digest_max_size", std::string(kDigest) + "DigestMaxSize 1048576\n"},
        {"digest_denied", std::string(kDigest) + "<Limit XSHA256 XSHA512 XSHA1 XMD5 XCRC HASH>\n  DenyAll\n</Limit>\n"},
    };
    std::vector<Target> out;
    for (const auto &s : kSettings) {
        // Three settings, each plain and over TLS, make six targets.
        for (bool tls : {false, true}) out.push_back({testsrv::Kind::Proftpd, tls, true, s.name, s.config});
    }
    return out;
}

std::string target_name(const testing::TestParamInfo<Target> &info) { return info.param.name(); }

void PrintTo(const Target &target, std::ostream *os) { *os << target.name(); }

std::string unavailable(const Target &target) {
    std::string why;
    // A missing server is reported ahead of an untrusted CA, which matters to TLS targets alone.
    if (!testsrv::have(target.kind, &why)) return why;
    if (target.tls && !testsrv::ca_trusted_by_libcurl()) return "run under with_test_ca.sh to trust the test CA";
    return "";
}

std::unique_ptr<testsrv::AnyServer> start(const Target &target, testsrv::ServerOptions options) {
    // options is a copy, so the caller's stays as it was; a certificate the caller chose is kept.
    if (target.tls && !options.tls) options.tls = &testsrv::trusted_tls();
    // This path hands on just the options copied below, so a further one must be added here to
    // reach ProFTPD.
    if (target.kind == testsrv::Kind::Proftpd && !target.proftpd_config.empty()) {
        testsrv::Proftpd::Options o;
        o.tls = options.tls;
        o.tls_required = options.tls_required;
        o.extra_config = target.proftpd_config;
        return testsrv::start_server(o);
    }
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
