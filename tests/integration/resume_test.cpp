// SPDX-License-Identifier: Apache-2.0
// Retries that continue where a cut attempt stopped, or accept what is
// already whole, only on proof, against the scripted server: it cuts the data
// connection after a number of bytes, refuses REST, changes or replaces the
// file between two attempts, keeps no partial upload or keeps uploads hidden
// until complete, appends by replacing, loses the reply after a whole
// transfer, offers checksum commands or not, and logs how many bytes each data
// connection moved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "fs_util.h"
#include "ftp_resume.h"
#include "plugin_host.h"
#include "scripted_suite.h"

using testing::Contains;
using testing::HasSubstr;
using testing::Not;

namespace {

constexpr size_t kSize = 1 << 20;
constexpr size_t kCut = 600000;
constexpr size_t kOverlap = kResumeOverlap;

// Makes a file a day old, as an earlier backup under the name is.
void yesterday(const std::string &path) {
    struct timespec t[2] = {{time(nullptr) - 86400, 0}, {time(nullptr) - 86400, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), t, 0));
}

// The file a store rewrites in place: other bytes, the same size.
std::string replaced(std::string s) {
    for (auto &c : s) c = static_cast<char>(c ^ 0xFF);
    return s;
}

class Resume : public ScriptedSuite {
  protected:
    void SetUp() override {
        ScriptedSuite::SetUp();
        auth_.retries = 1;  // two attempts
        // Small files here stand for large ones: their STOR notes the name's time.
        saved_min_ = g_ftp_resume_min_upload;
        saved_min_download_ = g_ftp_resume_min_download;
        g_ftp_resume_min_upload = 0;
        g_ftp_resume_min_download = 0;
    }
    void TearDown() override {
        g_ftp_resume_min_upload = saved_min_;
        g_ftp_resume_min_download = saved_min_download_;
    }
    long long saved_min_ = 0;
    long long saved_min_download_ = 0;
    std::vector<std::string> verbs(const std::string &verb) const {
        std::vector<std::string> out;
        for (const auto &c : server_->command_lines()) {
            if (c.rfind(verb, 0) == 0) out.push_back(c);
        }
        return out;
    }
    // Payload bytes the data connections moved, both ways; or only those
    // the server received (uploaded bytes: a ranged read-back brings what the
    // server pushed before its ABOR, more the slower the client reads).
    size_t data_bytes(bool received_only = false) const {
        size_t total = 0;
        for (const auto &c : server_->commands()) {
            size_t sent = c.find(" sent="), received = c.find(" received=");
            if (c.rfind("# DATA ", 0) != 0 || sent == std::string::npos || received == std::string::npos) continue;
            total += (received_only ? 0 : std::stoul(c.substr(sent + 6))) + std::stoul(c.substr(received + 10));
        }
        return total;
    }
    bool logged(const std::string &text) const {
        for (const auto &l : log_.lines()) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

TEST_F(Resume, CutDownloadContinuesOnlyOnProof) {
    const std::string content = fsu::pattern(kSize);
    const struct {
        const char *name;
        const char *faults;
        std::string expected;  // what the restore holds
        bool continues;        // the second RETR followed REST and moved only the rest and the overlap
        bool tried = true;     // a REST was sent (false: the file's time right after the cut disowned the bytes)
    } kCases[] = {
        {"cut", R"({"drop_data_after": {"bytes": 600000, "cmds": ["RETR"], "count": 1}})", content, true},
        {"cut, checksums offered",
         R"({"drop_data_after": {"bytes": 600000, "cmds": ["RETR"], "count": 1}, "emulate": ["digests"]})", content,
         true},
        {"REST refused",
         R"({"drop_data_after": {"bytes": 600000, "cmds": ["RETR"], "count": 1},
             "replies": [{"cmd": "REST", "code": 502}]})",
         content, false},
        {"file changed between the attempts",
         R"({"drop_data_after": {"bytes": 600000, "cmds": ["RETR"], "count": 1, "append": "new tail"}})",
         content + "new tail", false},
        {"replaced by another of the same size",
         R"({"drop_data_after": {"bytes": 600000, "cmds": ["RETR"], "count": 1, "replace": true}})",
         replaced(content), false, false},
        {"replaced, its modification time kept",
         R"({"drop_data_after": {"bytes": 600000, "cmds": ["RETR"], "count": 1, "replace": "keep-time"}})",
         replaced(content), false},
        {"replaced, its modification time kept, checksums offered",
         R"({"drop_data_after": {"bytes": 600000, "cmds": ["RETR"], "count": 1, "replace": "keep-time"},
             "emulate": ["digests"]})",
         replaced(content), false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        server_->clear_commands();
        fsu::write(server_->root() + "/big.bin", content);
        server_->set_faults(c.faults);
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        host::Result r = session.download("big.bin", local_.file("big.bin"));
        ASSERT_EQ(0, r.code) << r.msg;
        EXPECT_TRUE(fsu::read(local_.file("big.bin")) == c.expected) << "the restore differs";
        if (c.tried) {
            EXPECT_THAT(verbs("REST"), Contains("REST " + std::to_string(kCut - kOverlap)));
            EXPECT_TRUE(logged("continuing at byte 600000 of 1048576"));
        } else {
            EXPECT_THAT(verbs("REST"), testing::IsEmpty());
            EXPECT_TRUE(logged("the 600000 bytes kept are dropped (the file's modification time is now "));
        }
        size_t moved = data_bytes();
        if (c.continues) {
            EXPECT_EQ(kSize + kOverlap, moved);
        } else {
            EXPECT_GE(moved, kCut + c.expected.size());
        }
    }
}

