// SPDX-License-Identifier: Apache-2.0
// Inputs that the plug-in refuses before it contacts the server (sources that
// are not regular files, remote paths that name no file or hold control
// characters) and inputs that must reach the server intact (the longest
// paths), against the scripted server, with what reached the server and the
// log.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "fs_util.h"
#include "ftp_curl_options.h"
#include "log_capture.h"
#include "plugin_host.h"
#include "scripted_suite.h"
#include "test_servers.h"

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;

namespace {

class Inputs : public ScriptedSuite {
  protected:
    void SetUp() override {
        ScriptedSuite::SetUp();
        auth_.retries = 1;
    }
    std::vector<std::string> commands() const { return server_->command_lines(); }
};

// What a download into a FIFO nobody reads runs into, in a child so that a
// wait without bound fails the test instead of hanging it: a FIFO that no
// reader opens fails within the connection time-out (1000, saying nobody
// opened it); one opened and then not read is bounded as a stalled transfer
// is (23, the stall limit shortened here). A reader that keeps up gets it all.
TEST_F(Inputs, DownloadIntoAFifo) {
    std::string content = fsu::pattern(3 << 20, 4);
    fsu::write(server_->root() + "/big.bin", content);
    std::string fifo = local_.file("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    auth_.retries = 0;
    auth_.timeout = 2;
    const struct {
        const char *name;
        bool opened;  // a reader opens the FIFO and never reads
        int code;
        std::string logged;
    } kCases[] = {
        {"nobody opens it", false, 1000,
         "Error: ftp_request_init_download - nobody opened the output FIFO for reading within 2 s (" + fifo + ")"},
        {"opened, never read", true, CURLE_WRITE_ERROR,
         "Error: ftp_curl_writer - the output FIFO took in less than 1 byte/s for 1 s (" + fifo + "): nobody reads it"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        int idle = c.opened ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        auto started = std::chrono::steady_clock::now();
        pid_t child = fork();
        if (child == 0) {
            g_ftp_stall_seconds = 1;
            host::Plugin plugin(auth_);
            host::Session session(plugin);
            _exit(session.download("big.bin", fifo).code == c.code ? 0 : 1);
        }
        int status = -1;
        auto deadline = started + std::chrono::seconds(30);
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                ADD_FAILURE() << "the download into a FIFO nobody reads did not end";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (idle >= 0) close(idle);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another result code";
        EXPECT_THAT(log_.lines(), Contains(c.logged));
    }

    // A reader that keeps up: the whole content.
    std::string got;
    std::thread reader([&] {
        int fd = open(fifo.c_str(), O_RDONLY);
        char buf[65536];
        for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) {
            got.append(buf, static_cast<size_t>(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (fd >= 0) close(fd);
    });
    host::Plugin plugin(auth_);
    {
        host::Session session(plugin);
        host::Result r = session.download("big.bin", fifo);
        EXPECT_EQ(0, r.code) << r.msg;
    }
    reader.join();
    EXPECT_TRUE(got == content) << got.size();
}

// Reads a FIFO from a thread, opening it after a delay, until the writer
// closes it or a deadline passes (a writer that never comes cannot hang the
// test).
class FifoReader {
  public:
    FifoReader(const std::string &path, std::chrono::milliseconds delay)
        : thread_([this, path, delay] { run(path, delay); }) {}
    ~FifoReader() { join(); }
    const std::string &join() {
        if (thread_.joinable()) thread_.join();
        return got_;
    }

  private:
    void run(const std::string &path, std::chrono::milliseconds delay) {
        std::this_thread::sleep_for(delay);
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) return;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        char buf[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p {fd, POLLIN, 0};
            poll(&p, 1, 100);
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                got_.append(buf, static_cast<size_t>(n));
                writer_seen_ = true;
            } else if (n == 0 && writer_seen_) {
                break;  // the writer closed it
            } else if (n == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));  // no writer yet
            }
        }
        close(fd);
    }

    std::string got_;
    bool writer_seen_ = false;
    std::thread thread_;
};

// A stream cannot be rewound: a FIFO is opened for writing only, so that a
// reader that comes late still gets every byte, and a retry after a cut
// continues exactly where the delivered bytes end (REST, the overlap
// compared with the last bytes delivered), or fails saying how much the
// stream already holds: delivered bytes are never sent again.
TEST_F(Inputs, StreamTargetIsWrittenOnce) {
    std::string fifo = local_.file("stream");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    auth_.retries = 2;
    const struct {
        const char *name;
        size_t size;
        const char *faults;
        int delay_ms;          // before the reader opens the FIFO
        bool succeeds;
        size_t delivered;      // what the reader gets
        const char *logged;
    } kCases[] = {
        // Small enough to fit into the pipe's buffer without a reader.
        {"a reader 2 s late", 40960, "", 2000, true, 40960, nullptr},
        {"cut once", 8000000, R"({"drop_data_after": {"bytes": 3000000, "cmds": ["RETR"], "count": 1}})", 0, true,
         8000000, "continuing at byte 3000000 of 8000000"},
        {"cut, the file changed before the retry", 8000000,
         R"({"drop_data_after": {"bytes": 3000000, "cmds": ["RETR"], "count": 1, "append": "new tail"}})", 0, false,
         3000000, "the output stream already holds 3000000 bytes of the file"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string content = fsu::pattern(c.size, 6);
        fsu::write(server_->root() + "/big.bin", content);
        server_->clear_commands();
        server_->set_faults(c.faults);
        FifoReader reader(fifo, std::chrono::milliseconds(c.delay_ms));
        host::Result r;
        {
            host::Plugin plugin(auth_);
            host::Session session(plugin);
            r = session.download("big.bin", fifo);
        }
        const std::string &got = reader.join();
        EXPECT_EQ(c.succeeds, r.code == 0) << r.code << " " << r.msg;
        EXPECT_EQ(c.delivered, got.size());
        EXPECT_TRUE(got == content.substr(0, c.delivered)) << "the stream differs from the file";
        if (c.logged != nullptr) {
            bool found = false;
            for (const auto &l : log_.lines()) found = found || l.find(c.logged) != std::string::npos;
            EXPECT_TRUE(found) << c.logged;
        }
    }
}

// The other streams: a reader that goes away fails the download (the host
// is not ended by SIGPIPE), and a Unix socket is connected to and written.
TEST_F(Inputs, OtherStreamTargets) {
    const std::string content = fsu::pattern(3 << 20, 7);
    fsu::write(server_->root() + "/big.bin", content);
    std::string fifo = local_.file("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    std::thread leaving([&] {
        int fd = open(fifo.c_str(), O_RDONLY);
        char buf[65536];
        if (fd >= 0 && read(fd, buf, sizeof buf) > 0) close(fd);
    });
    {
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        EXPECT_EQ(CURLE_WRITE_ERROR, session.download("big.bin", fifo).code);
    }
    leaving.join();

    std::string path = local_.file("sock");
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un at {};
    at.sun_family = AF_UNIX;
    std::snprintf(at.sun_path, sizeof at.sun_path, "%s", path.c_str());
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at));
    ASSERT_EQ(0, listen(listener, 1));
    std::string got;
    std::thread reader([&] {
        int fd = accept(listener, nullptr, nullptr);
        char buf[65536];
        for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
        if (fd >= 0) close(fd);
    });
    {
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        host::Result r = session.download("big.bin", path);
        EXPECT_EQ(0, r.code) << r.msg;
    }
    shutdown(listener, SHUT_RDWR);
    reader.join();
    close(listener);
    EXPECT_TRUE(got == content) << got.size();
}

