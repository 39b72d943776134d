// SPDX-License-Identifier: Apache-2.0
// Byte-exact round trips through the plug-in against every server kind
// (pyftpdlib, vsftpd, ProFTPD, Pure-FTPd), plain FTP in passive and active
// mode and explicit TLS in passive mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ftp_download_streams.h"
#include "fs_util.h"
#include "log_capture.h"
#include "plugin_host.h"
#include "server_matrix.h"
#include "test_servers.h"

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

class RoundTrip : public testing::TestWithParam<matrix::Target> {
  protected:
    void SetUp() override {
        testlog::ensure_fixed_log_dir();
        std::string why = matrix::unavailable(GetParam());
        if (!why.empty()) GTEST_SKIP() << why;
        server_ = matrix::start(GetParam());
        auth_ = matrix::auth(GetParam(), *server_);
        root_ = server_->root();
    }

    host::Auth auth_;
    std::string root_;
    std::unique_ptr<testsrv::AnyServer> server_;
    fsu::TempDir local_;
};

// One session carries upload, listing, download and delete in turn, for
// files of 0 bytes, a few bytes and tens of MiB.
TEST_P(RoundTrip, UploadListDownloadDelete) {
    auth_.dir = "/backups";
    host::Plugin plugin(auth_);
    ASSERT_TRUE(plugin.ok());
    host::Session session(plugin);
    for (size_t size : {size_t {0}, size_t {5}, size_t {24} << 20}) {
        SCOPED_TRACE(size);
        std::string name = "f" + std::to_string(size) + ".bin";
        std::string content = fsu::pattern(size, static_cast<unsigned>(size));
        fsu::write(local_.file(name), content);

        host::Result up = session.upload(local_.file(name), "daily/" + name);
        ASSERT_EQ(0, up.code) << up.msg;
        EXPECT_EQ(content, fsu::read(root_ + "/backups/daily/" + name));

        // Only the file: no "." or "..", which some servers list.
        host::Result listing = plugin.list("daily");
        ASSERT_EQ(0, listing.code) << listing.msg;
        EXPECT_THAT(listing.names(), ElementsAre(name));

        host::Result down = session.download("daily/" + name, local_.file("back-" + name));
        ASSERT_EQ(0, down.code) << down.msg;
        EXPECT_TRUE(fsu::read(local_.file("back-" + name)) == content);

        host::Result del = session.remove("daily/" + name);
        ASSERT_EQ(0, del.code) << del.msg;
        EXPECT_FALSE(fsu::exists(root_ + "/backups/daily/" + name));
        EXPECT_THAT(plugin.list("daily").names(), IsEmpty());
    }
}

// A large restore over several streams (one in active mode), taken over at
// the first byte and, as across a long path, at its SIZE: whole on every
// server, each range's connection closed once it is whole.
TEST_P(RoundTrip, LargeRestoreOverSeveralStreams) {
    const long long saved_min = g_ftp_streams_min_size;
    const long saved_probe = g_ftp_streams_probe_ms;
    const long saved_early = g_ftp_streams_early_round_trip_ms;
    g_ftp_streams_min_size = 4 << 20;  // small files standing for large ones
    g_ftp_streams_probe_ms = 0;
    const std::string content = fsu::pattern(size_t {8} << 20, 23);
    fsu::write(root_ + "/large.bin", content);
    for (long early : {-1L, 0L}) {
        SCOPED_TRACE(early < 0 ? "at the first byte" : "at SIZE");
        g_ftp_streams_early_round_trip_ms = early;
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        for (int round = 0; round < 2; ++round) {
            host::Result r = session.download("large.bin", local_.file("large.bin"));
            ASSERT_EQ(0, r.code) << r.msg;
            EXPECT_TRUE(fsu::read(local_.file("large.bin")) == content);
        }
    }
    g_ftp_streams_min_size = saved_min;
    g_ftp_streams_probe_ms = saved_probe;
    g_ftp_streams_early_round_trip_ms = saved_early;
}

// Backup directory "/" and a relative one: a delete after an upload into a
// subdirectory must find its file on the reused connection.
TEST_P(RoundTrip, DeleteOnAReusedSessionWithRelativeDirectories) {
    for (const char *dir : {"/", "rel"}) {
        SCOPED_TRACE(dir);
        auth_.dir = dir;
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        fsu::write(local_.file("x"), "x");
        std::string base = std::string(dir) == "/" ? root_ : root_ + "/rel";
        // The connection is left in a/b/ by the upload.
        ASSERT_EQ(0, session.upload(local_.file("x"), "a/b/x.txt").code);
        host::Result del = session.remove("a/b/x.txt");
        EXPECT_EQ(0, del.code) << del.msg;
        EXPECT_FALSE(fsu::exists(base + "/a/b/x.txt"));
        ASSERT_EQ(0, session.upload(local_.file("x"), "a/b/y.txt").code);
        ASSERT_EQ(0, session.upload(local_.file("x"), "top.txt").code);
        EXPECT_EQ(0, session.remove("top.txt").code);
        EXPECT_FALSE(fsu::exists(base + "/top.txt"));
        EXPECT_EQ(0, session.remove("a/b/y.txt").code);
        EXPECT_FALSE(fsu::exists(base + "/a/b/y.txt"));
        // Deleting what is gone is a failure now: libcurl's quote error.
        EXPECT_EQ(21, session.remove("top.txt").code);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, RoundTrip, testing::ValuesIn(matrix::targets()), matrix::target_name);

}  // namespace
