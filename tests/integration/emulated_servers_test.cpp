// SPDX-License-Identifier: Apache-2.0
// Servers the test run does not start, as the scripted server emulates them:
// npm's ftp-srv, which refuses a STOR only after its 150 and after closing
// the data connection, and aioftp, which has no NLST and no SIZE.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fs_util.h"
#include "log_capture.h"
#include "plugin_host.h"
#include "scripted_suite.h"
#include "test_servers.h"

using testing::AllOf;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::SizeIs;

namespace {

// libcurl's connect time-out also bounds a data connection's handshake;
// under memcheck a first TLS operation takes seconds.
constexpr int kTlsUnderMemcheckSeconds = 30;

class Emulated : public ScriptedSuite {
  protected:
    size_t count(const std::string &verb) const {
        size_t n = 0;
        for (const auto &c : server_->command_lines()) n += c == verb || c.rfind(verb + " ", 0) == 0;
        return n;
    }
    // Several MiB: more than the socket buffers take, so that libcurl is
    // still sending when the server has closed the data connection.
    std::string large_file(const std::string &name) {
        std::string content(6 << 20, '\0');
        for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i * 7 % 26);
        fsu::write(local_.file(name), content);
        return content;
    }
};

// ftp-srv into a new directory: 150, the data connection closed, then 550
// ENOENT. Whatever the file's size, the refusal is read and the directories
// are made; plain and over TLS.
TEST_F(Emulated, FtpSrvRefusalAfterTheDataConnectionClosedGetsDirectories) {
    testsrv::ScriptedServer::Options o;
    o.tls = &testsrv::trusted_tls();
    testsrv::ScriptedServer tls_server(o);
    std::string big = large_file("big");
    fsu::write(local_.file("small"), "small file");
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        if (tls && !testsrv::ca_trusted_by_libcurl()) GTEST_SKIP() << "run under with_test_ca.sh to trust the CA";
        testsrv::ScriptedServer &server = tls ? tls_server : *server_;
        host::Auth auth = auth_;
        auth.port = server.port();
        auth.tls = tls;
        auth.timeout = kTlsUnderMemcheckSeconds;
        server.set_faults(R"({"emulate": ["ftp-srv"]})");
        host::Plugin plugin(auth);
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            host::Session session(plugin);
            std::string dir = "srv" + std::to_string(round);
            host::Result r = session.upload(local_.file("big"), dir + "/a/big.bin");
            ASSERT_EQ(0, r.code) << r.msg;
            EXPECT_TRUE(big == fsu::read(server.root() + "/" + dir + "/a/big.bin"));
            r = session.upload(local_.file("small"), dir + "/b/small.bin");
            ASSERT_EQ(0, r.code) << r.msg;
            EXPECT_EQ("small file", fsu::read(server.root() + "/" + dir + "/b/small.bin"));
        }
    }
}