// A pipe cannot be announced by its size, and a retry would read it drained:
// such a source is refused before it is opened, so a FIFO without a writer
// cannot block the call either.
TEST_F(Inputs, UploadSourcesThatAreNotRegularFiles) {
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    ASSERT_EQ(0, mkfifo(local_.file("fifo").c_str(), 0600));
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    std::string data = fsu::pattern(50000);
    ASSERT_EQ(static_cast<ssize_t>(data.size()), write(fds[1], data.data(), data.size()));
    close(fds[1]);
    std::string piped = "/proc/self/fd/" + std::to_string(fds[0]);
    for (const std::string &source : {local_.file("fifo"), piped, std::string("/dev/zero")}) {
        SCOPED_TRACE(source);
        host::Result r = session.upload(source, "daily/p.bin");
        EXPECT_EQ(1000, r.code);
        EXPECT_EQ("ftp_upload_file - cannot create the request", r.msg);
        EXPECT_THAT(log_.lines(), Contains(MatchesRegex("Error: ftp_request_init_upload - the input file is not a "
                                                        "regular file \\(" + source + "\\): a .*")));
    }
    close(fds[0]);
    EXPECT_THAT(commands(), IsEmpty());
    EXPECT_FALSE(fsu::exists(server_->root() + "/daily/p.bin"));

    // A link to a regular file is its content.
    fsu::write(local_.file("real"), data);
    ASSERT_EQ(0, symlink(local_.file("real").c_str(), local_.file("link").c_str()));
    host::Result r = session.upload(local_.file("link"), "daily/p.bin");
    ASSERT_EQ(0, r.code) << r.msg;
    EXPECT_TRUE(fsu::read(server_->root() + "/daily/p.bin") == data);
}