// The version a store writes beside the old one and renames over it: the
// same size, its first and last 64 KiB rewritten (the scripted server's
// "replace": "ends").
std::string new_version(std::string s) {
    const size_t ends = 65536;
    for (size_t i = 0; i < s.size(); ++i) {
        if (i < ends || i + ends >= s.size()) s[i] = static_cast<char>(s[i] ^ 0x5A);
    }
    return s;
}

// A new version renamed over the file while the attempt that gets cut reads
// the old one: its time after the failure and before the retry agree, its
// size is the same and the 4 KiB overlap matches, yet the kept bytes are the
// old file's head. Only a validator from before that attempt's RETR tells.
TEST_F(Resume, DownloadReplacedDuringTheCutAttemptIsNotSpliced) {
    const std::string content = fsu::pattern(kSize, 12);
    for (const char *emulate : {"[]", R"(["digests"])"}) {
        SCOPED_TRACE(emulate);
        server_->clear_commands();
        fsu::write(server_->root() + "/big.bin", content);
        server_->set_faults(std::string(R"({"drop_data_after": {"bytes": 600000, "cmds": ["RETR"], "count": 1,
                                                                 "replace": "ends"}, "emulate": )") +
                            emulate + "}");
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        host::Result r = session.download("big.bin", local_.file("big.bin"));
        ASSERT_EQ(0, r.code) << r.msg;
        EXPECT_TRUE(fsu::read(local_.file("big.bin")) == new_version(content)) << "the restore is spliced";
        EXPECT_TRUE(logged("600000 bytes kept are dropped")) << "the drop of the kept bytes is not logged";
    }
}

// A server killed during a download and back before the retry: the MDTM
// asked right after the failure gets no answer, and the kept bytes wait for
// the next attempt's proof instead of being dropped.
TEST_F(Resume, DownloadContinuesAfterTheServerWasDown) {
    auth_.retries = 3;
    const std::string content = fsu::pattern(kSize, 13);
    fsu::write(server_->root() + "/big.bin", content);
    server_->set_faults(R"({"drop_data_after": {"bytes": 600000, "cmds": ["RETR"], "count": 1, "down": 0.3}})");
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    host::Result r = session.download("big.bin", local_.file("big.bin"));
    ASSERT_EQ(0, r.code) << r.msg;
    EXPECT_TRUE(fsu::read(local_.file("big.bin")) == content) << "the restore differs";
    EXPECT_THAT(verbs("REST"), Contains("REST " + std::to_string(kCut - kOverlap)));
    EXPECT_TRUE(logged("continuing at byte 600000 of 1048576"));
    EXPECT_TRUE(logged("600000 bytes kept wait for the next attempt's proof"));
    EXPECT_EQ(kSize + kOverlap, data_bytes());
}

