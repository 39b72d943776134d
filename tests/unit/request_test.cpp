// SPDX-License-Identifier: Apache-2.0
#include "ftp_request.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "fs_util.h"
#include "log_capture.h"

using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// Checks what ftp_cmdrequest_init makes of settings, a request type and two paths: the URL, the
// opened local file, or a refusal with one log line. FtpRequestPtr owns each record and releases
// it at the end of its scope. A download is written through req->file and reaches its target on
// ftp_request_commit_download; a release without that call drops the bytes. The tests work in
// temporary directories and read the log through PrivateLog, which has to exist before the call
// whose lines are compared.
FTPInfo settings(const char *host, const char *backup_directory) {
    FTPInfo ftp {};
    std::snprintf(ftp.host, sizeof ftp.host, "%s", host);
    std::snprintf(ftp.backup_directory, sizeof ftp.backup_directory, "%s", backup_directory);
    ftp.port = 2121;
    ftp.trials_count = 1;
    return ftp;
}

// The URL is copied into the returned string before req releases the record it lives in. A refused
// request yields a text that matches no expected URL, so the test fails instead of reading through
// null.
std::string url_of(const FTPInfo &ftp, RequestType type, const char *remote) {
    FtpRequestPtr req(ftp_cmdrequest_init(&ftp, type, nullptr, remote));
    return req ? req->url : "(no request)";
}

