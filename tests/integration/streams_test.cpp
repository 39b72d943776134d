// SPDX-License-Identifier: Apache-2.0
// Large restores over several data connections, against the scripted server:
// each stream asks its range with REST and the ranges land at their offsets;
// a server that caps each data connection is filled by four; a server that
// grants fewer connections still gives the whole file with fewer streams; a
// cut range continues on its own; a file that changes under the ranges is
// never put together; other sessions of the process get their logins; a
// restore killed while its streams run leaves nothing; small files, stream
// targets and FTPD_STREAMS=1 keep one stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ftp_download_streams.h"
#include "fs_util.h"
#include "plugin_host.h"
#include "scripted_suite.h"

using testing::ElementsAre;

namespace {

constexpr size_t kMiB = 1 << 20;

// When the streams take over the download's own transfer: weighed at its
// first byte, or (as across a long path) at its SIZE.
enum class TakeOver { FirstByte, Size };

class Streams : public ScriptedSuite, public testing::WithParamInterface<TakeOver> {
  protected:
    void SetUp() override {
        ScriptedSuite::SetUp();
        unsetenv("FTPD_STREAMS");
        saved_min_ = g_ftp_streams_min_size;
        saved_probe_ms_ = g_ftp_streams_probe_ms;
        saved_early_ms_ = g_ftp_streams_early_round_trip_ms;
        // Small files here stand for large ones, and loopback for a long fat path.
        g_ftp_streams_min_size = 4 * kMiB;
        g_ftp_streams_probe_ms = 0;
        g_ftp_streams_early_round_trip_ms = GetParam() == TakeOver::Size ? 0 : -1;
    }
    void TearDown() override {
        g_ftp_streams_min_size = saved_min_;
        g_ftp_streams_probe_ms = saved_probe_ms_;
        g_ftp_streams_early_round_trip_ms = saved_early_ms_;
        unsetenv("FTPD_STREAMS");
    }
    long long saved_min_ = 0;
    long saved_probe_ms_ = 0;
    long saved_early_ms_ = 0;

    std::vector<std::string> verbs(const std::string &verb) const {
        std::vector<std::string> out;
        for (const auto &c : server_->command_lines()) {
            if (c == verb || c.rfind(verb + " ", 0) == 0) out.push_back(c);
        }
        return out;
    }
    // The offsets the server was asked to send from (REST).
    std::multiset<long long> rest_offsets() const {
        std::multiset<long long> out;
        for (const auto &c : verbs("REST")) out.insert(std::stoll(c.substr(5)));
        return out;
    }
    size_t data_sent() const {
        size_t total = 0;
        for (const auto &c : server_->commands()) {
            size_t sent = c.find(" sent=");
            if (c.rfind("# DATA RETR", 0) == 0 && sent != std::string::npos) total += std::stoul(c.substr(sent + 6));
        }
        return total;
    }
    size_t logged(const std::string &text) const {
        auto lines = log_.lines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&text](const std::string &l) {
            return l.find(text) != std::string::npos;
        }));
    }
    double timed_download(const std::string &remote, const std::string &local, host::Result *r) {
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        auto t0 = std::chrono::steady_clock::now();
        *r = session.download(remote, local);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
};

