// SPDX-License-Identifier: Apache-2.0
// What the server's checksum answers and feature lists mean, against the
// scripted server emulating ProFTPD's mod_digest: an answer that is no digest
// of the expected form (another code, a word before the hex, a digest of
// another length, a line too long to read, a refusal) leaves the transfer to
// its sizes in the same attempt, so that a server that stored an upload short
// never gets a 0; "213 HEX" is a digest;
// a feature list too long to read is none. The plug-in's own verdicts of an
// attempt that is retried are Notices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs_util.h"
#include "plugin_host.h"
#include "scripted_suite.h"

using testing::Contains;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

constexpr size_t kSize = 300000;

class Checksums : public ScriptedSuite {
  protected:
    std::vector<std::string> verbs(const std::string &verb) const {
        std::vector<std::string> out;
        for (const auto &c : server_->command_lines()) {
            if (c.rfind(verb, 0) == 0) out.push_back(c);
        }
        return out;
    }
    bool logged(const std::string &text) const {
        for (const auto &l : log_.lines()) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

// Checksum answers the plug-in cannot read as a digest of the source: with
// the upload stored 1,000 bytes short, each is a failure (the SIZE asked in
// the same attempt shows it); with the upload whole, a 0 after that SIZE,
// with a Notice naming the answer.
TEST_F(Checksums, UnreadableAnswerLeavesTheUploadToItsSize) {
    const struct {
        const char *name;
        const char *faults;  // what follows {"emulate": ["digests"],
        const char *named;   // in the Notice
    } kCases[] = {
        {"a word before the hex", R"("digest_form": {"before": "SHA256 "}})", "250 SHA256 "},
        {"a digest of another length", R"("replies": [{"cmd": "XSHA256", "code": 250, "text": "0365382F9AE79041"}]})",
         "250 0365382F9AE79041"},
        {"a 100 KB line", R"("digest_form": {"overlong": 100000}})", "250 "},
        {"a 1 MB line", R"("digest_form": {"overlong": 1000000}})", "XSHA256"},
        {"not implemented", R"("replies": [{"cmd": "XSHA256", "code": 502}]})", "502 Command not implemented."},
        {"not permitted",
         R"("replies": [{"cmd": "XSHA256", "code": 550, "text": "/up.bin: Operation not permitted"}]})",
         "550 /up.bin: Operation not permitted"},
        {"split at a space", R"("replies": [{"cmd": "XSHA256", "code": 501, "text": "Invalid number of parameters"}]})",
         "501 Invalid number of parameters"},
        {"another code", R"("digest_form": {"code": 200}})", "200 "},
    };
    const std::string content = fsu::pattern(kSize, 3);
    fsu::write(local_.file("src"), content);
    for (const auto &c : kCases) {
        for (bool whole : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (whole ? ", stored whole" : ", stored short"));
            server_->clear_commands();
            std::remove((server_->root() + "/up.bin").c_str());
            server_->set_faults(std::string(R"({"emulate": ["digests"], )") +
                                (whole ? "" : R"("store_short": 1000, )") + c.faults);
            host::Plugin plugin(auth_);
            host::Session session(plugin);
            testlog::FixedLogWatch log;
            host::Result r = session.upload(local_.file("src"), "up.bin");
            if (whole) {
                EXPECT_EQ(0, r.code) << r.msg;
            } else {
                EXPECT_NE(0, r.code) << "a 0 with " << fsu::read(server_->root() + "/up.bin").size() << " bytes stored";
                EXPECT_THAT(r.msg, HasSubstr("the server holds 299000 bytes under up.bin, 300000 were sent"));
            }
            EXPECT_EQ(1u, verbs("STOR").size());
            EXPECT_THAT(verbs("SIZE"), Contains("SIZE up.bin"));
            bool named = false;
            for (const auto &l : log.lines()) {
                named = named || (l.find("up.bin: the server's checksum answer is no digest") != std::string::npos &&
                                  l.find(c.named) != std::string::npos);
            }
            EXPECT_TRUE(named);
        }
    }
}

// Where SIZE is refused too, nothing checks the transfer: its 226 stands,
// with the Notice that says so.
TEST_F(Checksums, UnansweredChecksumAndSizeAreNoted) {
    fsu::write(local_.file("src"), fsu::pattern(kSize, 9));
    server_->set_faults(R"({"emulate": ["digests"], "replies": [{"cmd": "XSHA256", "code": 550,
                            "text": "/up.bin: Operation not permitted"}, {"cmd": "SIZE", "code": 502}]})");
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    host::Result r = session.upload(local_.file("src"), "up.bin");
    ASSERT_EQ(0, r.code) << r.msg;
    EXPECT_TRUE(logged("up.bin: the server's checksum answer is no digest (550 /up.bin: Operation not permitted)"));
    EXPECT_TRUE(logged("up.bin: the server does not answer SIZE (502 Command not implemented.): the uploads of this "
                       "session are taken at its word, their size unchecked"));
    host::Result down = session.download("up.bin", local_.file("back"));
    ASSERT_EQ(0, down.code) << down.msg;
    EXPECT_TRUE(logged("up.bin: the server's checksum answer is no digest (550 /up.bin: Operation not permitted): no "
                       "size checks this download either"));
}

