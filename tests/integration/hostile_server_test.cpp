// SPDX-License-Identifier: Apache-2.0
// A broken or hostile server, scripted: what it costs the host (memory, disk,
// time) stays bounded, and it gets nothing it should not (the password in
// the log or a result, the data of an active-mode transfer, a delete reported
// done that was not).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "fs_util.h"
#include "ftp_attempt_state.h"
#include "ftp_curl_options.h"
#include "ftp_data_peer.h"
#include "log_capture.h"
#include "plugin_host.h"
#include "scripted_suite.h"
#include "test_servers.h"

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

namespace {

class Hostile : public ScriptedSuite {
  protected:
    std::string root() const { return server_->root(); }
    std::string all_log() const {
        std::string out;
        for (const auto &l : log_.lines()) out += l + "\n";
        return out;
    }
};

// Restores a test knob of the plug-in on every way out of a test.
struct Knob {
    long &value;
    long saved;
    Knob(long &v, long set) : value(v), saved(v) { value = set; }
    ~Knob() { value = saved; }
};

// The hex digits of percent-escapes in lower case.
// A third party on 127.0.0.2 connecting to a data port the client announced:
// the bytes it is sent (it waits up to 5 s for each).
long stranger_receives(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from {};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    timeval limit {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    long got = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0 &&
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
        char buf[65536];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got += n;
    }
    close(fd);
    return got;
}

std::string lower_hex(std::string s) {
    for (size_t i = 0; i + 2 < s.size(); ++i) {
        if (s[i] == '%') {
            s[i + 1] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + 1])));
            s[i + 2] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + 2])));
        }
    }
    return s;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// A password with characters that travel percent-encoded in a URL.
const char kPassword[] = "S3cr:t/p@ss%w rd";
const char kEncoded[] = "S3cr%3At%2Fp%40ss%25w%20rd";

// Whatever the server's replies quote, neither the log nor a result shows the
// password, as typed or percent-encoded.
TEST_F(Hostile, ThePasswordIsMaskedWhereverARepliesQuotesIt) {
    testsrv::ScriptedServer::Options o;
    o.password = kPassword;
    testsrv::ScriptedServer server(o);
    auth_.port = server.port();
    auth_.password = kPassword;
    host::Plugin plugin(auth_);
    fsu::write(local_.file("src"), "x");
    const std::string pw = kPassword, enc = kEncoded;
    const struct {
        const char *name;
        std::string faults;
    } kCases[] = {
        {"530 quoting it", R"({"replies": [{"cmd": "PASS", "code": 530, "text": "Login incorrect for user test with password ')" +
                               pw + R"('"}]})"},
        {"500 echoing the command", R"({"replies": [{"cmd": "PASS", "code": 500, "text": "Command \"PASS )" + pw +
                                        R"(\" not understood."}]})"},
        {"encoded", R"({"replies": [{"cmd": "PASS", "code": 530, "text": "bad ftp://test:)" + enc + R"(@host/"}]})"},
        {"encoded in lower case", R"({"replies": [{"cmd": "PASS", "code": 530, "text": "bad )" + lower_hex(enc) + R"("}]})"},
        // A result's message that quotes the reply to SIZE after the 226.
        {"in a result", R"({"replies": [{"cmd": "SIZE", "code": 550, "text": "No such file; your password is )" + pw +
                            R"("}]})"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        testlog::FixedLogWatch log;
        server.set_faults(c.faults);
        host::Session session(plugin);
        host::Result r = session.upload(local_.file("src"), "masked.bin");
        EXPECT_NE(0, r.code);
        std::string logged;
        for (const auto &l : log.lines()) logged += l + "\n";
        for (const std::string &text : {r.msg, logged}) {
            EXPECT_THAT(text, Not(HasSubstr(pw)));
            EXPECT_THAT(lower(text), Not(HasSubstr(lower(enc))));
        }
        EXPECT_THAT(logged + r.msg, HasSubstr("********")) << "the reply is still shown, masked";
    }
}

// A password of letters alone is masked in what the server says too (the
// plug-in's own words, which may hold it, stay as they are).
TEST_F(Hostile, ALettersOnlyPasswordIsMaskedInReplies) {
    testsrv::ScriptedServer::Options o;
    o.password = "Quietmeadow";
    testsrv::ScriptedServer server(o);
    auth_.port = server.port();
    auth_.password = o.password;
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(local_.file("src"), "x");
    server.set_faults(R"({"replies": [{"cmd": "PASS", "code": 530, "text": "Wrong password Quietmeadow"}]})");
    host::Result r = session.upload(local_.file("src"), "masked.bin");
    EXPECT_EQ(67, r.code);
    EXPECT_THAT(all_log() + r.msg, Not(HasSubstr("Quietmeadow")));
    EXPECT_THAT(log_lines("server reply"), ElementsAre(HasSubstr("530 Wrong password ********")));
}

