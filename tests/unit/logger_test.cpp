// SPDX-License-Identifier: Apache-2.0
#include "ftp_logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ftp_mask.h"
#include "log_capture.h"

using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// Reaches ks_log with a level number of the test's choosing, which the named wrappers do not
// allow.
void log_with_type(int type, const char *fmt, ...) {
    va_list l;
    va_start(l, fmt);
    ks_log(fmt, type, l);
    va_end(l);
}

TEST(Logger, WritesNothingWhileClosed) {
    ks_logger_close();
    ks_logger_error("%s - dropped", "test");  // must not crash
    testlog::PrivateLog log;
    // The private log has just opened the logger, so it is closed again here; the file exists but
    // must stay empty.
    ks_logger_close();
    ks_logger_close();  // twice is harmless
    ks_logger_error("%s - dropped too", "test");
    EXPECT_EQ("", log.raw());
}

TEST(Logger, LineFormatAndLevels) {
    testlog::PrivateLog log;
    ks_logger_notice("%s - cannot allocate memory", "ftp_new");
    ks_logger_error("e %d", 1);
    ks_logger_debug("d");
    log_with_type(3, "three");
    log_with_type(0, "zero");
    log_with_type(-1, "minus");
    std::string raw = log.raw();
    ASSERT_TRUE(testlog::has_timestamp(raw));
    // Starts at 19, just after the seconds, and runs through the first line feed, so the separator
    // and the line end are both checked.
    EXPECT_EQ(" - Notice: ftp_new - cannot allocate memory\n", raw.substr(19, raw.find('\n') - 19 + 1));
    // The levels 3, 0 and -1 all come out as "Error".
    EXPECT_THAT(log.lines(), ElementsAre("Notice: ftp_new - cannot allocate memory", "Error: e 1", "Debug: d",
                                         "Error: three", "Error: zero", "Error: minus"));
}

TEST(Logger, AppendsToAnExistingFile) {
    testlog::PrivateLog log;
    // The logger lets go of the file while another stream adds a line; the reopening below must
    // append and not truncate.
    ks_logger_close();
    { std::ofstream(log.path(), std::ios::app) << "earlier line\n"; }
    ASSERT_TRUE(ks_logger_init(log.path().c_str()));
    ks_logger_error("later");
    EXPECT_THAT(log.lines(), ElementsAre("earlier line", "Error: later"));
}

TEST(Logger, CutsLongMessagesAndKeepsLineEnds) {
    testlog::PrivateLog log;
    std::string long_text(600, 'x');
    ks_logger_notice("%s", long_text.c_str());
    // 22 + 7 + 470 is 499 bytes, below the limit, so this message must survive whole. The short
    // one after it shows that the cut line before still got its line feed.
    ks_logger_error("%s", long_text.substr(0, 470).c_str());
    ks_logger_error("short");
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(3u, lines.size());
    // 511 bytes in all: a 22-byte timestamp, "Notice: " and the message cut to fit.
    EXPECT_EQ(std::string("Notice: ") + std::string(511 - 22 - 8 - 1, 'x'), lines[0]);
    EXPECT_EQ(std::string("Error: ") + std::string(470, 'x'), lines[1]);
    EXPECT_EQ("Error: short", lines[2]);

}

// A line break in the file always ends a line the plug-in meant to write: a
// message cannot forge one, whatever the names it carries hold.
TEST(Logger, ControlCharactersAreEscaped) {
    testlog::PrivateLog log;
    ks_logger_error("%s - cannot open (%s)", "f", "/tmp/a\n2026/12/22 14:07:09 - Error: forged");
    // Only control bytes are rewritten: UTF-8 bytes pass through, and so does a backslash already
    // in the text, which means a literal \x0a and an escaped line feed look alike in the log.
    ks_logger_notice("tab\there, cr\r, esc\x1b, del\x7f, bell\a; caf\xc3\xa9 and \\x0a stay");
    EXPECT_EQ(std::vector<std::string>({"Error: f - cannot open (/tmp/a\\x0a2026/12/22 14:07:09 - Error: forged)",
                                        "Notice: tab\\x09here, cr\\x0d, esc\\x1b, del\\x7f, bell\\x07; "
                                        "caf\xc3\xa9 and \\x0a stay"}),
              log.lines());
    // An escape is never cut in half at the end of a long message.
    std::string breaks(200, '\n');
    // After the timestamp, "Error: " and the line feed, 511 - 22 - 7 - 1 = 481 bytes remain. At
    // four bytes an escape that is 120 whole ones, with one byte left unused.
    ks_logger_error("%s", breaks.c_str());
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("Error: " + [] { std::string e; for (int i = 0; i < 120; ++i) e += "\\x0a"; return e; }(), lines[2]);
}