// The validators a retry needs are asked before the data connection (a
// pre-transfer command would cost about a second over TLS with this
// libcurl), and only for files worth continuing: a download asks the file's
// MDTM right after its SIZE once that shows a large file, an upload the
// name's before its STOR from the source's size.
TEST_F(Resume, ValidatorsGoBeforeTheDataConnection) {
    g_ftp_resume_min_download = 500000;
    g_ftp_resume_min_upload = 500000;
    const struct {
        const char *name;
        bool upload;
        size_t size;
        bool validated;
    } kCases[] = {
        {"large download", false, kSize, true},
        {"small download", false, 100000, false},
        {"large upload", true, kSize, true},
        {"small upload", true, 100000, false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        server_->clear_commands();
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        host::Result r;
        if (c.upload) {
            fsu::write(local_.file("src"), fsu::pattern(c.size, 14));
            r = session.upload(local_.file("src"), "v.bin");
        } else {
            fsu::write(server_->root() + "/v.bin", fsu::pattern(c.size, 14));
            r = session.download("v.bin", local_.file("v.bin"));
        }
        ASSERT_EQ(0, r.code) << r.msg;
        std::vector<std::string> order;
        for (const auto &line : server_->command_lines()) {
            std::string verb = line.substr(0, 4);
            if (verb == "SIZE" || verb == "MDTM" || verb == "EPSV" || verb == "PASV" || verb == "RETR" ||
                verb == "STOR") {
                order.push_back(verb == "PASV" ? "EPSV" : verb);
            }
        }
        std::vector<std::string> expected;
        if (c.upload) {
            expected = {"EPSV", "STOR", "SIZE"};
            if (c.validated) expected.insert(expected.begin(), "MDTM");
        } else {
            expected = {"SIZE", "EPSV", "RETR"};
            if (c.validated) expected.insert(expected.begin() + 1, "MDTM");
        }
        EXPECT_EQ(expected, order);
    }
}

// All of a download arrived and the end reply was lost: the retry proves the
// kept bytes the file's and fetches only the overlap, not the whole again.
TEST_F(Resume, WholeDownloadWithoutItsEndReplyIsNotFetchedAgain) {
    for (const char *emulate : {"[]", R"(["digests"])"}) {
        SCOPED_TRACE(emulate);
        server_->clear_commands();
        fsu::write(server_->root() + "/big.bin", fsu::pattern(kSize, 3));
        server_->set_faults(std::string(R"({"end_reply": {"close": true, "cmds": ["RETR"], "count": 1}, "emulate": )") +
                            emulate + "}");
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        host::Result r = session.download("big.bin", local_.file("big.bin"));
        ASSERT_EQ(0, r.code) << r.msg;
        EXPECT_TRUE(fsu::read(local_.file("big.bin")) == fsu::pattern(kSize, 3)) << "the restore differs";
        EXPECT_EQ(kSize + kOverlap, data_bytes());
    }
}

// What arrived is checked against the server's checksum before it takes the
// target's place; a mismatch fails the attempt, naming both values, and the
// retry starts from byte 0.
TEST_F(Resume, DownloadVerifiedByTheServersChecksum) {
    const std::string content = fsu::pattern(kSize, 8);
    fsu::write(server_->root() + "/big.bin", content);
    const std::string wrong(64, '0');
    server_->set_faults(R"({"emulate": ["digests"],
                            "replies": [{"cmd": "XSHA256", "code": 250, "text": ")" + wrong + R"(", "count": 1}]})");
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    host::Result r = session.download("big.bin", local_.file("big.bin"));
    ASSERT_EQ(0, r.code) << r.msg;
    EXPECT_TRUE(fsu::read(local_.file("big.bin")) == content);
    EXPECT_TRUE(logged("download: the server's SHA-256 of big.bin is " + wrong + ", what arrived has "));
    EXPECT_THAT(verbs("REST"), testing::IsEmpty()) << "bytes the checksum disowned were continued";
    EXPECT_EQ(2 * kSize, data_bytes());
}