// The issue's case: a server that caps every data connection. Four streams
// fill four times the cap; the times are printed, not asserted.
TEST_P(Streams, CappedDataConnectionsAreFilledByFourStreams) {
    const size_t size = 64 * kMiB;
    const std::string content = fsu::pattern(size, 7);
    fsu::write(server_->root() + "/image.bin", content);
    server_->set_faults(R"({"throttle": {"bytes_per_sec": 16777216, "cmds": ["RETR"]}})");
    g_ftp_streams_probe_ms = saved_probe_ms_;  // one stream weighed as it runs, and found slow

    host::Result r;
    setenv("FTPD_STREAMS", "1", 1);
    double one = timed_download("image.bin", local_.file("one.bin"), &r);
    ASSERT_EQ(0, r.code) << r.msg;
    EXPECT_EQ(1u, verbs("RETR").size());
    EXPECT_TRUE(verbs("REST").empty());

    server_->clear_commands();
    unsetenv("FTPD_STREAMS");
    double four = timed_download("image.bin", local_.file("four.bin"), &r);
    ASSERT_EQ(0, r.code) << r.msg;
    EXPECT_TRUE(fsu::read(local_.file("four.bin")) == content) << "the restore differs";
    // The download's own stream went on as the first range; what it had not
    // yet written was split in four.
    EXPECT_EQ(4u, verbs("RETR").size());
    const std::multiset<long long> rests = rest_offsets();
    std::vector<long long> at(rests.begin(), rests.end());
    ASSERT_EQ(3u, at.size());
    const long long part = at[2] - at[1];
    EXPECT_EQ(part, at[1] - at[0]);
    EXPECT_GE(at[0] - part, 0);
    EXPECT_LE(static_cast<long long>(size) - at[2] - part, 3) << "the last range ends at the file's end";
    // A whole range's connection is closed: an ABOR, or a QUIT, would hold
    // every stream until its reply came.
    EXPECT_TRUE(verbs("ABOR").empty() && verbs("QUIT").empty());
    EXPECT_EQ(local_.entries(), (std::vector<std::string> {"four.bin", "one.bin"}));
    std::printf("[ streams ] 64 MiB at 16 MiB/s per data connection: 1 stream %.2f s, 4 streams %.2f s (%.2fx); "
                "%.1f MiB sent beyond the ranges' ends before they were ended\n",
                one, four, four / one, static_cast<double>(data_sent() - size) / kMiB);
}