// The backup directory follows the slash that ends the port, so one that starts with a slash gives
// two: "/backups" and "daily/" become "//backups/daily/". A backup directory of "/" adds nothing.
// A delete keeps only the directory part of the remote name, so "daily/a.tar" ends as "daily/" and
// "a.tar" as nothing.
TEST(RequestUrl, Forms) {
    const struct {
        const char *host, *bd;
        RequestType type;
        const char *remote, *url;
    } cases[] = {
        {"h", "/", RT_LIST, "a.tar/", "ftp://h:2121/a.tar/"},
        {"h", "/backups", RT_LIST, "daily/", "ftp://h:2121//backups/daily/"},
        {"h", "backups", RT_LIST, "daily", "ftp://h:2121/backups/daily/"},  // a listing names a directory
        {"h", "/", RT_LIST, "/", "ftp://h:2121//"},
        {"h", "/backups", RT_DELETE, "daily/a.tar", "ftp://h:2121//backups/daily/"},
        {"h", "/", RT_DELETE, "a.tar", "ftp://h:2121/"},
        {"h", "/", RT_DELETE, "/a.tar", "ftp://h:2121//"},
        // Names reach the server byte for byte.
        {"h", "/b d", RT_LIST, "a b/#?%41;type=a/", "ftp://h:2121//b%20d/a%20b/%23%3F%2541%3Btype%3Da/"},
        {"h", "/", RT_LIST, "caf\xc3\xa9~._-/", "ftp://h:2121/caf%C3%A9~._-/"},
        {"::1", "/", RT_LIST, "d/", "ftp://[::1]:2121/d/"},
        {"[::1]", "/", RT_LIST, "d/", "ftp://[::1]:2121/d/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.bd) + " + " + c.remote);
        // One side is a std::string, so the texts are compared and not the pointers.
        EXPECT_EQ(c.url, url_of(settings(c.host, c.bd), c.type, c.remote));
    }
}


TEST(Request, UploadFromARegularFile) {
    testlog::PrivateLog log;
    fsu::TempDir dir;
    FTPInfo ftp = settings("h", "/");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file, so "data" is on disk before the request opens it.
    std::ofstream(dir.file("src")) << "data";

    FtpRequestPtr upload(ftp_cmdrequest_init(&ftp, RT_UPLOAD, dir.file("src").c_str(), "a/b.tar"));
    ASSERT_TRUE(upload);
    // An upload keeps the file name in its URL, unlike a delete.
    EXPECT_EQ("ftp://h:2121/a/b.tar", std::string(upload->url));
    EXPECT_NE(nullptr, upload->file);

    // A link to a regular file is read through.
    ASSERT_EQ(0, symlink(dir.file("src").c_str(), dir.file("link").c_str()));
    EXPECT_TRUE(FtpRequestPtr(ftp_cmdrequest_init(&ftp, RT_UPLOAD, dir.file("link").c_str(), "x")));
    EXPECT_TRUE(log.lines().empty());
}

// Only a regular file can be announced by its size and read again by a retry:
// anything else is refused before it is opened (a FIFO without a writer
// would block the open), and every refusal names the path and the reason.
TEST(Request, UploadSourcesThatAreRefused) {
    fsu::TempDir dir;
    FTPInfo ftp = settings("h", "/");
    // No process opens the other end of this FIFO, so a request that opened it for reading would
    // hang the test instead of failing it.
    ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0600));
    // The link has to be judged by what it leads to; a look at the link itself would not show the
    // FIFO.
    ASSERT_EQ(0, symlink(dir.file("fifo").c_str(), dir.file("to fifo").c_str()));
    std::ofstream(dir.file("locked")) << "data";
    chmod(dir.file("locked").c_str(), 0);
    int pipe_fds[2];
    ASSERT_EQ(0, pipe(pipe_fds));
    // On Linux this path leads to the open read end of the pipe, a source that has no name in any
    // directory.
    std::string pipe_path = "/proc/self/fd/" + std::to_string(pipe_fds[0]);
    const std::string fn = "Error: ftp_request_init_upload - ";
    const struct {
        std::string path, line;
    } cases[] = {
        {dir.file("missing"), fn + "cannot open the input file for reading (" + dir.file("missing") +
                                  "): No such file or directory"},
        {dir.path(), fn + "the input file is not a regular file (" + dir.path() + "): a directory"},
        {dir.file("fifo"), fn + "the input file is not a regular file (" + dir.file("fifo") + "): a pipe or FIFO"},
        {dir.file("to fifo"), fn + "the input file is not a regular file (" + dir.file("to fifo") + "): a pipe or FIFO"},
        {pipe_path, fn + "the input file is not a regular file (" + pipe_path + "): a pipe or FIFO"},
        {"/dev/null", fn + "the input file is not a regular file (/dev/null): a character device"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // A fresh log for each case lets ElementsAre demand exactly one line, the one that belongs
        // to this path.
        testlog::PrivateLog log;
        EXPECT_EQ(nullptr, ftp_cmdrequest_init(&ftp, RT_UPLOAD, c.path.c_str(), "x"));
        EXPECT_THAT(log.lines(), ElementsAre(c.line));
    }
    // The pipe may be closed only after the loop, since pipe_path resolves through the open
    // descriptor.
    close(pipe_fds[0]);
    close(pipe_fds[1]);

    // Unreadable for a process without root's override of permissions.
    testlog::PrivateLog log;
    // The lambda below captures nothing, so the path reaches it through static storage.
    static std::string locked;
    locked = dir.file("locked");
    // Other users may now search the directory, so the refusal comes from the file's own mode 0
    // and not from the directory.
    chmod(dir.path().c_str(), 0755);
    testlog::ChildRun run = testlog::run_child([] {
        // The group goes first: once the user ID is no longer root's, the process may not change
        // its group. Status 77 tells the parent that the switch failed, and the test is then
        // skipped rather than failed.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 77;
        FTPInfo f = settings("h", "/");
        return ftp_cmdrequest_init(&f, RT_UPLOAD, locked.c_str(), "x") == nullptr ? 0 : 1;
    });
    if (run.status == 77) GTEST_SKIP() << "cannot become another user";
    EXPECT_EQ(0, run.status);
    // The line was written in the child; log was set up before the child started, so the parent
    // finds it here.
    EXPECT_THAT(log.lines(), ElementsAre(fn + "cannot open the input file for reading (" + locked +
                                         "): Permission denied"));
}

// The output file is opened while the request is built, so a bad target is reported before there
// is a record to transfer with.
TEST(Request, DownloadIntoAMissingDirectory) {
    testlog::PrivateLog log;
    fsu::TempDir dir;
    FTPInfo ftp = settings("h", "/");
    std::string missing_dir = dir.file("no/such/file");
    EXPECT_EQ(nullptr, ftp_cmdrequest_init(&ftp, RT_DOWNLOAD, missing_dir.c_str(), "x"));
    EXPECT_THAT(log.lines(), ElementsAre("Error: ftp_request_init_download - cannot open the output file for writing (" +
                                         missing_dir + "): No such file or directory"));
}