// A download's checksum answer that is no digest leaves it to the sizes it
// was checked by (SIZE before RETR, the 150's figure): a restore, not a
// failure, with a Notice naming the answer.
TEST_F(Checksums, UnreadableAnswerLeavesTheDownloadToItsSizes) {
    const char *const kFaults[] = {
        R"("digest_form": {"before": "SHA256 "}})",
        R"("digest_form": {"overlong": 1000000}})",
        R"("replies": [{"cmd": "XSHA256", "code": 550, "text": "/d.bin: Operation not permitted"}]})",
        R"("replies": [{"cmd": "XSHA256", "code": 501, "text": "Invalid number of parameters"}]})",
    };
    const std::string content = fsu::pattern(kSize, 4);
    fsu::write(server_->root() + "/d.bin", content);
    for (const char *faults : kFaults) {
        SCOPED_TRACE(faults);
        server_->set_faults(std::string(R"({"emulate": ["digests"], )") + faults);
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        testlog::FixedLogWatch log;
        host::Result r = session.download("d.bin", local_.file("d.bin"));
        ASSERT_EQ(0, r.code) << r.msg;
        EXPECT_TRUE(fsu::read(local_.file("d.bin")) == content);
        bool named = false;
        for (const auto &l : log.lines()) {
            named = named || l.find("d.bin: the server's checksum answer is no digest") != std::string::npos;
        }
        EXPECT_TRUE(named);
    }
}

// "213 HEX" (another reply code for the digest) and lower-case hex are
// digests: they check the transfer, no SIZE after the upload, and a short
// store is a mismatch.
TEST_F(Checksums, DialectsAreDigests) {
    const std::string content = fsu::pattern(kSize, 5);
    fsu::write(local_.file("src"), content);
    for (const char *form : {R"({"code": 213})", R"({"code": 213, "lower": true})"}) {
        SCOPED_TRACE(form);
        server_->clear_commands();
        server_->set_faults(std::string(R"({"emulate": ["digests"], "digest_form": )") + form + "}");
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        host::Result up = session.upload(local_.file("src"), "up.bin");
        ASSERT_EQ(0, up.code) << up.msg;
        EXPECT_THAT(verbs("SIZE"), IsEmpty());
        host::Result down = session.download("up.bin", local_.file("back"));
        ASSERT_EQ(0, down.code) << down.msg;
        EXPECT_TRUE(fsu::read(local_.file("back")) == content);
        server_->set_faults(std::string(R"({"emulate": ["digests"], "store_short": 1000, "digest_form": )") + form +
                            "}");
        host::Result short_up = session.upload(local_.file("src"), "short.bin");
        EXPECT_NE(0, short_up.code);
        EXPECT_THAT(short_up.msg, HasSubstr("upload: the server's SHA-256 of short.bin is "));
    }
}