TEST_F(Resume, CutUploadContinuesOnlyOnProof) {
    const std::string older(300000, 'o');  // yesterday's shorter backup under the name
    const struct {
        const char *name;
        const char *faults;
        bool older_file;  // the name holds it before the upload
        bool continues;   // APPE of the rest, not a second STOR
                          // (a refused APPE is followed by the STOR in the same attempt)
    } kCases[] = {
        {"cut", R"({"drop_data_after": {"bytes": 600000, "cmds": ["STOR"], "count": 1}})", false, true},
        {"cut over an older file", R"({"drop_data_after": {"bytes": 600000, "cmds": ["STOR"], "count": 1}})", true, true},
        {"cut, checksums offered",
         R"({"drop_data_after": {"bytes": 600000, "cmds": ["STOR"], "count": 1}, "emulate": ["digests"]})", true, true},
        {"partial upload removed by the server",
         R"({"drop_data_after": {"bytes": 600000, "cmds": ["STOR"], "count": 1, "remove": true}})", false, false},
        {"size of the partial upload unknown",
         R"({"drop_data_after": {"bytes": 600000, "cmds": ["STOR"], "count": 1},
             "replies": [{"cmd": "SIZE", "code": 502, "count": 1}]})",
         false, false},
        {"APPE refused",
         R"({"drop_data_after": {"bytes": 600000, "cmds": ["STOR"], "count": 1},
             "replies": [{"cmd": "APPE", "code": 502}]})",
         false, false},
        {"hidden stores: the older file stays under the name",
         R"({"drop_data_after": {"bytes": 600000, "cmds": ["STOR"], "count": 1}, "emulate": ["hidden-stores"]})", true,
         false},
        {"hidden stores, checksums offered",
         R"({"drop_data_after": {"bytes": 600000, "cmds": ["STOR"], "count": 1},
             "emulate": ["hidden-stores", "digests"]})",
         true, false},
        {"cut, 451 after the 150 (as Pure-FTPd answers a cut)",
         R"({"drop_data_after": {"bytes": 600000, "cmds": ["STOR"], "count": 1, "reply": "451 Transfer aborted"}})",
         false, true},
        {"another file of the prefix's size stored between the attempts",
         R"({"drop_data_after": {"bytes": 600000, "cmds": ["STOR"], "count": 1, "replace": true}})", false, false},
        {"another file stored between the attempts, checksums offered",
         R"({"drop_data_after": {"bytes": 600000, "cmds": ["STOR"], "count": 1, "replace": "keep-time"},
             "emulate": ["digests"]})",
         false, false},
    };
    fsu::write(local_.file("src"), fsu::pattern(kSize, 5));
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.older_file) {
            fsu::write(server_->root() + "/up.bin", older);
            yesterday(server_->root() + "/up.bin");
        } else {
            std::remove((server_->root() + "/up.bin").c_str());
        }
        server_->clear_commands();
        server_->set_faults(c.faults);
        log_ = testlog::FixedLogWatch {};
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        host::Result r = session.upload(local_.file("src"), "up.bin");
        ASSERT_EQ(0, r.code) << r.msg;
        EXPECT_TRUE(fsu::read(server_->root() + "/up.bin") == fsu::pattern(kSize, 5)) << "the server's copy differs";
        EXPECT_EQ(c.continues, !verbs("APPE").empty() && verbs("STOR").size() == 1);
        if (c.continues) {
            EXPECT_TRUE(logged("continuing at byte "));
            EXPECT_LE(data_bytes(true), kSize + 256 * 1024) << "more than the rest and one buffer";
        } else {
            EXPECT_TRUE(logged("sending the whole file")) << "a resend from byte 0 says why";
        }
    }
}

// A server that writes every upload anew takes an APPE and leaves only the
// appended bytes: after that wrong result the next try sends the whole file.
TEST_F(Resume, AppendThatReplacesIsFollowedByTheWholeFile) {
    auth_.retries = 2;
    std::remove((server_->root() + "/up.bin").c_str());
    fsu::write(local_.file("src"), fsu::pattern(kSize, 6));
    server_->set_faults(R"({"drop_data_after": {"bytes": 600000, "cmds": ["STOR"], "count": 1},
                            "emulate": ["append-replaces"]})");
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    host::Result r = session.upload(local_.file("src"), "up.bin");
    ASSERT_EQ(0, r.code) << r.msg;
    EXPECT_TRUE(fsu::read(server_->root() + "/up.bin") == fsu::pattern(kSize, 6)) << "the server's copy differs";
    EXPECT_EQ(1u, verbs("APPE").size());
    EXPECT_EQ(2u, verbs("STOR").size());
}