// C1 controls and the bidirectional controls are escaped byte by byte as C0
// ones are, raw or as UTF-8; other text, UTF-8 whose bytes lie in
// 0x80-0x9f included, stands as it is.
TEST(Logger, C1AndBidirectionalControlsAreEscaped) {
    testlog::PrivateLog log;
    const struct {
        const char *in, *out;
    } kCases[] = {
        {"raw \x9b" "31m", "raw \\x9b31m"},
        {"utf-8 \xc2\x9b" "31m \xc2\x85", "utf-8 \\xc2\\x9b31m \\xc2\\x85"},
        {"rlo\xe2\x80\xae" "gpj.exe", "rlo\\xe2\\x80\\xaegpj.exe"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad"},
        {"\xe2\x81\xa6" "i\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\xe2\\x81\\xa6i\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9"},
        {"\xc4\x80 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0 \xe2\x80\x8f", "\xc4\x80 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0 \xe2\x80\x8f"},
        // Not UTF-8: an overlong form, a lone lead byte, a cut sequence.
        {"\xc0\x9b \xe2\x80 \xe2", "\xc0\\x9b \xe2\\x80 \xe2"},
        {"latin-1 caf\xe9", "latin-1 caf\xe9"},
    };
    std::vector<std::string> expected;
    for (const auto &c : kCases) {
        ks_logger_notice("%s", c.in);
        expected.push_back(std::string("Notice: ") + c.out);
    }
    EXPECT_EQ(expected, log.lines());
}

// The password of the operation under way is masked in every line, as typed
// and percent-encoded, also where the message is cut inside it; a short one
// only where it stands alone.
TEST(Logger, ThePasswordIsMasked) {
    testlog::PrivateLog log;
    {
        FtpMaskScope scope("pa ss/w:rd");
        ks_logger_notice("530 for 'pa ss/w:rd' (pa%%20ss%%2Fw%%3Ard, pa%%20ss%%2fw%%3ard)");
        std::string lead(479, '.');
        ks_logger_error("%spa ss/w:rd", lead.c_str());
        {
            FtpMaskScope inner("7");
            ks_logger_notice("ftp_upload_file: PASS 7, '7', x7y");
        }
        {
            // Letters alone may be the plug-in's own words; the server's
            // are masked where they are read.
            FtpMaskScope word("file");
            ks_logger_notice("curl_easy_perform: Remote file not found");
        }
        ks_logger_notice("after: pa ss/w:rd");
    }
    ks_logger_notice("no scope: pa ss/w:rd");
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(6u, lines.size());
    EXPECT_EQ("Notice: 530 for '********' (********, ********)", lines[0]);
    // Cut inside the mask: nothing of the password shows.
    EXPECT_EQ(lines[1].find_first_not_of('*', 7 + 479), std::string::npos) << lines[1];
    EXPECT_THAT(lines[1], HasSubstr(std::string(479, '.') + "*"));
    EXPECT_EQ("Notice: ftp_upload_file: PASS ********, '********', x7y", lines[2]);
    EXPECT_EQ("Notice: curl_easy_perform: Remote file not found", lines[3]);
    EXPECT_EQ("Notice: after: ********", lines[4]);
    EXPECT_EQ("Notice: no scope: pa ss/w:rd", lines[5]);
}

TEST(Logger, ReopeningClosesTheOldStream) {
    testlog::PrivateLog log;
    auto open_fds = [] {
        int n = 0;
        // F_GETFD fails with -1 on a descriptor that is not open, so the sum counts the open ones
        // below 1024.
        for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) != -1;
        return n;
    };
    int before = open_fds();
    // A stream left open by each call would raise the count by 50.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(ks_logger_init(log.path().c_str()));
    EXPECT_EQ(before, open_fds());
    ks_logger_error("after reopening");
    EXPECT_THAT(log.lines(), ElementsAre("Error: after reopening"));
}

