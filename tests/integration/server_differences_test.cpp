// SPDX-License-Identifier: Apache-2.0
// What the servers themselves do differently, through the plug-in, as the
// README's table of servers describes it: these are the servers' ways, not
// faults of the plug-in, and a change of server version shows here first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "fs_util.h"
#include "log_capture.h"
#include "plugin_host.h"
#include "server_matrix.h"
#include "test_servers.h"

using testing::Contains;
using testing::IsEmpty;
using testing::HasSubstr;
using testing::Not;
using testsrv::Kind;

namespace {

struct Kinds {
    Kind kind;
    bool renames_outer_spaces;  // " a" and "a " stored as "_a" and "a_", answered with success
    bool lists_dot_names;
    int unreadable_dir_code;  // listing a directory it may enter but not read; -1: sessions run as root
};
// vsftpd's test sessions run as root unless asked otherwise; pyftpdlib's always do.

void PrintTo(const Kinds &k, std::ostream *os) { *os << testsrv::kind_name(k.kind); }

const Kinds kKinds[] = {
    {Kind::Pyftpdlib, false, true, -1},
    {Kind::Vsftpd, false, false, 0},   // an empty 226 "Transfer done (but failed to open directory)."
    {Kind::Proftpd, false, false, 0},  // an empty 226
    {Kind::PureFtpd, true, true, 19},  // 550 to NLST
};

class ServerDifferences : public testing::TestWithParam<Kinds> {
  protected:
    void SetUp() override {
        testlog::ensure_fixed_log_dir();
        std::string why;
        if (!testsrv::have(GetParam().kind, &why)) GTEST_SKIP() << why;
        server_ = testsrv::start_server(GetParam().kind);
        auth_.port = server_->port();
    }
    std::unique_ptr<testsrv::AnyServer> server_;
    host::Auth auth_;
    fsu::TempDir local_;
};

TEST_P(ServerDifferences, NamesWithOuterSpaces) {
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(local_.file("x"), "spaced");
    const bool renames = GetParam().renames_outer_spaces;
    for (auto [sent, stored] : {std::pair<std::string, std::string>{" lead.bin", "_lead.bin"}, {"trail.bin ", "trail.bin_"}}) {
        SCOPED_TRACE(sent);
        host::Result up = session.upload(local_.file("x"), sent);
        // The name the host gave holds nothing: a failure that says so.
        EXPECT_EQ(renames ? 25 : 0, up.code) << up.msg;
        if (renames) {
            EXPECT_THAT(up.msg, HasSubstr("holds no file named " + sent));
        }
        EXPECT_EQ(renames, fsu::exists(server_->root() + "/" + stored));
        EXPECT_EQ(!renames, fsu::exists(server_->root() + "/" + sent));
    }
}

TEST_P(ServerDifferences, DotNamesInListings) {
    server_->put("d/.dot.bin", "hidden?");
    server_->put("d/plain.bin", "shown");
    host::Plugin plugin(auth_);
    host::Result listing = plugin.list("d");
    ASSERT_EQ(0, listing.code) << listing.msg;
    EXPECT_THAT(listing.names(), Contains("plain.bin"));
    if (GetParam().lists_dot_names) {
        EXPECT_THAT(listing.names(), Contains(".dot.bin"));
    } else {
        EXPECT_THAT(listing.names(), Not(Contains(".dot.bin")));
    }
}

TEST_P(ServerDifferences, UnreadableDirectory) {
    if (GetParam().unreadable_dir_code < 0) GTEST_SKIP() << "this server's sessions run as root and read everything";
    if (GetParam().kind == Kind::Vsftpd) {
        testsrv::Vsftpd::Options o;
        o.unprivileged = true;
        server_ = testsrv::start_server(o);
        auth_.port = server_->port();
    }
    ASSERT_NE(0u, server_->session_uid());
    server_->put("locked/inside.bin", "unseen");
    ASSERT_EQ(0, chmod((server_->root() + "/locked").c_str(), 0111));
    host::Plugin plugin(auth_);
    host::Result listing = plugin.list("locked");
    EXPECT_EQ(GetParam().unreadable_dir_code, listing.code) << listing.msg;
    EXPECT_THAT(listing.names(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerDifferences, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<Kinds> &p) { return std::string(testsrv::kind_name(p.param.kind)); });

}  // namespace