// In active mode a data connection from another address than the server's is
// refused: the upload goes to the server alone, and a Notice names the other.
TEST_F(Hostile, ActiveModeAcceptsOnlyTheServersDataConnection) {
    auth_.passive = false;
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    std::string data = fsu::pattern(300000);
    fsu::write(local_.file("src"), data);
    // The server connects a second after the port is announced; a third
    // party on another address is there first.
    server_->set_faults(R"({"replies": [{"cmd": "EPRT", "delay": 1.0}, {"cmd": "PORT", "delay": 1.0}]})");
    std::atomic<long> stranger_got {-1};
    std::thread stranger([&] {
        int port = 0;
        for (int i = 0; i < 500 && port == 0; ++i) {
            for (const auto &c : server_->commands()) {
                unsigned a = 0, b = 0, c1 = 0, d = 0, p1 = 0, p2 = 0;
                int eprt = 0;
                if (std::sscanf(c.c_str(), "EPRT |1|%*[^|]|%d|", &eprt) == 1) port = eprt;
                if (std::sscanf(c.c_str(), "PORT %u,%u,%u,%u,%u,%u", &a, &b, &c1, &d, &p1, &p2) == 6) {
                    port = static_cast<int>(p1 * 256 + p2);
                }
            }
            if (port == 0) usleep(10 * 1000);
        }
        if (port != 0) stranger_got = stranger_receives(port);
    });
    host::Result r = session.upload(local_.file("src"), "active.bin");
    stranger.join();
    EXPECT_EQ(0, stranger_got.load()) << "the third party was sent the upload";
    EXPECT_EQ(0, r.code) << r.msg;
    EXPECT_TRUE(fsu::read(root() + "/active.bin") == data);
    EXPECT_EQ(1u, log_lines("127.0.0.2").size()) << all_log();
    EXPECT_THAT(log_lines("127.0.0.2"), Contains(testing::StartsWith("Notice: ")));
}

// Where only a stranger connects (the server answers PORT and STOR without
// connecting), the wait for the server's own ends as libcurl's would (12).
TEST_F(Hostile, ActiveModeWithoutTheServersConnectionTimesOut) {
    Knob wait(g_ftp_data_accept_seconds, 1);
    auth_.passive = false;
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(local_.file("src"), fsu::pattern(300000));
    server_->set_faults(R"({"replies": [{"cmd": "EPRT", "code": 200}, {"cmd": "STOR", "code": 150}]})");
    std::atomic<long> stranger_got {0};
    std::thread stranger([&] {
        int port = 0;
        for (int i = 0; i < 500 && port == 0; ++i) {
            for (const auto &c : server_->commands()) std::sscanf(c.c_str(), "EPRT |1|%*[^|]|%d|", &port);
            if (port == 0) usleep(10 * 1000);
        }
        if (port != 0) stranger_got = stranger_receives(port);
    });
    host::Result r = session.upload(local_.file("src"), "active.bin");
    stranger.join();
    EXPECT_EQ(0, stranger_got.load());
    EXPECT_EQ(12, r.code) << r.msg;
    EXPECT_THAT(all_log(), HasSubstr("no data connection came from the server (127.0.0.1) within 1 s"));
}