// A remote path whose file name is empty names a directory: a download would
// store its listing. Control characters would fail in libcurl on every attempt.
TEST_F(Inputs, RemotePathsRefusedUpFront) {
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(local_.file("src"), "x");
    fsu::write(local_.file("keep"), "keep");
    ASSERT_EQ(0, session.upload(local_.file("src"), "daily/a.bin").code);
    server_->clear_commands();

    for (const char *dir : {"daily/", "/", "daily//"}) {
        SCOPED_TRACE(dir);
        host::Result down = session.download(dir, local_.file("keep"));
        EXPECT_EQ(1000, down.code);
        EXPECT_EQ("Wrong from / to arguments", down.msg);
        EXPECT_EQ("upload: wrong from / to arguments", session.upload(local_.file("src"), dir).msg);
    }
    EXPECT_EQ("keep", fsu::read(local_.file("keep")));
    for (const char *bad : {"daily/a\tb", "daily/\x1b[2J", "d\x01/a"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ("upload: wrong from / to arguments", session.upload(local_.file("src"), bad).msg);
        EXPECT_EQ("Wrong from / to arguments", session.download(bad, local_.file("keep")).msg);
        EXPECT_EQ("delete: wrong path argument", session.remove(bad).msg);
        EXPECT_EQ("list: wrong path argument", plugin.list(bad).msg);
    }
    EXPECT_THAT(commands(), IsEmpty());
    for (const auto &line : log_.lines()) EXPECT_THAT(line, MatchesRegex("Notice: ftp_valid_[a-z_]+ - Invalid [a-z]+ argument"));
}

// Percent-encoding can triple a path: the longest paths still reach the server.
TEST_F(Inputs, LongUtf8PathsReachTheServer) {
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    std::string component;
    for (int i = 0; i < 100; ++i) component += "\xc3\xa9";  // 200 bytes, within a file name's limit
    std::string dir;
    for (int i = 0; i < 7; ++i) dir += component + "/";
    std::string remote = dir + "caf\xc3\xa9 file.bin";
    ASSERT_GE(remote.size(), 1415u);
    std::string content = fsu::pattern(1000);
    fsu::write(local_.file("src"), content);

    host::Result up = session.upload(local_.file("src"), remote);
    ASSERT_EQ(0, up.code) << up.msg;
    EXPECT_EQ(content, fsu::read(server_->root() + "/" + remote));
    ASSERT_EQ(0, session.download(remote, local_.file("back")).code);
    EXPECT_EQ(content, fsu::read(local_.file("back")));
    EXPECT_THAT(plugin.list(dir).names(), ElementsAre("caf\xc3\xa9 file.bin"));
    EXPECT_EQ(0, session.remove(remote).code);
}

// A line break in a local name cannot forge a line of the log.
TEST_F(Inputs, LocalNamesCannotForgeLogLines) {
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    std::string forged = local_.file("x\n2026/12/22 14:07:09 - Notice: forged");
    EXPECT_EQ(1000, session.upload(forged, "a.bin").code);
    std::vector<std::string> lines;
    for (const auto &l : log_.lines()) {
        if (l.find("forged") != std::string::npos) lines.push_back(l);
    }
    ASSERT_EQ(1u, lines.size());
    EXPECT_THAT(lines[0], HasSubstr("Error: ftp_request_init_upload - cannot open the input file for reading (" +
                                    local_.file("x\\x0a2026/12/22 14:07:09 - Notice: forged") +
                                    "): No such file or directory"));
}

}  // namespace
