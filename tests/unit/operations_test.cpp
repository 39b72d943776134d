// SPDX-License-Identifier: Apache-2.0
#include "ftp_operations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"

using testing::ElementsAre;

namespace {

// Checks the path rules and the front-end functions for upload, download, list and delete without
// a server. The tests call the validators directly, then the front-ends with a null session, so
// each front-end call has to fail and the interest lies in how far it gets: a bad path, a missing
// local source or the session itself. A PrivateLog in each test catches the lines logged on the
// way, and settings() supplies the same loopback configuration wherever one is needed.
FTPInfo settings() {
    FTPInfo ftp {};
    std::snprintf(ftp.host, sizeof ftp.host, "127.0.0.1");
    std::snprintf(ftp.backup_directory, sizeof ftp.backup_directory, "/");
    ftp.port = 21;
    ftp.connection_timeout = 1;
    ftp.trials_count = 1;
    return ftp;
}

TEST(PathChecks, Lengths) {
    testlog::PrivateLog log;
    // 4096 characters is the longest path accepted, 4097 the first refused; empty and null are
    // refused too, without a crash.
    EXPECT_TRUE(ftp_valid_path(std::string(4096, 'p').c_str()));
    EXPECT_FALSE(ftp_valid_path(std::string(4097, 'p').c_str()));
    EXPECT_FALSE(ftp_valid_path(""));
    EXPECT_FALSE(ftp_valid_path(nullptr));
    EXPECT_TRUE(ftp_valid_path("local\nname"));  // a local file may have any name
    EXPECT_TRUE(log.lines().empty());
}

// Control characters in a remote path would end an FTP command or fail
// inside libcurl on every attempt; a path that ends with a slash names a
// directory, whose listing a download would store.
TEST(PathChecks, RemotePaths) {
    testlog::PrivateLog log;
    // Starts at 1 since a zero byte would end the C string after "dir/a", and stops at 0x1f, the
    // last control character before the blank.
    for (int c = 1; c < 0x20; ++c) {
        std::string p = std::string("dir/a") + static_cast<char>(c) + "b";
        EXPECT_FALSE(ftp_valid_remote_path(p.c_str())) << c;
    }
    EXPECT_TRUE(ftp_valid_remote_path("dir/a b\x7f\xc3\xa9~"));
    // A ".." segment would leave the backup directory; "." or ".." as the
    // name would be the directory itself on a server that normalises paths.
    const struct {
        // remote_path is the verdict on any remote path, names_file the stricter one on a path
        // that must name a file. "d/." passes the first and fails the second, while "d/.." fails
        // both. A ".." counts only as a whole segment, so "..a/b.." and "..." pass.
        const char *path;
        bool remote_path, names_file;
    } cases[] = {
        {"daily/a.tar", true, true}, {"a", true, true},           {"daily/", true, false},
        {"/", true, false},          {"a//", true, false},        {"d/.", true, false},
        {".", true, false},          {"./a", true, true},         {"a/./b", true, true},
        {"..a/b..", true, true},     {"...", true, true},         {"d/..", false, false},
        {"..", false, false},        {"../../outside/f.bin", false, false},
        {"a/../b/f.bin", false, false}, {"a/..//f", false, false}, {"../", false, false},
        // A backslash separates on servers that run on Windows.
        {"a\\..\\u.bin", false, false}, {"..\\u.bin", false, false}, {"a/..\\u", false, false},
        {"a\\..", false, false},       {"a\\..b\\c", true, true}, {"a\\b", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.remote_path, ftp_valid_remote_path(c.path));
        EXPECT_EQ(c.names_file, ftp_valid_remote_file(c.path));
    }
    // Both validators only return a verdict; the notice comes from the front-end that refuses the
    // path, as the next test shows.
    EXPECT_TRUE(log.lines().empty());
}

// Each front-end refuses a bad path before any request, with its own notice
// and record text, and stops at the first bad path.
TEST(PathChecks, FrontEndRecords) {
    FTPInfo ftp = settings();
    // A null session can be passed because each path here is refused before the session would be
    // needed.
    FtpSession *no_session = nullptr;
    const struct {
        const char *what;
        // The lambdas capture nothing, so they convert to this plain function pointer and one loop
        // can drive four functions with different parameters.
        CmdResponse (*run)(const FTPInfo *, FtpSession *);
        // Both transfer functions take the local path first, but upload calls it "from" and
        // download calls it "to". With both paths empty each reports "from", the local one for an
        // upload and the remote one for a download, so the source is checked first.
        const char *msg, *line;
    } cases[] = {
        {"upload, both empty", [](const FTPInfo *f, FtpSession *c) { return ftp_upload_file(f, "", "", c); },
         "upload: wrong from / to arguments", "Notice: ftp_valid_upload_params - Invalid from argument"},
        {"upload, remote with a line feed", [](const FTPInfo *f, FtpSession *c) { return ftp_upload_file(f, "l", "a\nb", c); },
         "upload: wrong from / to arguments", "Notice: ftp_valid_upload_params - Invalid to argument"},
        {"upload, remote with a tab", [](const FTPInfo *f, FtpSession *c) { return ftp_upload_file(f, "l", "a\tb", c); },
         "upload: wrong from / to arguments", "Notice: ftp_valid_upload_params - Invalid to argument"},
        {"upload to a directory", [](const FTPInfo *f, FtpSession *c) { return ftp_upload_file(f, "l", "daily/", c); },
         "upload: wrong from / to arguments", "Notice: ftp_valid_upload_params - Invalid to argument"},
        {"download of a directory", [](const FTPInfo *f, FtpSession *c) { return ftp_download_file(f, "l", "daily/", c); },
         "Wrong from / to arguments", "Notice: ftp_valid_download_params - Invalid from argument"},
        {"download of the root", [](const FTPInfo *f, FtpSession *c) { return ftp_download_file(f, "l", "/", c); },
         "Wrong from / to arguments", "Notice: ftp_valid_download_params - Invalid from argument"},
        {"list, escape character", [](const FTPInfo *f, FtpSession *c) { return ftp_list_dir(f, "d\x1b", c); },
         "list: wrong path argument", "Notice: ftp_valid_list_params - Invalid path argument"},
        {"download, empty local", [](const FTPInfo *f, FtpSession *c) { return ftp_download_file(f, "", "remote", c); },
         "Wrong from / to arguments", "Notice: ftp_valid_download_params - Invalid to argument"},
        {"download, empty remote", [](const FTPInfo *f, FtpSession *c) { return ftp_download_file(f, "", "", c); },
         "Wrong from / to arguments", "Notice: ftp_valid_download_params - Invalid from argument"},
        {"delete, no file name", [](const FTPInfo *f, FtpSession *c) { return ftp_delete_file(f, "daily/", c); },
         "delete: wrong path argument", "Notice: ftp_valid_delete_param - Invalid path argument"},
        {"upload out of the backup directory", [](const FTPInfo *f, FtpSession *c) { return ftp_upload_file(f, "l", "../../outside/f.bin", c); },
         "upload: wrong from / to arguments", "Notice: ftp_valid_upload_params - Invalid to argument"},
        {"upload onto a directory's own name", [](const FTPInfo *f, FtpSession *c) { return ftp_upload_file(f, "l", "d/.", c); },
         "upload: wrong from / to arguments", "Notice: ftp_valid_upload_params - Invalid to argument"},
        {"download from the parent", [](const FTPInfo *f, FtpSession *c) { return ftp_download_file(f, "l", "a/../../f", c); },
         "Wrong from / to arguments", "Notice: ftp_valid_download_params - Invalid from argument"},
        {"delete of a directory's parent name", [](const FTPInfo *f, FtpSession *c) { return ftp_delete_file(f, "d/..", c); },
         "delete: wrong path argument", "Notice: ftp_valid_delete_param - Invalid path argument"},
        {"list of the parent", [](const FTPInfo *f, FtpSession *c) { return ftp_list_dir(f, "daily/../..", c); },
         "list: wrong path argument", "Notice: ftp_valid_list_params - Invalid path argument"},
        {"list, too long", [](const FTPInfo *f, FtpSession *c) { return ftp_list_dir(f, std::string(4097, 'd').c_str(), c); },
         "list: wrong path argument", "Notice: ftp_valid_list_params - Invalid path argument"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new log for each row, destroyed at the end of the pass, so that the one line expected
        // below cannot come from an earlier row.
        testlog::PrivateLog log;
        CmdResponse r = c.run(&ftp, no_session);
        EXPECT_EQ(RC_ERROR, r.code);
        EXPECT_STREQ(c.msg, r.result_msg);
        EXPECT_EQ(nullptr, r.result_data);
        EXPECT_THAT(log.lines(), ElementsAre(c.line));
    }
}

// A path whose encoding triples its length still makes a request: the
// listing gets as far as the missing session.
TEST(Operations, ListingOfAPathThatTriplesWhenEncoded) {
    testlog::PrivateLog log;
    FTPInfo ftp = settings();
    // 4096 blanks are the longest valid path and become 12288 characters as %20, which a buffer
    // sized for the plain path would not hold.
    CmdResponse r = ftp_list_dir(&ftp, std::string(4096, ' ').c_str(), nullptr);
    EXPECT_EQ(RC_ERROR, r.code);
    // The code is RC_ERROR either way, for want of a session, so only the absence of this line
    // shows that the request was built.
    EXPECT_THAT(log.lines(), testing::Not(testing::Contains(testing::HasSubstr("ftp_list_dir - cannot create the request"))));
}

TEST(Operations, UploadWithoutASourceIsLogged) {
    testlog::PrivateLog log;
    FTPInfo ftp = settings();
    // The source is opened while the request is built, so the error comes before the null session
    // matters. The response carries the general text, the log the path and the system's reason.
    CmdResponse r = ftp_upload_file(&ftp, "/nonexistent/source", "a", nullptr);
    EXPECT_EQ(RC_ERROR, r.code);
    EXPECT_STREQ("ftp_upload_file - cannot create the request", r.result_msg);
    EXPECT_THAT(log.lines(), ElementsAre("Error: ftp_request_init_upload - cannot open the input file for reading "
                                         "(/nonexistent/source): No such file or directory"));
}

}  // namespace
