// SPDX-License-Identifier: Apache-2.0
// Sixteen threads, each with its own session and one shared settings handle,
// run mixed operations against vsftpd at the same time. Every byte must come
// back as it went, and the log lines that the failures write (downloads of
// missing files, on purpose) must each stay whole.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fs_util.h"
#include "log_capture.h"
#include "plugin_host.h"
#include "test_servers.h"

namespace {

constexpr int kThreads = 16;
constexpr int kOpsPerThread = 50;  // in rounds of five: upload, list, download, delete, failing download

// What one thread saw; checked on the main thread.
struct ThreadReport {
    int ops = 0;
    std::vector<std::string> problems;
    std::vector<std::string> missing;  // remote paths of the downloads that were to fail
};

size_t size_of(int thread, int round) {
    // From empty to 1 MiB, different in every thread and round.
    static const size_t sizes[] = {0, 1, 1000, 65536, 100003, 1 << 20, 4097, 333333, 17, 250000};
    return sizes[(thread + round) % 10] + static_cast<size_t>(thread);
}

void worker(const host::Plugin &plugin, const std::string &root, const std::string &local, const std::string &tag,
            int t, ThreadReport *report) {
    host::Session session(plugin);
    const std::string dir = tag + "/t" + std::to_string(t);
    auto problem = [&](const std::string &what, const host::Result &r) {
        report->problems.push_back("thread " + std::to_string(t) + ": " + what + ": " + std::to_string(r.code) + " " +
                                   r.msg);
    };
    for (int round = 0; report->ops < kOpsPerThread; ++round) {
        const std::string name = "f" + std::to_string(round) + ".bin";
        const std::string content = fsu::pattern(size_of(t, round), static_cast<unsigned>(t * 1000 + round + 1));
        const std::string source = local + "/up-" + name;
        const std::string target = local + "/down-" + name;
        fsu::write(source, content);

        host::Result up = session.upload(source, dir + "/" + name);
        if (up.code != 0) problem("upload " + name, up);
        host::Result listing = plugin.list(dir);
        std::vector<std::string> names = listing.names();
        if (listing.code != 0 || std::find(names.begin(), names.end(), name) == names.end()) {
            problem("list misses " + name, listing);
        }
        host::Result down = session.download(dir + "/" + name, target);
        if (down.code != 0) problem("download " + name, down);
        if (fsu::read(target) != content) report->problems.push_back("thread " + std::to_string(t) + ": " + name +
                                                                     " came back different");
        if (fsu::read(root + "/" + dir + "/" + name) != content) {
            report->problems.push_back("thread " + std::to_string(t) + ": " + name + " differs on the server");
        }
        host::Result del = session.remove(dir + "/" + name);
        if (del.code != 0) problem("delete " + name, del);
        const std::string missing = dir + "/missing-" + std::to_string(round);
        host::Result fail = session.download(missing, target);
        if (fail.code != 78) problem("download of a missing file", fail);
        report->missing.push_back(missing);
        report->ops += 5;
    }
}

TEST(Load, SixteenSessionsAtOnce) {
    std::string why;
    if (!testsrv::have_vsftpd(&why)) GTEST_SKIP() << why;
    testlog::ensure_fixed_log_dir();
    testsrv::Vsftpd server;
    fsu::TempDir local;
    const std::string tag = "load-" + std::to_string(getpid());

    host::Auth auth;
    auth.port = server.port();
    auth.retries = 1;  // each failure writes a Notice and an Error line

    struct stat st {};
    size_t offset = stat(testlog::kFixedLogPath, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    std::vector<ThreadReport> reports(kThreads);
    {
        host::Plugin plugin(auth);
        ASSERT_TRUE(plugin.ok());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            std::string dir = local.file("t" + std::to_string(t));
            mkdir(dir.c_str(), 0700);
            threads.emplace_back(worker, std::cref(plugin), server.root(), dir, tag, t, &reports[t]);
        }
        for (auto &th : threads) th.join();
    }

    std::set<std::string> expected;
    for (const auto &r : reports) {
        EXPECT_EQ(kOpsPerThread, r.ops);
        for (const auto &p : r.problems) ADD_FAILURE() << p;
        expected.insert(r.missing.begin(), r.missing.end());
    }

    // Every line written during the run is one whole line of the log's format;
    // each failure is there with both of its attempts and the server's reply
    // to each, once.
    std::string text = testlog::read_file(testlog::kFixedLogPath).substr(offset);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ('\n', text.back()) << "the log ends inside a line";
    const std::regex format(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} - (Debug|Notice|Error): .*)");
    const std::regex attempt(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} - (Notice: Try 1|Error: Try 2) / 2 DOWNLOAD )"
                             R"(/\S+/down-f\d+\.bin (\S+) 78 curl_easy_perform: Remote file not found(, delay: \d+)?)");
    const std::regex reply(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} - Notice: Try ([12]) / 2 DOWNLOAD )"
                           R"(/\S+/down-f\d+\.bin (\S+) server reply: 550 .*)");
    std::map<std::string, int> seen;  // "<remote> <attempt>" or "<remote> reply <attempt>" -> count
    std::istringstream in(text);
    size_t lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        EXPECT_TRUE(std::regex_match(line, format)) << "not a log line: " << line;
        if (line.find(" " + tag + "/") == std::string::npos) continue;
        std::smatch m;
        if (std::regex_match(line, m, reply)) {
            ++seen[m[2].str() + " reply " + m[1].str()];
            continue;
        }
        if (!std::regex_match(line, m, attempt)) {
            ADD_FAILURE() << "unexpected line: " << line;
            continue;
        }
        bool first = m[1] == "Notice: Try 1";
        if (first != m[3].matched) ADD_FAILURE() << "delay on the wrong attempt: " << line;
        ++seen[m[2].str() + (first ? " 1" : " 2")];
    }
    for (const auto &remote : expected) {
        EXPECT_EQ(1, seen[remote + " 1"]) << remote;
        EXPECT_EQ(1, seen[remote + " 2"]) << remote;
        EXPECT_EQ(1, seen[remote + " reply 1"]) << remote;
        EXPECT_EQ(1, seen[remote + " reply 2"]) << remote;
    }
    EXPECT_EQ(4 * expected.size(), [&] {
        size_t n = 0;
        for (const auto &kv : seen) n += static_cast<size_t>(kv.second);
        return n;
    }());
    std::printf("load: %d threads x %d operations, %zu log lines checked\n", kThreads, kOpsPerThread, lines);
}

}  // namespace