// A feature list too long to read (libcurl gives up on it: 56) is no feature
// list: the session goes on without checksums, its transfers checked by
// their sizes.
TEST_F(Checksums, UnreadableFeatureListIsNone) {
    const std::string content = fsu::pattern(kSize, 6);
    fsu::write(local_.file("src"), content);
    for (bool digests : {false, true}) {
        SCOPED_TRACE(digests ? "checksums among them" : "no checksums");
        server_->clear_commands();
        server_->set_faults(std::string(R"({"feat_lines": 200000, "emulate": )") + (digests ? R"(["digests"])" : "[]") +
                            "}");
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        host::Result up = session.upload(local_.file("src"), "up.bin");
        ASSERT_EQ(0, up.code) << up.msg;
        host::Result down = session.download("up.bin", local_.file("back"));
        ASSERT_EQ(0, down.code) << down.msg;
        EXPECT_TRUE(fsu::read(local_.file("back")) == content);
        EXPECT_EQ(1u, verbs("FEAT").size()) << "asked once per session";
        EXPECT_THAT(verbs("XSHA256"), IsEmpty());
        EXPECT_THAT(verbs("SIZE"), Contains("SIZE up.bin"));
        EXPECT_TRUE(logged("the server's feature list cannot be read"));
    }
}

// The plug-in's own verdicts of an attempt that the next one makes good are
// Notices: a digest that differs, a size after the 226 that differs. Error
// lines are for failures.
TEST_F(Checksums, VerdictsOfRetriedAttemptsAreNotices) {
    const std::string kFaults[] = {
        R"({"emulate": ["digests"], "replies": [{"cmd": "XSHA256", "code": 250, "text": ")" + std::string(64, 'f') +
            R"(", "count": 1}]})",
        R"({"replies": [{"cmd": "SIZE", "code": 213, "text": "17", "count": 1}]})",
    };
    fsu::write(local_.file("src"), fsu::pattern(kSize, 7));
    auth_.retries = 1;
    for (const std::string &faults : kFaults) {
        SCOPED_TRACE(faults);
        server_->set_faults(faults);
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        testlog::FixedLogWatch log;
        host::Result r = session.upload(local_.file("src"), "up.bin");
        ASSERT_EQ(0, r.code) << r.msg;
        std::vector<std::string> lines = log.lines();
        EXPECT_THAT(lines, Contains(HasSubstr("Notice: Try 1 / 2 UPLOAD")));
        EXPECT_THAT(lines, Not(Contains(HasSubstr("Error:"))));
    }
}

// The same for a TLS listing whose data connection ended without
// close_notify.
TEST_F(Checksums, CutTlsListingOfARetriedAttemptIsANotice) {
    if (!testsrv::ca_trusted_by_libcurl()) GTEST_SKIP() << "run under with_test_ca.sh to trust the test CA";
    testsrv::ScriptedServer::Options o;
    o.tls = &testsrv::trusted_tls();
    testsrv::ScriptedServer tls_server(o);
    for (int i = 0; i < 2000; ++i) fsu::write(tls_server.root() + "/name-" + std::to_string(i), "");
    tls_server.set_faults(R"({"drop_data_after": {"bytes": 5000, "cmds": ["NLST"], "reply": "226 Transfer complete.",
                              "count": 1}})");
    auth_.port = tls_server.port();
    auth_.tls = true;
    auth_.timeout = 30;
    auth_.retries = 1;
    host::Plugin plugin(auth_);
    testlog::FixedLogWatch log;
    host::Result r = plugin.list(".");
    ASSERT_EQ(0, r.code) << r.msg;
    std::vector<std::string> lines = log.lines();
    EXPECT_THAT(lines, Contains(HasSubstr("Notice: Try 1 / 2 LIST")));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("Error:"))));
}

}  // namespace