// Fewer connections than streams, or no REST for them: the restore is whole
// with what the server grants, and a Notice says so once per session; every
// descriptor is closed.
TEST_P(Streams, ServerGrantingFewerConnectionsStillRestoresWhole) {
    const int fds = fsu::open_fds();
    const std::string content = fsu::pattern(8 * kMiB, 3);
    fsu::write(server_->root() + "/f.bin", content);
    const struct {
        const char *name;
        const char *faults;
    } kCases[] = {
        {"two per user, 421 at the login", R"({"max_logins": 2})"},
        {"two per user, 530 at the login",
         R"({"max_logins": {"limit": 2, "reply": "530 Sorry, the maximum number of clients (2) for this user are already connected."}})"},
        {"one per user", R"({"max_logins": 1})"},
        {"two per address, 421 at the greeting",
         R"({"max_logins": {"limit": 2, "at": "connect", "reply": "421 There are too many connections from your internet address."}})"},
        {"REST refused, the first range slowed",
         R"({"replies": [{"cmd": "REST", "code": 502}], "throttle": {"bytes_per_sec": 4194304, "cmds": ["RETR"]}})"},
        {"REST refused once the first range has ended",
         R"({"replies": [{"cmd": "REST", "code": 502, "delay": 0.5}]})"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        server_->clear_commands();
        server_->set_faults(c.faults);
        size_t notices_before = logged("fewer streams");
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        for (int round = 0; round < 2; ++round) {
            host::Result r = session.download("f.bin", local_.file("f.bin"));
            ASSERT_EQ(0, r.code) << r.msg;
            EXPECT_TRUE(fsu::read(local_.file("f.bin")) == content) << "the restore differs";
        }
        EXPECT_EQ(notices_before + 1, logged("fewer streams")) << "one Notice per session";
        EXPECT_EQ(local_.entries(), (std::vector<std::string> {"f.bin"}));
    }
    EXPECT_EQ(fds, fsu::open_fds());
}

// A range cut part-way continues on its own connection from where it
// stopped (with the overlap that proves the same file), in the same attempt.
TEST_P(Streams, CutRangeContinuesOnItsOwn) {
    const size_t size = 8 * kMiB;
    const std::string content = fsu::pattern(size, 5);
    fsu::write(server_->root() + "/cut.bin", content);
    for (const char *emulate : {"[]", R"(["digests"])"}) {
        SCOPED_TRACE(emulate);
        server_->clear_commands();
        server_->set_faults(std::string(R"({"drop_data_after": {"bytes": 1000000, "cmds": ["RETR"], "count": 1},
                                            "emulate": )") + emulate + "}");
        host::Plugin plugin(auth_);  // no retries: the cut is not a failed attempt
        host::Session session(plugin);
        host::Result r = session.download("cut.bin", local_.file("cut.bin"));
        ASSERT_EQ(0, r.code) << r.msg;
        EXPECT_TRUE(fsu::read(local_.file("cut.bin")) == content) << "the restore differs";
        EXPECT_EQ(5u, verbs("RETR").size());
        EXPECT_EQ(1u, rest_offsets().count(1000000 - kStreamsOverlap)) << "continued after the overlap";
        if (std::string(emulate) != "[]") {
            EXPECT_FALSE(verbs("XSHA256").empty());
        }
    }
}

// A file that changes under the ranges is never put together from both: the
// continued range sees another size, time or overlap and the download starts
// over; a 0 only with the new file whole.
TEST_P(Streams, FileChangedUnderTheRangesIsNeverPutTogether) {
    const std::string content = fsu::pattern(8 * kMiB, 9);
    std::string other = content;
    for (auto &ch : other) ch = static_cast<char>(ch ^ 0xFF);
    const struct {
        const char *name;
        const char *cut;
        std::string expected;
    } kCases[] = {
        {"grown", R"("append": "new tail")", content + "new tail"},
        {"rewritten, its time kept", R"("replace": "keep-time")", other},
        {"rewritten", R"("replace": true)", other},
    };
    auth_.retries = 1;
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        fsu::write(server_->root() + "/ch.bin", content);
        server_->clear_commands();
        server_->set_faults(std::string(R"({"drop_data_after": {"bytes": 1000000, "cmds": ["RETR"], "count": 1, )") +
                            c.cut + "}}");
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        size_t noticed = logged("the file changed under the streams");
        host::Result r = session.download("ch.bin", local_.file("ch.bin"));
        ASSERT_EQ(0, r.code) << r.msg;
        EXPECT_TRUE(fsu::read(local_.file("ch.bin")) == c.expected) << "the restore mixes two files";
        EXPECT_EQ(noticed + 1, logged("the file changed under the streams"));
    }
}

// Other connections that answer another time for the file (as when it is
// replaced between two logins), or no time at all, are never put together
// with the first: the attempt fails, or the first range takes the whole file
// alone; the file is whole either way.
TEST_P(Streams, ConnectionsWithoutTheSameTimeAreNeverPutTogether) {
    const std::string content = fsu::pattern(8 * kMiB, 19);
    fsu::write(server_->root() + "/t.bin", content);
    const struct {
        const char *name;
        const char *others;  // the reply to every MDTM after the first
        const char *noticed;
    } kCases[] = {
        {"another time", R"({"cmd": "MDTM", "code": 213, "text": "20200101000000"})", "the file changed under the streams"},
        {"no time", R"({"cmd": "MDTM", "code": 502, "text": "Not implemented"})", "answered no MDTM"},
    };
    auth_.retries = 1;
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        server_->set_faults(std::string(R"({"replies": [{"cmd": "MDTM", "delay": 0.001, "count": 1}, )") + c.others +
                            "]}");
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        size_t changed = logged("the file changed under the streams");
        size_t noticed = logged(c.noticed);
        host::Result r = session.download("t.bin", local_.file("t.bin"));
        ASSERT_EQ(0, r.code) << r.msg;
        EXPECT_TRUE(fsu::read(local_.file("t.bin")) == content);
        EXPECT_GT(logged(c.noticed) + logged("the file changed under the streams"), noticed + changed);
    }
}