// DELE is done only on a 2xx; after a preliminary reply its final one is
// read, so the session's next command reads its own.
TEST_F(Hostile, DeleteIsDoneOnlyOnACompletionReply) {
    Knob reply(g_ftp_reply_seconds, 2);
    host::Plugin plugin(auth_);
    fsu::write(root() + "/other.bin", "other");
    const struct {
        const char *name;
        const char *rule;
        int code;
        const char *logged;
    } kCases[] = {
        // The server answers the next command; a DELE is never answered so.
        {"150 and nothing after", R"({"cmd": "DELE", "code": 150})", 21, "(150 Scripted reply., and no final reply to DELE)"},
        {"350", R"({"cmd": "DELE", "code": 350, "text": "Pending further information"})", 21, "350 Pending"},
        {"150, then 550", R"({"cmd": "DELE", "code": 150, "then": "550 Permission denied"})", 21,
         "550 Permission denied"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        testlog::FixedLogWatch log;
        fsu::write(root() + "/old.bin", "old");
        host::Session session(plugin);
        server_->set_faults(std::string(R"({"replies": [)") + c.rule + "]}");
        host::Result r = session.remove("old.bin");
        EXPECT_EQ(c.code, r.code) << r.msg;
        EXPECT_TRUE(fsu::exists(root() + "/old.bin"));
        std::string logged;
        for (const auto &l : log.lines()) logged += l + "\n";
        EXPECT_THAT(logged, HasSubstr(c.logged));
        server_->clear_faults();
        host::Result next = session.download("other.bin", local_.file("other"));
        EXPECT_EQ(0, next.code) << next.msg;
        EXPECT_EQ("other", fsu::read(local_.file("other")));
    }
}

// Peak resident memory from now on (VmHWM once reset).
struct PeakMemory {
    PeakMemory() {
        std::ofstream("/proc/self/clear_refs") << "5";
        start = now_kib("VmRSS:");
    }
    static long now_kib(const char *key) {
        std::ifstream in("/proc/self/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
        }
        return -1;
    }
    long growth_kib() const { return now_kib("VmHWM:") - start; }
    long start;
};

// A listing that goes on and on fails at its bound, naming it, and the host's
// memory stays within it (the server sends more than the bound, and would
// send without end but for a test that must also end on a plug-in without
// one).
TEST_F(Hostile, EndlessListingFailsAtItsBound) {
#if defined(__SANITIZE_ADDRESS__)
    // The body grows by realloc, which glibc extends in place and the
    // sanitizer's allocator copies each time: minutes for 128 MiB.
    GTEST_SKIP() << "a 128 MiB listing is too slow under the sanitizer's allocator";
#endif
    constexpr long kBoundMiB = 128;
    host::Plugin plugin(auth_);
    server_->set_faults(R"({"endless_data": {"cmds": ["NLST"], "bytes": 167772160}})");
    PeakMemory peak;
    host::Result r = plugin.list("/");
    EXPECT_EQ(63, r.code) << r.msg;
    EXPECT_THAT(r.msg, HasSubstr("134217728 bytes"));
    EXPECT_FALSE(r.has_data);
    long growth = peak.growth_kib();
    EXPECT_LT(growth, (kBoundMiB + 32) * 1024) << "peak memory grew by " << growth << " KiB";
    EXPECT_THAT(log_lines("134217728 bytes"), Contains(testing::StartsWith("Error: ")));
}

// A download stops where it passes the size the server announced, as the
// server's fault; the retry takes the file as it is then.
TEST_F(Hostile, DownloadStopsPastItsAnnouncedSize) {
    auth_.retries = 1;
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    std::string data = fsu::pattern(1 << 20);
    fsu::write(root() + "/sized.bin", data);
    fsu::write(local_.file("target"), "precious");
    // 64 MiB after the file's MiB, once; the second attempt gets the file.
    server_->set_faults(R"({"endless_data": {"cmds": ["RETR"], "bytes": 67108864, "count": 1}})");
    host::Result r = session.download("sized.bin", local_.file("target"));
    EXPECT_EQ(0, r.code) << r.msg;
    EXPECT_TRUE(fsu::read(local_.file("target")) == data);
    EXPECT_THAT(log_lines("the server sent more than the 1048576 bytes it announced"),
                Contains(HasSubstr("Try 1 / 2 DOWNLOAD")));
    long sent = -1;
    for (const auto &c : server_->commands()) {
        if (c.rfind("# DATA RETR sent=", 0) == 0 && sent < 0) sent = std::stol(c.substr(17));
    }
    EXPECT_LT(sent, 32L << 20) << "the first attempt read on past the announced size";

    // Without a retry the failure is the record's, with the same words.
    host::Auth once = auth_;
    once.retries = 0;
    host::Plugin single(once);
    host::Session single_session(single);
    server_->set_faults(R"({"endless_data": {"cmds": ["RETR"], "bytes": 67108864}})");
    host::Result failed = single_session.download("sized.bin", local_.file("target"));
    EXPECT_EQ(18, failed.code);
    EXPECT_EQ("download: the server sent more than the 1048576 bytes it announced", failed.msg);
    EXPECT_TRUE(fsu::read(local_.file("target")) == data);
}

// A listing or a download that trickles above the stall limit ends at the
// floor's rate once its window has passed (shortened here); a transfer above
// the floor, and a late reply after the data, are not cut.
TEST_F(Hostile, TrickleEndsAtTheFloor) {
    Knob floor(g_ftp_floor_seconds, 3);
    // What starts a new window: no byte for a second (a trickle moves one
    // every half second).
    Knob stall(g_ftp_stall_seconds, 1);
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(local_.file("src"), "x");
    for (const char *n : {"trickle/first-name", "trickle/second-name", "trickle/third-name", "trickle/fourth"}) {
        ASSERT_EQ(0, session.upload(local_.file("src"), n).code);
    }
    fsu::write(root() + "/slow.bin", fsu::pattern(80));
    fsu::write(root() + "/steady.bin", fsu::pattern(12000));
    const struct {
        const char *name;
        const char *faults;
        bool list;
        const char *remote;
        int code;
    } kCases[] = {
        {"listing at 2 B/s", R"({"throttle": {"bytes_per_sec": 2, "cmds": ["NLST"]}})", true, "trickle", 28},
        {"download at 2 B/s", R"({"throttle": {"bytes_per_sec": 2, "cmds": ["RETR"]}})", false, "slow.bin", 28},
        {"download at 4 KiB/s", R"({"throttle": {"bytes_per_sec": 4096, "cmds": ["RETR"]}})", false, "steady.bin", 0},
        {"listing with a late 226", R"({"end_reply": {"delay": 4, "cmds": ["NLST"]}})", true, "trickle", 0},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        server_->set_faults(c.faults);
        auto t0 = std::chrono::steady_clock::now();
        host::Result r = c.list ? plugin.list(c.remote) : session.download(c.remote, local_.file("dst"));
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(c.code, r.code) << r.msg << " after " << took << " s";
        if (c.code != 0) {
            EXPECT_THAT(r.msg, HasSubstr("1024 bytes/s"));
        }
    }
}

// Controls in what the server says reach the log escaped: C1 ones (raw, and
// as UTF-8) and the bidirectional overrides, as C0 ones are; other text stays.
TEST_F(Hostile, ControlsInRepliesAndNamesAreEscapedInTheLog) {
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    server_->set_faults(
        R"({"replies": [{"cmd": "PASS", "code": 530, "text": "no \u009b31m rlo\u202egpj.exe \u2066x\u2069 caf\u00e9"}]})");
    fsu::write(local_.file("src"), "x");
    EXPECT_EQ(67, session.upload(local_.file("src"), "esc.bin").code);
    EXPECT_THAT(log_lines("server reply"),
                Contains(HasSubstr("530 no \\xc2\\x9b31m rlo\\xe2\\x80\\xaegpj.exe \\xe2\\x81\\xa6x\\xe2\\x81\\xa9 caf\xc3\xa9")));
    server_->clear_faults();
    // A raw C1 byte in a local name the log reports.
    std::string odd = local_.file("a\x9b" "31mb");
    EXPECT_NE(0, session.upload(odd, "esc.bin").code);
    EXPECT_THAT(all_log(), HasSubstr("a\\x9b31mb"));
    EXPECT_THAT(all_log(), Not(HasSubstr("\x9b")));
}

// A NUL in a listing keeps the names before it and says so.
TEST_F(Hostile, NulInAListingIsNoticed) {
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(local_.file("src"), "x");
    ASSERT_EQ(0, session.upload(local_.file("src"), "nul/a").code);
    ASSERT_EQ(0, session.upload(local_.file("src"), "nul/b").code);
    server_->set_faults(R"({"list_names": ["bad\u0000name", "zlater"]})");
    host::Result r = plugin.list("nul");
    EXPECT_EQ(0, r.code) << r.msg;
    std::vector<std::string> names = r.names();
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("a", "b"));
    EXPECT_THAT(log_lines("holds a zero byte"), ElementsAre(testing::StartsWith("Notice: ")));
}