// A STOR refused after its 150 for a reason no directory explains (ftp-srv's
// 550 EISDIR) is a refused upload, 25, as a refusal before the 150 is; a 4xx
// there (aioftp's 451) is a failed attempt, as any transient reply (18). It
// makes no directory, and the retry appends nothing.
TEST_F(Emulated, RefusalAfterThePreliminaryReplyIsARefusedUpload) {
    const struct {
        const char *server;
        const char *reply;
        int code;
    } kCases[] = {{"ftp-srv", "550 EISDIR", 25}, {"aioftp", "451 file system error", 18}};
    std::string big = large_file("big");
    fsu::write(local_.file("small"), "x");
    auth_.retries = 1;
    host::Plugin plugin(auth_);
    for (const auto &c : kCases) {
        for (const char *source : {"small", "big"}) {
            SCOPED_TRACE(std::string(c.server) + " " + source);
            ::mkdir((server_->root() + "/taken").c_str(), 0755);
            ::mkdir((server_->root() + "/taken/dir.bin").c_str(), 0755);
            server_->set_faults(std::string(R"({"emulate": [")") + c.server + "\"]}");
            server_->clear_commands();
            host::Session session(plugin);
            host::Result r = session.upload(local_.file(source), "taken/dir.bin");
            EXPECT_THAT(log_lines("server reply: "), Contains(HasSubstr(c.reply)));
            if (std::string(source) == "small") {
                EXPECT_EQ(c.code, r.code) << r.msg;
                EXPECT_EQ(2u, count("STOR")) << "one per attempt";
                EXPECT_EQ(0u, count("MKD"));
            } else {
                // libcurl may meet the closed connection before the session
                // sees it close: the refusal then goes unread, and one round
                // of MKDs in an unknown directory precedes the STOR that reads
                // it. Where the last attempt's send meets it first too (seen
                // under the sanitizers), the attempt ends in libcurl's 55.
                EXPECT_THAT(r.code, testing::AnyOf(c.code, 55)) << r.msg;
                EXPECT_LE(count("STOR"), 3u);
                EXPECT_LE(count("MKD"), 1u);
            }
            EXPECT_EQ(0u, count("APPE"));
            struct stat st {};
            EXPECT_TRUE(::stat((server_->root() + "/taken/dir.bin").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
        }
    }
}

// aioftp lists with MLSD only, and ends it with "200 mlsd transfer done": its
// names, of files and directories, reach the host bare; a missing directory
// is still 9, and a refused MLSD is the refusal of the listing.
TEST_F(Emulated, ListingWithoutNlst) {
    host::Plugin plugin(auth_);
    {
        host::Session session(plugin);
        fsu::write(local_.file("src"), "x");
        for (const char *f : {"ai/one", "ai/two words", "ai/sub/three", "empty/x"}) {
            ASSERT_EQ(0, session.upload(local_.file("src"), f).code);
        }
        ASSERT_EQ(0, session.remove("empty/x").code);
    }
    server_->set_faults(R"({"emulate": ["aioftp"]})");
    server_->clear_commands();
    host::Result r = plugin.list("ai");
    EXPECT_EQ(0, r.code) << r.msg;
    EXPECT_THAT(r.names(), ElementsAre("one", "sub", "two words"));
    EXPECT_THAT(plugin.list("ai/sub/").names(), ElementsAre("three"));
    host::Result empty = plugin.list("empty");
    EXPECT_EQ(0, empty.code) << empty.msg;
    EXPECT_TRUE(empty.has_data);
    EXPECT_EQ("", empty.data);
    EXPECT_EQ(9, plugin.list("never").code);
    EXPECT_EQ(4u, count("MLSD"));

    server_->set_faults(R"({"emulate": ["aioftp"], "replies": [{"cmd": "MLSD", "code": 550, "text": "Locked."}]})");
    host::Result refused = plugin.list("ai");
    EXPECT_EQ(19, refused.code);
    EXPECT_THAT(log_lines("server reply: "), Contains(HasSubstr("LIST  ai server reply: 550 Locked.")));
}

// The real aioftp (Debian's python3-aioftp) ends each MLSD with "200 mlsd
// transfer done" after the data connection closed cleanly: the listing is
// complete, the first time and on a reused session.
TEST(RealAioftp, ListingEndedBy200IsComplete) {
    std::string why;
    if (!testsrv::have_aioftp(&why)) GTEST_SKIP() << why;
    testlog::ensure_fixed_log_dir();
    testsrv::Aioftp server;
    fsu::TempDir local;
    fsu::write(local.file("src"), "x");
    host::Auth auth;
    auth.port = server.port();
    host::Plugin plugin(auth);
    {
        host::Session session(plugin);
        for (const char *f : {"ai/one", "ai/two words", "ai/sub/three"}) {
            host::Result r = session.upload(local.file("src"), f);
            ASSERT_EQ(0, r.code) << r.msg;
        }
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        host::Result r = plugin.list("ai");
        EXPECT_EQ(0, r.code) << r.msg;
        EXPECT_THAT(r.names(), testing::UnorderedElementsAre("one", "sub", "two words"));
    }
    EXPECT_THAT(plugin.list("ai/sub").names(), ElementsAre("three"));
}

// A server that does not answer SIZE leaves uploads unverified: they keep
// their 0, and one Notice per session says so.
TEST_F(Emulated, UnansweredSizeIsNotedOncePerSession) {
    server_->set_faults(R"({"emulate": ["aioftp"]})");
    host::Plugin plugin(auth_);
    fsu::write(local_.file("src"), "unchecked");
    for (int s = 0; s < 2; ++s) {
        host::Session session(plugin);
        for (int i = 0; i < 3; ++i) {
            host::Result r = session.upload(local_.file("src"), "n/f" + std::to_string(i));
            ASSERT_EQ(0, r.code) << r.msg;
        }
    }
    std::vector<std::string> notes = log_lines("does not answer SIZE");
    ASSERT_THAT(notes, SizeIs(2));
    EXPECT_THAT(notes[0], AllOf(HasSubstr("Notice: UPLOAD"), HasSubstr("n/f0"), HasSubstr("502")));
    EXPECT_EQ("unchecked", fsu::read(server_->root() + "/n/f2"));
}

// A server that closes an upload's data connection part-way and still
// answers 226: its word is true of no whole file, and with SIZE unanswered
// (aioftp) or checksums (theirs of what it took is ours of what was sent) it
// is all there is to judge by. Throttled, the session sees the close and
// ends the upload there; the announced length then shows it short. A 0
// comes only with the whole file stored, and a retry stores it whole.
TEST_F(Emulated, UploadEndedEarlyByTheServerIsNoSuccess) {
    const char *const kServers[] = {"aioftp", "digests", "ftp-srv"};
    std::string big = large_file("big");
    ::mkdir((server_->root() + "/early").c_str(), 0755);
    const std::string faults = R"(], "drop_data_after": {"bytes": 1048576, "cmds": ["STOR"], "reply": "226", "count": 1},)"
                               R"( "throttle": {"bytes_per_sec": 8000000, "cmds": ["STOR"]}})";
    for (const char *emulated : kServers) {
        for (int retries : {0, 1}) {
            SCOPED_TRACE(std::string(emulated) + " NA " + std::to_string(retries));
            std::string name = std::string("early/") + emulated + ".bin";
            ::unlink((server_->root() + "/" + name).c_str());
            server_->set_faults(std::string(R"({"emulate": [")") + emulated + "\"" + faults);
            host::Auth auth = auth_;
            auth.retries = retries;
            host::Plugin plugin(auth);
            host::Result r = host::Session(plugin).upload(local_.file("big"), name);
            std::string held = fsu::read(server_->root() + "/" + name);
            if (r.code == 0) {
                EXPECT_TRUE(big == held) << "0 with " << held.size() << " bytes stored";
            }
            if (retries > 0) {
                EXPECT_EQ(0, r.code) << r.msg;
            }
        }
    }
}

}  // namespace
