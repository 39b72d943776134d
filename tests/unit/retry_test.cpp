// SPDX-License-Identifier: Apache-2.0
#include "ftp_retry.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

#include "log_capture.h"

using testing::ElementsAre;

namespace {

// Checks the retry loop and its parts: the random pause before the next try, the log line for each
// try, and the claim that keeps a session to one operation at a time. The loop is run with a null
// session, so each try fails at once and the log shows the order of tries and pauses. The trial
// count in the settings bounds the loop, and the helpers fill in settings and request records.
FTPInfo settings(int trials) {
    FTPInfo ftp {};
    std::snprintf(ftp.host, sizeof ftp.host, "127.0.0.1");
    std::snprintf(ftp.backup_directory, sizeof ftp.backup_directory, "/");
    ftp.port = 21;
    ftp.connection_timeout = 1;
    ftp.trials_count = trials;
    return ftp;
}

// The declared record, as a host fills it, or the plug-in's own.
template <typename Request = CmdRequest>
Request request(RequestType type, const char *local, const char *remote) {
    Request req {};
    req.req_type = type;
    std::snprintf(req.local_file, sizeof req.local_file, "%s", local);
    std::snprintf(req.remote_file, sizeof req.remote_file, "%s", remote);
    return req;
}

TEST(Retry, DelaysStayInTheirWindows) {
    for (int i = 0; i < kDelayIntervalCount; ++i) {
        SCOPED_TRACE(i);
        ASSERT_LT(g_delay_intervals[i].min, g_delay_intervals[i].max);
        for (int n = 0; n < 200; ++n) {
            // Each window includes its min and excludes its max.
            int d = ftp_retry_delay(i);
            EXPECT_GE(d, g_delay_intervals[i].min);
            EXPECT_LT(d, g_delay_intervals[i].max);
        }
    }
    EXPECT_EQ(1, g_delay_intervals[0].min);
    EXPECT_EQ(200, g_delay_intervals[0].max);
    EXPECT_EQ(30000, g_delay_intervals[10].min);
    EXPECT_EQ(60000, g_delay_intervals[10].max);
    // Windows are numbered 0 to 10; an index outside them gives -1 instead of a read past the
    // table.
    EXPECT_EQ(-1, ftp_retry_delay(11));
    EXPECT_EQ(-1, ftp_retry_delay(-1));
}

// Two processes (a forked one too) pause differently, and the host's rand()
// sequence is its own.
TEST(Retry, PausesDifferPerProcessAndLeaveRandAlone) {
    auto first_pauses = [] {
        std::array<int, 4> d {};
        for (int i = 0; i < 4; ++i) d[i] = ftp_retry_delay(i);
        return d;
    };
    // Drawn before the fork, so the child inherits whatever state these calls left behind.
    std::array<int, 4> here = first_pauses();
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::array<int, 4> there = first_pauses();
        // _exit ends the child without running the test framework's cleanup or flushing stdio
        // buffers copied from the parent. The bytes fit into the pipe, so the write does not wait
        // for the reader.
        _exit(write(fds[1], there.data(), sizeof there) == sizeof there ? 0 : 1);
    }
    std::array<int, 4> there {};
    EXPECT_EQ(static_cast<ssize_t>(sizeof there), read(fds[0], there.data(), sizeof there));
    close(fds[0]);
    close(fds[1]);
    waitpid(child, nullptr, 0);
    // Four delays are compared because one could match by chance: the first window holds just 199
    // values.
    EXPECT_NE(here, there);

    std::srand(7);
    int expected = std::rand();
    // The same seed again must give the same first number even though five delays are drawn in
    // between.
    std::srand(7);
    for (int i = 0; i < 5; ++i) ftp_retry_delay(i);
    EXPECT_EQ(expected, std::rand());
}

TEST(Retry, AttemptLines) {
    testlog::PrivateLog log;
    FTPInfo ftp4 = settings(4), ftp3 = settings(3);
    CmdRequest upload = request(RT_UPLOAD, "/data/a.tar", "daily/a.tar");
    CmdRequest del = request(RT_DELETE, "", "old/a.tar");
    // The first argument picks the level: 1 logs a notice, 2 an error, and another value logs a
    // complaint about itself in place of the attempt. A delay of -1 is left out of the line, and
    // an empty local path leaves two spaces in a row.
    ftp_log_attempt(1, &ftp4, 2, &upload, 550, "Error response", 412);
    ftp_log_attempt(1, &ftp3, 1, &del, 1000, "", 57);
    ftp_log_attempt(2, &ftp3, 3, &del, 1000, "", -1);
    ftp_log_attempt(3, &ftp3, 3, &del, 1000, "", -1);
    EXPECT_THAT(log.lines(), ElementsAre("Notice: Try 2 / 4 UPLOAD /data/a.tar daily/a.tar 550 Error response, delay: 412",
                                         "Notice: Try 1 / 3 DELETE  old/a.tar 1000 , delay: 57",
                                         "Error: Try 3 / 3 DELETE  old/a.tar 1000 ",
                                         "Error: ftp_log_attempt - invalid log_type: 3"));
}