// A server whose certificate has a 1024-bit key fails as a certificate the
// host does not trust, not as a network failure.
TEST_F(Hostile, WeakServerKeyIsACertificateFailure) {
    if (!testsrv::ca_trusted_by_libcurl()) GTEST_SKIP() << "run under with_test_ca.sh to trust the test CA";
    const char *ca_dir = std::getenv("FTPD_TEST_CA_DIR");
    std::string d = local_.path();
    std::string make = "cd " + d + " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
                       "openssl req -newkey rsa:1024 -nodes -subj /CN=127.0.0.1 -keyout key.pem -out req.csr && "
                       "openssl x509 -req -in req.csr -CA " + std::string(ca_dir) + "/ca.pem -CAkey " + ca_dir +
                       "/ca-key.pem -CAcreateserial -CAserial serial -days 2 -extfile ext -out cert.pem && "
                       "cat cert.pem key.pem > combined.pem";
    ASSERT_EQ(0, std::system(("(" + make + ") >/dev/null 2>&1").c_str()));
    testsrv::Tls weak {d + "/cert.pem", d + "/key.pem", d + "/combined.pem"};
    testsrv::ScriptedServer::Options o;
    o.tls = &weak;
    o.tls_seclevel = 0;
    testsrv::ScriptedServer server(o);
    auth_.port = server.port();
    auth_.tls = true;
    auth_.timeout = 30;
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(local_.file("src"), "x");
    host::Result r = session.upload(local_.file("src"), "weak.bin");
    EXPECT_EQ(60, r.code) << r.msg;
    EXPECT_THAT(r.msg, HasSubstr("certificate"));
    for (const auto &c : server.commands()) EXPECT_NE(0u, c.rfind("PASS", 0)) << "password sent";
}

}  // namespace
