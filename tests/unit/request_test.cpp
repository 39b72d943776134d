#include "ftp_request.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "fs_util.h"
#include "log_capture.h"

using testing::ElementsAre;
using testing::HasSubstr;

namespace {

FTPInfo settings(const char *host, const char *backup_directory) {
    FTPInfo ftp {};
    std::snprintf(ftp.host, sizeof ftp.host, "%s", host);
    std::snprintf(ftp.backup_directory, sizeof ftp.backup_directory, "%s", backup_directory);
    ftp.port = 2121;
    ftp.trials_count = 1;
    return ftp;
}

std::string url_of(const FTPInfo &ftp, RequestType type, const char *remote) {
    CmdRequestPtr req(ftp_cmdrequest_init(&ftp, type, nullptr, remote));
    return req ? req->url : "(no request)";
}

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
        EXPECT_EQ(c.url, url_of(settings(c.host, c.bd), c.type, c.remote));
    }
}


TEST(Request, UploadAndDownloadFiles) {
    testlog::PrivateLog log;
    fsu::TempDir dir;
    FTPInfo ftp = settings("h", "/");
    std::ofstream(dir.file("src")) << "data";

    CmdRequestPtr upload(ftp_cmdrequest_init(&ftp, RT_UPLOAD, dir.file("src").c_str(), "a/b.tar"));
    ASSERT_TRUE(upload);
    EXPECT_EQ("ftp://h:2121/a/b.tar", std::string(upload->url));
    EXPECT_NE(nullptr, upload->file);

    // A missing source and a directory give no request and no line.
    EXPECT_EQ(nullptr, ftp_cmdrequest_init(&ftp, RT_UPLOAD, dir.file("missing").c_str(), "x"));
    EXPECT_EQ(nullptr, ftp_cmdrequest_init(&ftp, RT_UPLOAD, "/tmp", "x"));
    EXPECT_TRUE(log.lines().empty());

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
    chmod(target.c_str(), 0640);

    {  // released without commit: the old file stays, nothing else is left
        CmdRequestPtr req(ftp_cmdrequest_init(&ftp, RT_DOWNLOAD, target.c_str(), "x"));
        ASSERT_TRUE(req);
        std::fputs("partial", req->file);
    }
    EXPECT_EQ("old content", testlog::read_file(target));
    EXPECT_THAT(dir.entries(), ElementsAre("target"));

    CmdRequestPtr req(ftp_cmdrequest_init(&ftp, RT_DOWNLOAD, target.c_str(), "x"));
    ASSERT_TRUE(req);
    std::fputs("first attempt", req->file);
    ftp_request_reset_download(req.get());
    std::fputs("new", req->file);
    ASSERT_TRUE(ftp_request_commit_download(req.get()));
    req.reset();
    EXPECT_EQ("new", testlog::read_file(target));
    EXPECT_THAT(dir.entries(), ElementsAre("target"));
    struct stat st {};
    ASSERT_EQ(0, stat(target.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST(Request, DownloadThroughASymlinkKeepsTheLink) {
    fsu::TempDir dir;
    FTPInfo ftp = settings("h", "/");
    std::ofstream(dir.file("real")) << "old";
    ASSERT_EQ(0, symlink(dir.file("real").c_str(), dir.file("link").c_str()));
    {  // a failed download leaves the linked file alone
        CmdRequestPtr failed(ftp_cmdrequest_init(&ftp, RT_DOWNLOAD, dir.file("link").c_str(), "x"));
        ASSERT_TRUE(failed);
        std::fputs("partial", failed->file);
    }
    EXPECT_EQ("old", testlog::read_file(dir.file("real")));
    CmdRequestPtr req(ftp_cmdrequest_init(&ftp, RT_DOWNLOAD, dir.file("link").c_str(), "x"));
    ASSERT_TRUE(req);
    std::fputs("via link", req->file);
    ASSERT_TRUE(ftp_request_commit_download(req.get()));
    req.reset();
    EXPECT_EQ("via link", testlog::read_file(dir.file("real")));
    struct stat st {};
    ASSERT_EQ(0, lstat(dir.file("link").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_THAT(dir.entries(), testing::UnorderedElementsAre("real", "link"));

    // A dangling link is written through, creating the file it names.
    ASSERT_EQ(0, symlink(dir.file("new").c_str(), dir.file("dangling").c_str()));
    CmdRequestPtr through(ftp_cmdrequest_init(&ftp, RT_DOWNLOAD, dir.file("dangling").c_str(), "x"));
    ASSERT_TRUE(through);
    std::fputs("created", through->file);
    ASSERT_TRUE(ftp_request_commit_download(through.get()));
    through.reset();
    EXPECT_EQ("created", testlog::read_file(dir.file("new")));
}

TEST(Request, CutPathsAreRefused) {
    testlog::PrivateLog log;
    FTPInfo ftp = settings("h", "/");
    std::string remote(4096, 'r');
    EXPECT_EQ(nullptr, ftp_cmdrequest_init(&ftp, RT_LIST, nullptr, remote.c_str()));
    std::string escaped_too_long(2000, ' ');  // fits the field, not the URL once encoded
    EXPECT_EQ(nullptr, ftp_cmdrequest_init(&ftp, RT_LIST, nullptr, escaped_too_long.c_str()));
    EXPECT_THAT(log.lines(), ElementsAre(HasSubstr("Error: ftp_cmdrequest_init - failed to copy the remote_file string: rrr"),
                                         "Error: ftp_cmdrequest_init - failed to build url string, backupd_dir: /"));
}

TEST(Request, TypeLabelsAndPaths) {
    EXPECT_STREQ("DOWNLOAD", ftp_req_type_str(RT_DOWNLOAD));
    EXPECT_STREQ("UPLOAD", ftp_req_type_str(RT_UPLOAD));
    EXPECT_STREQ("DELETE", ftp_req_type_str(RT_DELETE));
    EXPECT_STREQ("LIST", ftp_req_type_str(RT_LIST));
    EXPECT_STREQ("UNKNOWN", ftp_req_type_str(static_cast<RequestType>(4)));
    EXPECT_STREQ("UNKNOWN", ftp_req_type_str(static_cast<RequestType>(-1)));

    const struct {
        const char *in, *out;
    } cases[] = {{"a/b/c.tar", "a/b/"}, {"/c.tar", "/"}, {"a/b/", "a/b/"}, {"c.tar", ""}, {"", ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        char *p = get_path(c.in);
        ASSERT_NE(nullptr, p);
        EXPECT_STREQ(c.out, p);
        std::free(p);
    }
    EXPECT_EQ(nullptr, get_path(nullptr));
}

}  // namespace