// A range that cannot be written (the file size limit here) fails the
// download; nothing takes the target's place, nothing is left beside it.
TEST_P(Streams, UnwritableRangeFailsTheRestore) {
    fsu::write(server_->root() + "/w.bin", fsu::pattern(8 * kMiB, 21));
    fsu::write(local_.file("target"), "old content");
    pid_t child = fork();
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit {5 * kMiB, 5 * kMiB};
        setrlimit(RLIMIT_FSIZE, &limit);
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        _exit(session.download("w.bin", local_.file("target")).code == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status)) << "a download that could not be written ended 0";
    EXPECT_GT(verbs("RETR").size(), 1u);
    EXPECT_EQ("old content", fsu::read(local_.file("target")));
    EXPECT_THAT(local_.entries(), ElementsAre("target"));
}

// The host's other sessions come first: against a limit of four logins, a
// restore that takes every free one and an upload started during it both end 0.
TEST_P(Streams, OtherSessionsOfTheProcessGetTheirLogins) {
    const std::string content = fsu::pattern(16 * kMiB, 11);
    fsu::write(server_->root() + "/big.bin", content);
    fsu::write(local_.file("up.bin"), fsu::pattern(3 * kMiB, 12));
    server_->set_faults(R"({"max_logins": 4, "throttle": {"bytes_per_sec": 4194304, "cmds": ["RETR"]}})");
    auth_.retries = 2;
    host::Plugin plugin(auth_);
    host::Result down, up;
    std::thread restore([&] {
        host::Session session(plugin);
        down = session.download("big.bin", local_.file("big.bin"));
    });
    for (int i = 0; i < 300 && verbs("RETR").size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::thread upload([&] {
        host::Session session(plugin);
        up = session.upload(local_.file("up.bin"), "up.bin");
    });
    restore.join();
    upload.join();
    bool crowded = false;
    for (const auto &c : server_->commands()) crowded = crowded || c.rfind("# FAULT max_logins", 0) == 0;
    EXPECT_TRUE(crowded) << "the upload's login met the limit";
    EXPECT_EQ(0, down.code) << down.msg;
    EXPECT_EQ(0, up.code) << up.msg;
    EXPECT_TRUE(fsu::read(local_.file("big.bin")) == content);
    EXPECT_TRUE(fsu::read(server_->root() + "/up.bin") == fsu::read(local_.file("up.bin")));
}

// A host killed while the streams run leaves nothing beside the target.
TEST_P(Streams, KilledDuringAParallelRestoreLeavesNothing) {
    fsu::write(server_->root() + "/k.bin", fsu::pattern(8 * kMiB, 13));
    server_->set_faults(R"({"throttle": {"bytes_per_sec": 1000000, "cmds": ["RETR"]}})");
    fsu::write(local_.file("target"), "old content");
    pid_t child = fork();
    if (child == 0) {
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        _exit(session.download("k.bin", local_.file("target")).code == 0 ? 0 : 1);
    }
    for (int i = 0; i < 500 && verbs("RETR").size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(4u, verbs("RETR").size());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ("old content", fsu::read(local_.file("target")));
    EXPECT_THAT(local_.entries(), ElementsAre("target"));
}

// One stream stays for files below the threshold, for FTPD_STREAMS=1 and for
// a FIFO target.
TEST_P(Streams, OneStreamWhereSeveralCannotHelp) {
    const std::string content = fsu::pattern(8 * kMiB, 15);
    fsu::write(server_->root() + "/s.bin", content);
    fsu::write(server_->root() + "/small.bin", content.substr(0, 4 * kMiB - 1));
    {
        SCOPED_TRACE("below the threshold");
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        EXPECT_EQ(0, session.download("small.bin", local_.file("small.bin")).code);
        EXPECT_EQ(1u, verbs("RETR").size());
    }
    for (const char *streams : {"1", "0", "x"}) {
        SCOPED_TRACE(std::string("FTPD_STREAMS=") + streams);
        server_->clear_commands();
        setenv("FTPD_STREAMS", streams, 1);
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        EXPECT_EQ(0, session.download("s.bin", local_.file("s.bin")).code);
        EXPECT_EQ(1u, verbs("RETR").size());
        EXPECT_TRUE(fsu::read(local_.file("s.bin")) == content);
    }
    unsetenv("FTPD_STREAMS");
    {
        // The ranges are held to the file's time from before the first byte:
        // without it, a file replaced before their logins would be spliced.
        SCOPED_TRACE("MDTM refused");
        server_->clear_commands();
        server_->set_faults(R"({"replies": [{"cmd": "MDTM", "code": 502, "text": "Not implemented"}]})");
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        EXPECT_EQ(0, session.download("s.bin", local_.file("s.bin")).code);
        EXPECT_EQ(1u, verbs("RETR").size());
        EXPECT_TRUE(fsu::read(local_.file("s.bin")) == content);
        server_->clear_faults();
    }
    {
        SCOPED_TRACE("FTPD_RESUME=0: the streams still ask the time before the first byte");
        server_->clear_commands();
        setenv("FTPD_RESUME", "0", 1);
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        EXPECT_EQ(0, session.download("s.bin", local_.file("s.bin")).code);
        unsetenv("FTPD_RESUME");
        auto lines = server_->command_lines();
        auto first = [&lines](const char *verb) {
            return std::find_if(lines.begin(), lines.end(),
                                [verb](const std::string &c) { return c.rfind(verb, 0) == 0; });
        };
        EXPECT_GT(verbs("RETR").size(), 1u);
        EXPECT_TRUE(first("MDTM ") < first("RETR "));
        EXPECT_TRUE(fsu::read(local_.file("s.bin")) == content);
    }
    {
        SCOPED_TRACE("a FIFO");
        server_->clear_commands();
        std::string fifo = local_.file("fifo");
        ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
        std::string got;
        std::thread reader([&] {
            int fd = open(fifo.c_str(), O_RDONLY);
            char buf[65536];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
            close(fd);
        });
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        EXPECT_EQ(0, session.download("s.bin", fifo).code);
        reader.join();
        EXPECT_EQ(1u, verbs("RETR").size());
        EXPECT_TRUE(got == content);
    }
}

INSTANTIATE_TEST_SUITE_P(TakeOver, Streams, testing::Values(TakeOver::FirstByte, TakeOver::Size),
                         [](const testing::TestParamInfo<TakeOver> &p) {
                             return p.param == TakeOver::FirstByte ? "AtTheFirstByte" : "AtItsSize";
                         });

// Over TLS with session reuse required on data connections (vsftpd's
// require_ssl_reuse): every stream verifies the certificate and resumes its
// control connection's TLS session.
TEST(StreamsTls, VsftpdRequiringSessionReuseRestoresWhole) {
    testlog::ensure_fixed_log_dir();
    long long saved = g_ftp_streams_min_size;
    long saved_probe_ms = g_ftp_streams_probe_ms;
    g_ftp_streams_min_size = 4 * kMiB;
    g_ftp_streams_probe_ms = 0;
    testsrv::Vsftpd::Options vo;
    vo.tls = &testsrv::trusted_tls();
    vo.force_tls = true;
    testsrv::Vsftpd server(vo);
    const std::string content = fsu::pattern(8 * kMiB, 17);
    fsu::write(server.root() + "/t.bin", content);
    fsu::TempDir local;
    host::Auth auth;
    auth.port = server.port();
    auth.tls = true;
    auth.timeout = 30;
    host::Plugin plugin(auth);
    host::Session session(plugin);
    host::Result r = session.download("t.bin", local.file("t.bin"));
    EXPECT_EQ(0, r.code) << r.msg;
    EXPECT_TRUE(fsu::read(local.file("t.bin")) == content);
    g_ftp_streams_min_size = saved;
    g_ftp_streams_probe_ms = saved_probe_ms;
}

}  // namespace
