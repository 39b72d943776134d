// Byte-exact round trips through the plug-in against real servers: the
// scripted pyftpdlib server and vsftpd, plain FTP in passive and active mode
// and explicit TLS in passive mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fs_util.h"
#include "log_capture.h"
#include "plugin_host.h"
#include "test_servers.h"

using testing::Contains;
using testing::Not;

namespace {

enum class Server { Scripted, ScriptedTls, Vsftpd, VsftpdActive, VsftpdTls, ScriptedActive };

struct Setup {
    const char *name;
    Server server;
};

class RoundTrip : public testing::TestWithParam<Setup> {
  protected:
    void SetUp() override {
        testlog::ensure_fixed_log_dir();
        Server s = GetParam().server;
        bool tls = s == Server::ScriptedTls || s == Server::VsftpdTls;
        bool vsftpd = s == Server::Vsftpd || s == Server::VsftpdActive || s == Server::VsftpdTls;
        if (vsftpd && !testsrv::have_vsftpd()) GTEST_SKIP() << "vsftpd is not installed";
        if (tls && !testsrv::ca_trusted_by_libcurl()) GTEST_SKIP() << "run under with_test_ca.sh to trust the test CA";
        if (vsftpd) {
            testsrv::Vsftpd::Options o;
            if (tls) o.tls = &testsrv::trusted_tls();
            vsftpd_ = std::make_unique<testsrv::Vsftpd>(o);
            port_ = vsftpd_->port();
            root_ = vsftpd_->root();
        } else {
            testsrv::ScriptedServer::Options o;
            if (tls) o.tls = &testsrv::trusted_tls();
            scripted_ = std::make_unique<testsrv::ScriptedServer>(o);
            port_ = scripted_->port();
            root_ = scripted_->root();
        }
        auth_.port = port_;
        auth_.tls = tls;
        auth_.passive = s != Server::VsftpdActive && s != Server::ScriptedActive;
    }

    host::Auth auth_;
    int port_ = 0;
    std::string root_;
    std::unique_ptr<testsrv::Vsftpd> vsftpd_;
    std::unique_ptr<testsrv::ScriptedServer> scripted_;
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

        host::Result listing = plugin.list("daily");
        ASSERT_EQ(0, listing.code) << listing.msg;
        EXPECT_THAT(listing.names(), Contains(name));

        host::Result down = session.download("daily/" + name, local_.file("back-" + name));
        ASSERT_EQ(0, down.code) << down.msg;
        EXPECT_TRUE(fsu::read(local_.file("back-" + name)) == content);

        host::Result del = session.remove("daily/" + name);
        ASSERT_EQ(0, del.code) << del.msg;
        EXPECT_FALSE(fsu::exists(root_ + "/backups/daily/" + name));
        EXPECT_THAT(plugin.list("daily").names(), Not(Contains(name)));
    }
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

INSTANTIATE_TEST_SUITE_P(Servers, RoundTrip,
                         testing::Values(Setup {"scripted", Server::Scripted},
                                         Setup {"scripted_active", Server::ScriptedActive},
                                         Setup {"scripted_tls", Server::ScriptedTls},
                                         Setup {"vsftpd", Server::Vsftpd},
                                         Setup {"vsftpd_active", Server::VsftpdActive},
                                         Setup {"vsftpd_tls", Server::VsftpdTls}),
                         [](const testing::TestParamInfo<Setup> &param) { return std::string(param.param.name); });

}  // namespace