// The record as a host declares it, filled field by field: the log names its
// type and paths as the host set them.
TEST(Retry, AttemptLineOfAHostsRecord) {
    struct HostRecord {
        char local_file[4096];
        char remote_file[4096];
        int req_type;
        char url[4096];
        FILE *file;
    };
    static_assert(sizeof(HostRecord) == sizeof(CmdRequest), "the declared layout");
    // The record holds three arrays of 4096 bytes, so it is kept on the heap rather than the
    // stack.
    auto record = std::make_unique<HostRecord>();
    *record = HostRecord {};
    std::snprintf(record->remote_file, sizeof record->remote_file, "old/a.tar");
    record->req_type = RT_DELETE;
    std::snprintf(record->url, sizeof record->url, "ftp://h:21/backups/old/");
    testlog::PrivateLog log;
    FTPInfo ftp = settings(2);
    // The cast works only while the host's fields sit where the plug-in reads them; a shifted
    // field would show as a wrong type or path in this line.
    ftp_log_attempt(2, &ftp, 2, reinterpret_cast<const CmdRequest *>(record.get()), 9, "m", -1);
    EXPECT_THAT(log.lines(), ElementsAre("Error: Try 2 / 2 DELETE  old/a.tar 9 m"));
}

TEST(Retry, FullLineLeavesTheDelayOut) {
    testlog::PrivateLog log;
    FTPInfo ftp = settings(1);
    CmdRequest req = request(RT_LIST, "", std::string(600, 'r').c_str());
    ftp_log_attempt(1, &ftp, 1, &req, 1, "m", 5);
    // at() throws when nothing was logged, which fails the test instead of reading past the end.
    std::string line = log.lines().at(0);
    EXPECT_EQ(std::string::npos, line.find("delay"));
}

// Without a session every attempt fails before the transfer, which shows the
// loop's sequence without a server.
TEST(Retry, SequenceOfFailedAttempts) {
    testlog::PrivateLog log;
    FTPInfo ftp = settings(3);
    auto req = request<FtpRequest>(RT_LIST, "", "dir/");
    auto start = std::chrono::steady_clock::now();
    CmdResponse r = ftp_send_req_retry(&ftp, &req, nullptr);
    auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(RC_ERROR, r.code);
    // The outcome of the tries is in the log; the response itself carries the error code and an
    // empty message.
    EXPECT_STREQ("", r.result_msg);

    std::vector<std::string> lines = log.lines();
    // Three tries with two lines each: the reason for the failure, then the attempt line.
    ASSERT_EQ(6u, lines.size());
    const std::regex notice(R"(Notice: Try (\d) / 3 LIST  dir/ 1000 , delay: (\d+))");
    // These are the first two delay windows. Only two are needed, since no pause follows the third
    // and last try.
    int windows[][2] = {{1, 200}, {200, 600}};
    long paused = 0;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ("Error: ftp_send_req - Cannot initialize curl!", lines[2 * i]);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[2 * i + 1], m, notice)) << lines[2 * i + 1];
        EXPECT_EQ(std::to_string(i + 1), m[1].str());
        int delay = std::stoi(m[2].str());
        EXPECT_GE(delay, windows[i][0]);
        EXPECT_LT(delay, windows[i][1]);
        paused += delay;
    }
    EXPECT_EQ("Error: Try 3 / 3 LIST  dir/ 1000 ", lines[5]);
    // The logged delays must really have been slept, at least 1 + 200 = 201 ms in total.
    EXPECT_GE(elapsed_ms, paused);
}

// A second operation on a session that one is running on is refused before
// any attempt; once the first is done the session serves again.
TEST(Retry, BusySessionIsRefused) {
    FtpSession *session = ftp_session_new();
    ASSERT_NE(nullptr, session);
    FTPInfo ftp = settings(3);
    auto req = request<FtpRequest>(RT_LIST, "", "d/");
    {
        // The claim is held until the end of this block and stands in for an operation that is
        // still running.
        FtpSessionClaim running(session);
        ASSERT_TRUE(running.held());
        testlog::PrivateLog log;
        // Three trials are allowed, yet the single log line below shows that a busy session is not
        // retried.
        CmdResponse r = ftp_send_req_retry(&ftp, &req, session);
        EXPECT_EQ(RC_ERROR, r.code);
        EXPECT_STREQ("the session is in use", r.result_msg);
        EXPECT_THAT(log.lines(), ElementsAre("Error: ftp_send_req_retry - the session is in use by another operation"));
    }
    // The temporary claim ends with this statement, so the session is unclaimed again when it is
    // freed.
    EXPECT_TRUE(FtpSessionClaim(session).held());
    ftp_session_free(session);
}

TEST(Retry, NoTrialsNoAttempt) {
    testlog::PrivateLog log;
    // With zero or fewer trials the result looks like that of failed tries; the empty log is what
    // shows that none was made.
    for (int trials : {0, -1}) {
        FTPInfo ftp = settings(trials);
        auto req = request<FtpRequest>(RT_LIST, "", "d/");
        CmdResponse r = ftp_send_req_retry(&ftp, &req, nullptr);
        EXPECT_EQ(RC_ERROR, r.code);
        EXPECT_STREQ("", r.result_msg);
        EXPECT_EQ(nullptr, r.result_data);
    }
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