// All of an upload stored and its 226 lost: the retry proves the stored file
// this upload's (by the checksum of the source as it was read for sending, or
// by pieces of it read back and its time) and sends nothing again.
TEST_F(Resume, WholeUploadWithoutItsEndReplyIsNotSentAgain) {
    const struct {
        const char *emulate;
        size_t read_back;  // at least, where no checksum is offered: three pieces
    } kCases[] = {{"[]", 3 * kResumeReadBack}, {R"(["digests"])", 0}};
    fsu::write(local_.file("src"), fsu::pattern(kSize, 7));
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.emulate);
        std::remove((server_->root() + "/up.bin").c_str());
        server_->clear_commands();
        server_->set_faults(std::string(R"({"end_reply": {"close": true, "cmds": ["STOR"], "count": 1}, "emulate": )") +
                            c.emulate + "}");
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        host::Result r = session.upload(local_.file("src"), "up.bin");
        ASSERT_EQ(0, r.code) << r.msg;
        EXPECT_TRUE(fsu::read(server_->root() + "/up.bin") == fsu::pattern(kSize, 7));
        EXPECT_EQ(1u, verbs("STOR").size());
        EXPECT_THAT(verbs("APPE"), testing::IsEmpty());
        EXPECT_EQ(kSize, data_bytes(true)) << "sent once";
        EXPECT_GE(data_bytes() - data_bytes(true), c.read_back);
        if (c.read_back == 0) {
            EXPECT_EQ(kSize, data_bytes());
        }
        EXPECT_TRUE(logged("up.bin: the server holds the whole file (proven by "));
    }
}

// Where the server offers a checksum, it takes the SIZE's place after the 226;
// a mismatch fails the attempt with both values.
TEST_F(Resume, UploadVerifiedByTheServersChecksum) {
    fsu::write(local_.file("src"), fsu::pattern(kSize, 2));
    const std::string wrong(64, 'f');
    server_->set_faults(R"({"emulate": ["digests"],
                            "replies": [{"cmd": "XSHA256", "code": 250, "text": ")" + wrong + R"(", "count": 1}]})");
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    host::Result r = session.upload(local_.file("src"), "up.bin");
    ASSERT_EQ(0, r.code) << r.msg;
    EXPECT_TRUE(fsu::read(server_->root() + "/up.bin") == fsu::pattern(kSize, 2));
    EXPECT_TRUE(logged("upload: the server's SHA-256 of up.bin is " + wrong + ", the source's is "));
    // The checksum replaces the SIZE after the 226: only the retry's probe asks one.
    EXPECT_EQ(1u, verbs("SIZE").size());
    EXPECT_EQ(kSize, data_bytes()) << "the retry proved the stored file whole";
}

// A checksum command that FEAT offered but the server refuses: the session's
// next uploads are checked by SIZE again.
TEST_F(Resume, RefusedChecksumCommandFallsBackToSizes) {
    fsu::write(local_.file("src"), fsu::pattern(4096, 3));
    server_->set_faults(R"({"emulate": ["digests"], "replies": [{"cmd": "XSHA256", "code": 502}]})");
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    ASSERT_EQ(0, session.upload(local_.file("src"), "one.bin").code);
    ASSERT_EQ(0, session.upload(local_.file("src"), "two.bin").code);
    EXPECT_TRUE(logged("one.bin: the server refuses its checksum command (502"));
    EXPECT_THAT(verbs("SIZE"), Contains(testing::EndsWith("two.bin")));
    EXPECT_THAT(verbs("XSHA256"), testing::ElementsAre(testing::EndsWith("one.bin")));
}

// A prefix the server holds that this request did not send is never continued:
// an earlier file under the name, with the first attempt failing before STOR.
TEST_F(Resume, ForeignPrefixIsReplaced) {
    fsu::write(server_->root() + "/up.bin", std::string(1000, 'o'));
    fsu::write(local_.file("src"), fsu::pattern(kSize, 9));
    server_->set_faults(R"({"replies": [{"cmd": "STOR", "code": 451, "count": 1}]})");
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    host::Result r = session.upload(local_.file("src"), "up.bin");
    ASSERT_EQ(0, r.code) << r.msg;
    EXPECT_TRUE(fsu::read(server_->root() + "/up.bin") == fsu::pattern(kSize, 9));
    EXPECT_THAT(verbs("APPE"), testing::IsEmpty());
}

