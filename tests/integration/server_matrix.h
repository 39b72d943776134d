// SPDX-License-Identifier: Apache-2.0
// The FTP servers users run, for suites that must pass on each: pyftpdlib,
// vsftpd, ProFTPD and Pure-FTPd, each plain passive, plain active and TLS
// passive (vsftpd and ProFTPD requiring TLS session reuse on data connections,
// as by their defaults). A suite instantiates over targets() with
// target_name; tests/CMakeLists.txt's ftpd_server_matrix_test() then gives each
// server kind a ctest entry of its own, so that the kinds run side by side.
#ifndef FTPD_TESTS_SERVER_MATRIX_H
#define FTPD_TESTS_SERVER_MATRIX_H

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "plugin_host.h"
#include "test_servers.h"

namespace matrix {

struct Target {
    testsrv::Kind kind;
    bool tls = false;
    bool passive = true;
    // A server setting users run (empty: the defaults): its name and the
    // lines added to ProFTPD's configuration.
    std::string setting;
    std::string proftpd_config;
    std::string name() const;  // "proftpd", "proftpd_active", "proftpd_tls", "proftpd_digest_max_size_tls"
};

std::vector<Target> targets();
// ProFTPD with mod_digest: as by its defaults, with DigestMaxSize 1048576
// (whole-file digests of larger files refused) and with the checksum
// commands denied by a <Limit>; FEAT offers them in each. Plain passive and
// TLS passive.
std::vector<Target> digest_targets();
std::string target_name(const testing::TestParamInfo<Target> &info);
void PrintTo(const Target &target, std::ostream *os);

// Why the target cannot run here (for GTEST_SKIP), or "" when it can.
std::string unavailable(const Target &target);
// The target's server: offering TLS with the trusted test certificate when it is a TLS target.
std::unique_ptr<testsrv::AnyServer> start(const Target &target, testsrv::ServerOptions options = {});
// Settings for the plug-in to reach that server the target's way.
host::Auth auth(const Target &target, const testsrv::AnyServer &server);

}  // namespace matrix

#endif