TEST(Request, DownloadReplacesTheTargetOnlyWhenCommitted) {
    fsu::TempDir dir;
    FTPInfo ftp = settings("h", "/");
    std::string target = dir.file("target");
    std::ofstream(target) << "old content";
    // An unusual mode, so that the check at the end can tell a mode carried over from the old file
    // from a default one.
    chmod(target.c_str(), 0640);

    {  // released without commit: the old file stays, nothing else is left
        FtpRequestPtr req(ftp_cmdrequest_init(&ftp, RT_DOWNLOAD, target.c_str(), "x"));
        ASSERT_TRUE(req);
        std::fputs("partial", req->file);
    }
    EXPECT_EQ("old content", testlog::read_file(target));
    // The exact list of entries also proves that no temporary file stays behind.
    EXPECT_THAT(dir.entries(), ElementsAre("target"));

    FtpRequestPtr req(ftp_cmdrequest_init(&ftp, RT_DOWNLOAD, target.c_str(), "x"));
    ASSERT_TRUE(req);
    std::fputs("first attempt", req->file);
    // The reset must drop what the failed attempt wrote. With a mere rewind, "new" would cover
    // three bytes of "first attempt" and leave "newst attempt".
    ftp_request_reset_download(req.get());
    std::fputs("new", req->file);
    ASSERT_TRUE(ftp_request_commit_download(req.get()));
    // The release after a commit must leave the committed file in place; the checks below run
    // after it for that reason.
    req.reset();
    EXPECT_EQ("new", testlog::read_file(target));
    EXPECT_THAT(dir.entries(), ElementsAre("target"));
    struct stat st {};
    ASSERT_EQ(0, stat(target.c_str(), &st));
    // The mask removes the file type bits and keeps the permission and set-id bits.
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST(Request, DownloadThroughASymlinkKeepsTheLink) {
    fsu::TempDir dir;
    FTPInfo ftp = settings("h", "/");
    std::ofstream(dir.file("real")) << "old";
    // The commit has to replace the file behind the link. Replacing the name that was passed in
    // would turn the link into a regular file and leave "real" with its old content.
    ASSERT_EQ(0, symlink(dir.file("real").c_str(), dir.file("link").c_str()));
    {  // a failed download leaves the linked file alone
        FtpRequestPtr failed(ftp_cmdrequest_init(&ftp, RT_DOWNLOAD, dir.file("link").c_str(), "x"));
        ASSERT_TRUE(failed);
        std::fputs("partial", failed->file);
    }
    EXPECT_EQ("old", testlog::read_file(dir.file("real")));
    FtpRequestPtr req(ftp_cmdrequest_init(&ftp, RT_DOWNLOAD, dir.file("link").c_str(), "x"));
    ASSERT_TRUE(req);
    std::fputs("via link", req->file);
    ASSERT_TRUE(ftp_request_commit_download(req.get()));
    req.reset();
    EXPECT_EQ("via link", testlog::read_file(dir.file("real")));
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and report a regular file in either
    // case.
    ASSERT_EQ(0, lstat(dir.file("link").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_THAT(dir.entries(), testing::UnorderedElementsAre("real", "link"));

    // A dangling link is written through, creating the file it names.
    ASSERT_EQ(0, symlink(dir.file("new").c_str(), dir.file("dangling").c_str()));
    FtpRequestPtr through(ftp_cmdrequest_init(&ftp, RT_DOWNLOAD, dir.file("dangling").c_str(), "x"));
    ASSERT_TRUE(through);
    std::fputs("created", through->file);
    ASSERT_TRUE(ftp_request_commit_download(through.get()));
    through.reset();
    EXPECT_EQ("created", testlog::read_file(dir.file("new")));

    // Devices and pipes are written directly, also through links of /proc.
    int pipe_fds[2];
    // Such targets cannot be replaced by another file, so the bytes go straight to them and the
    // commit still reports success.
    ASSERT_EQ(0, pipe(pipe_fds));
    for (const std::string &path : {std::string("/dev/null"), "/proc/self/fd/" + std::to_string(pipe_fds[1])}) {
        SCOPED_TRACE(path);
        FtpRequestPtr direct(ftp_cmdrequest_init(&ftp, RT_DOWNLOAD, path.c_str(), "x"));
        ASSERT_TRUE(direct);
        std::fputs("streamed", direct->file);
        EXPECT_TRUE(ftp_request_commit_download(direct.get()));
    }
    char got[16] = {};
    // "streamed" has 8 bytes. The write end is still open here, so the read would block on an
    // empty pipe: the buffered text must have left the stream by the time the request was
    // committed and released.
    EXPECT_EQ(8, read(pipe_fds[0], got, sizeof got));
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

// Every path the checks allow fits, whatever its encoding makes of it.
TEST(Request, LongestPathsFit) {
    testlog::PrivateLog log;
    FTPInfo ftp = settings("h", "/");
    std::snprintf(ftp.host, sizeof ftp.host, "%s", std::string(31, 'h').c_str());
    // Each space is encoded as "%20", the worst growth there is: three characters for one byte.
    std::string bd(4095, ' ');
    std::snprintf(ftp.backup_directory, sizeof ftp.backup_directory, "%s", bd.c_str());
    std::string remote(4096, ' ');
    FtpRequestPtr req(ftp_cmdrequest_init(&ftp, RT_LIST, nullptr, remote.c_str()));
    ASSERT_TRUE(req);
    // The two single characters are the slash between the directory and the name and the slash
    // that ends a listing. In numbers: 6 + 31 + 6 + 12285 + 1 + 12288 + 1 = 24618.
    EXPECT_EQ(std::string(req->url).size(), std::strlen("ftp://") + 31 + std::strlen(":2121/") + 3 * 4095 + 1 + 3 * 4096 + 1);
    // 1,415 bytes of UTF-8 that the encoding triples.
    std::string utf8;
    while (utf8.size() < 1415) utf8 += "\xc3\xa9";
    // The loop adds two bytes at a time and stops at 1416, which encode to 4248 characters.
    EXPECT_TRUE(FtpRequestPtr(ftp_cmdrequest_init(&ftp, RT_LIST, nullptr, utf8.c_str())));
    EXPECT_TRUE(log.lines().empty());

    std::string too_long(4097, 'r');  // past what the checks let through
    // One byte more than the 4096 that were accepted above.
    EXPECT_EQ(nullptr, ftp_cmdrequest_init(&ftp, RT_LIST, nullptr, too_long.c_str()));
    EXPECT_THAT(log.lines(), ElementsAre(HasSubstr("Error: ftp_cmdrequest_init - failed to copy the remote_file string: rrr")));
}

// The temporary file of a download over an existing file is private until it
// takes that file's place: never a set-id file with the server's content.
TEST(Request, TemporaryFileIsPrivate) {
    fsu::TempDir dir;
    FTPInfo ftp = settings("h", "/");
    std::string target = dir.file("setuid");
    std::ofstream(target) << "old";
    // Giving the file away needs root. It also comes before the chmod because a change of owner
    // can clear the set-user-ID bit.
    ASSERT_EQ(0, chown(target.c_str(), 65534, 65534));
    ASSERT_EQ(0, chmod(target.c_str(), 04755));
    FtpRequestPtr req(ftp_cmdrequest_init(&ftp, RT_DOWNLOAD, target.c_str(), "x"));
    ASSERT_TRUE(req);
    struct stat st {};
    // The descriptor leads to the file being written; the target's name still leads to the old
    // file with mode 04755.
    ASSERT_EQ(0, fstat(fileno(req->file), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST(Request, TypeLabelsAndPaths) {
    EXPECT_STREQ("DOWNLOAD", ftp_req_type_str(RT_DOWNLOAD));
    EXPECT_STREQ("UPLOAD", ftp_req_type_str(RT_UPLOAD));
    EXPECT_STREQ("DELETE", ftp_req_type_str(RT_DELETE));
    EXPECT_STREQ("LIST", ftp_req_type_str(RT_LIST));
    // Values beside the four named types, on either side, get a label too, so a caller can print
    // the result without a null check.
    EXPECT_STREQ("UNKNOWN", ftp_req_type_str(static_cast<RequestType>(4)));
    EXPECT_STREQ("UNKNOWN", ftp_req_type_str(static_cast<RequestType>(-1)));

    const struct {
        const char *in, *out;
    } cases[] = {{"a/b/c.tar", "a/b/"}, {"/c.tar", "/"}, {"a/b/", "a/b/"}, {"c.tar", ""}, {"", ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // The result runs up to and including the last slash, so "a/b/c.tar" gives "a/b/" and a
        // name without a slash gives an empty string, not null. It is a heap block that the caller
        // frees.
        char *p = get_path(c.in);
        ASSERT_NE(nullptr, p);
        EXPECT_STREQ(c.out, p);
        std::free(p);
    }
    EXPECT_EQ(nullptr, get_path(nullptr));
}

}  // namespace