// Another client stores a copy of an earlier version under the name between
// two attempts: its last KiB is the source's, its head is not. After a cut
// its bytes are no prefix of this upload, and after a lost 226 it is not the
// upload: the retry reads back more than the tail and sends the whole file.
TEST_F(Resume, OtherWritersFileEndingInOurLastKibIsNotOurs) {
    const struct {
        const char *name;
        const char *faults;
    } kCases[] = {
        {"after a cut", R"({"drop_data_after": {"bytes": 600000, "cmds": ["STOR"], "count": 1},
                            "other_writer": {"keep_tail": 1024, "count": 1}})"},
        {"after a lost 226", R"({"end_reply": {"close": true, "cmds": ["STOR"], "count": 1},
                                 "other_writer": {"keep_tail": 1024, "count": 1}})"},
    };
    const std::string content = fsu::pattern(kSize, 12);
    fsu::write(local_.file("src"), content);
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        std::remove((server_->root() + "/up.bin").c_str());
        server_->clear_commands();
        server_->set_faults(c.faults);
        log_ = testlog::FixedLogWatch {};
        host::Plugin plugin(auth_);
        host::Result r = host::Session(plugin).upload(local_.file("src"), "up.bin");
        ASSERT_THAT(server_->commands(), Contains(HasSubstr("FAULT other_writer")));
        if (r.code == 0) {
            EXPECT_TRUE(fsu::read(server_->root() + "/up.bin") == content) << "0 with another writer's bytes";
        }
        EXPECT_EQ(0, r.code) << r.msg;
        EXPECT_TRUE(logged("up.bin: nothing proves the ")) << "the resend says why";
        EXPECT_EQ(2u, verbs("STOR").size());
    }
}

// A data connection reset after the 150 of an upload into a directory the
// session has not met yet (the first upload of a session under the backup
// directory), the server's reply unread: a cut, which the next attempt
// continues, not a missing directory. Where the directory is missing
// (ftp-srv's refusal after it closed the data connection), it is made and the
// whole file goes again, and the log says why.
TEST_F(Resume, ResetUploadIntoAnUnmetDirectoryIsACut) {
    std::string big(6 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
    fsu::write(local_.file("big"), big);
    ::mkdir((server_->root() + "/backups").c_str(), 0755);
    server_->set_faults(R"({"drop_data_after": {"bytes": 1048576, "cmds": ["STOR"], "count": 1, "reply": null}})");
    host::Plugin plugin(auth_);
    host::Result r = host::Session(plugin).upload(local_.file("big"), "backups/up.bin");
    ASSERT_EQ(0, r.code) << r.msg;
    EXPECT_TRUE(fsu::read(server_->root() + "/backups/up.bin") == big) << "the server's copy differs";
    EXPECT_THAT(verbs("MKD"), testing::IsEmpty());
    EXPECT_EQ(1u, verbs("STOR").size());
    EXPECT_EQ(1u, verbs("APPE").size());
    EXPECT_TRUE(logged("backups/up.bin continuing at byte "));

    server_->clear_commands();
    server_->set_faults(R"({"emulate": ["ftp-srv"]})");
    log_ = testlog::FixedLogWatch {};
    r = host::Session(plugin).upload(local_.file("big"), "fresh/up.bin");
    ASSERT_EQ(0, r.code) << r.msg;
    EXPECT_TRUE(fsu::read(server_->root() + "/fresh/up.bin") == big) << "the server's copy differs";
    EXPECT_EQ(1u, verbs("MKD").size());
    EXPECT_TRUE(logged("fresh/up.bin: its directory may be missing (")) << "the resend says why";
}

// A refusal after the 150 read by one attempt (a full disk) stays the
// operation's result when a later attempt's send meets the closed connection
// before the refusal can be read (55); its message is the server's, not
// libcurl's words for a transfer that never started.
TEST_F(Resume, RefusalReadByAnEarlierAttemptIsTheResult) {
    std::string big(6 << 20, 'r');
    fsu::write(local_.file("big"), big);
    // Throttled, the first attempt sees the close and reads the refusal;
    // every later transfer is cut without a reply.
    server_->set_faults(R"({"drop_data_after": {"bytes": 1048576, "cmds": ["STOR", "APPE"],
                                                "reply": ["550 Disk quota exceeded", null]},
                            "throttle": {"bytes_per_sec": 8000000, "cmds": ["STOR"]}})");
    host::Plugin plugin(auth_);
    host::Result r = host::Session(plugin).upload(local_.file("big"), "full.bin");
    EXPECT_NE(0, r.code);
    // Under memcheck even the throttled first send can meet the closed
    // connection first: no attempt read the refusal, and 55 is what is known.
    if (!logged("Try 1 / 2 UPLOAD " + local_.file("big") + " full.bin server reply: 550 Disk quota exceeded")) {
        EXPECT_EQ(55, r.code) << r.msg;
        return;
    }
    EXPECT_EQ(2u, verbs("STOR").size()) << testing::PrintToString(server_->commands());
    EXPECT_EQ(25, r.code) << r.msg;
    EXPECT_THAT(r.msg, HasSubstr("550 Disk quota exceeded"));
    EXPECT_THAT(r.msg, Not(HasSubstr("before it took off")));
}

}  // namespace