TEST(Logger, ConcurrentLinesNeverMix) {
    testlog::PrivateLog log;
    constexpr int kThreads = 8, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each thread has its own letter and length, from 100 'a' to 240 'h', so a line pieced
            // together from two threads cannot match.
            std::string payload(100 + t * 20, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) ks_logger_notice("%d %s", t, payload.c_str());
        });
    }
    for (auto &th : threads) th.join();
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(static_cast<size_t>(kThreads * kLines), lines.size());
    for (const auto &line : lines) {
        ASSERT_EQ(0u, line.rfind("Notice: ", 0)) << line;
        // Index 8 is the first character after "Notice: ". One digit is enough only while kThreads
        // is at most 10.
        int t = line[8] - '0';
        EXPECT_EQ(std::string("Notice: ") + std::to_string(t) + " " + std::string(100 + t * 20, char('a' + t)), line);
    }
}

TEST(Logger, InitFailsOnAMissingDirectory) {
    // The failure is reported on standard error, which run_child captures. The body returns 0 when
    // init fails, and the exact comparison below also proves that the dropped message was not
    // printed there.
    testlog::ChildRun run = testlog::run_child([] {
        bool ok = ks_logger_init("/nonexistent-dir-ftpd/x.log");
        ks_logger_error("dropped");
        return ok ? 1 : 0;
    });
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("ks_logger_init - cannot open the file (/nonexistent-dir-ftpd/x.log): No such file or directory\n",
              run.err);
}

}  // namespace

// FTPD_LOG_FD: the process that asks gets a copy of its lines, and the
// channel's own lines, in a regular file of its own; the log is the same.
TEST(Logger, CopiesTheLinesToTheFileFtpdLogFdNames) {
    testlog::PrivateLog log;
    ks_logger_close();
    std::string copy_path = log.path() + ".copy";
    int copy = open(copy_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(copy, 0);
    int pipe_fds[2];
    ASSERT_EQ(0, pipe(pipe_fds));
    struct Case {
        std::string fd;
        bool copied;
    } cases[] = {{std::to_string(copy), true}, {std::to_string(pipe_fds[1]), false}, {"x", false}, {"999", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fd);
        ASSERT_EQ(0, ftruncate(copy, 0));
        ASSERT_EQ(0, setenv("FTPD_LOG_FD", c.fd.c_str(), 1));
        ASSERT_TRUE(ks_logger_init(log.path().c_str()));
        ks_logger_error("seen %s", "twice");
        ftp_logger_channel_line("Proof: UPLOAD /l r: %s", "size");
        ks_logger_close();
        ks_logger_notice("after the close");
        std::vector<std::string> copied = testlog::lines_after(copy_path, 0);
        if (c.copied) {
            ASSERT_EQ(3u, copied.size());
            EXPECT_THAT(copied[0], HasSubstr("Channel: the log lines of process "));
            EXPECT_EQ("Error: seen twice", copied[1]);
            EXPECT_EQ("Proof: UPLOAD /l r: size", copied[2]);
        } else {
            EXPECT_THAT(copied, ElementsAre());
        }
    }
    unsetenv("FTPD_LOG_FD");
    // The log holds its own lines alone, every time.
    EXPECT_THAT(log.lines(), ElementsAre("Error: seen twice", "Error: seen twice", "Error: seen twice",
                                         "Error: seen twice"));
    char buf[8];
    ASSERT_EQ(0, fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK));
    EXPECT_EQ(-1, read(pipe_fds[0], buf, sizeof buf));  // a pipe could block the plug-in: nothing went there
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    close(copy);
    unlink(copy_path.c_str());
}
