// SPDX-License-Identifier: Apache-2.0
// What the plug-in reports and keeps when the server or the input misbehaves,
// against the scripted server (replies, faults and a log of the commands that
// reached it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "fs_util.h"
#include "ftp_resume.h"
#include "ftp_curl_options.h"
#include "log_capture.h"
#include "plugin_host.h"
#include "scripted_suite.h"
#include "test_servers.h"

using testing::AllOf;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

namespace {


// The connect time-out of a test that makes TLS connections: libcurl also
// bounds the data connection's handshake by it, counted from the start of the
// transfer, and under memcheck a first TLS operation takes seconds.
constexpr int kTlsUnderMemcheckSeconds = 30;

// Fixture for the tests below. server_, auth_, local_ and log_ come from ScriptedSuite: a test
// adjusts auth_, builds a host::Plugin from it and a host::Session on that, scripts the server
// with set_faults, then compares the results with the files on both sides, the server's command
// log and the plug-in's log. Settings in auth_ are changed before the Plugin is built, so keep
// that order in new tests.
class Scripted : public ScriptedSuite {
  protected:

    // The directory the server serves. Tests read and write it directly, which leaves no trace in
    // the command log and lets a stored file be checked without a download.
    std::string root() const { return server_->root(); }
    // Returns the logged commands that begin with verb, arguments included, in the order of the
    // log. rfind with position 0 tests the start of the string alone, so "STOR" finds "STOR
    // many/f0" but not a file name that contains STOR.
    std::vector<std::string> commands(const std::string &verb) const {
        std::vector<std::string> out;
        for (const auto &c : server_->commands()) {
            if (c.rfind(verb, 0) == 0) out.push_back(c);
        }
        return out;
    }
};

// Sends a hundred small files through one session into a directory that does not exist at first.
// The count of STORs shows that the missing directory costs one extra command on the first file
// and nothing on the 99 after it.
TEST_F(Scripted, OneSessionLogsInOnce) {
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(local_.file("small"), "four");
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(0, session.upload(local_.file("small"), "many/f" + std::to_string(i)).code);
    }
    EXPECT_EQ(101u, commands("STOR").size()) << "one refused until many/ exists";
}

// A host that runs a second operation on a session that is busy gets 1000
// for it; the first is not disturbed and the session works afterwards.
TEST_F(Scripted, BusySessionRefusesASecondOperation) {
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(local_.file("src"), "slow");
    // The delayed STOR reply keeps the first operation busy for about 1.5 s. With the half second
    // slept below, the delete falls inside that window with roughly a second to spare on either
    // side of the login and the reply.
    server_->set_faults(R"({"replies": [{"cmd": "STOR", "delay": 1.5, "count": 1}]})");
    host::Result first;
    // The thread writes first through a reference, so first may be read only after the join. The
    // delete runs on the main thread while the upload still holds the session.
    std::thread running([&] { first = session.upload(local_.file("src"), "slow.bin"); });
    usleep(500 * 1000);
    host::Result second = session.remove("slow.bin");
    running.join();
    EXPECT_EQ(1000, second.code);
    EXPECT_EQ("the session is in use", second.msg);
    EXPECT_EQ(0, first.code) << first.msg;
    EXPECT_EQ("slow", fsu::read(root() + "/slow.bin"));
    // The same delete that was refused while the session was busy now succeeds, which shows that
    // the session was released when the upload ended.
    EXPECT_EQ(0, session.remove("slow.bin").code);
}

// A STOR is judged by the reply paired with it: refused after its 150 (as
// npm's ftp-srv does into a missing directory) it still gets the directories.
TEST_F(Scripted, StoreRefusedAfterItsPreliminaryReplyGetsDirectories) {
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(local_.file("src"), "late refusal");
    server_->set_faults(R"({"emulate": ["ftp-srv"]})");
    host::Result r = session.upload(local_.file("src"), "srv/a/b.bin");
    EXPECT_EQ(0, r.code) << r.msg;
    EXPECT_EQ("late refusal", fsu::read(root() + "/srv/a/b.bin"));
    // The first STOR is the refused one and the second follows the MKDs. Two directories were
    // missing, srv and srv/a, hence two MKDs.
    EXPECT_EQ(2u, commands("STOR").size());
    EXPECT_EQ(2u, commands("MKD").size());
}

// Only a refusal that a missing directory may explain makes directories; the
// others fail on the first STOR of each attempt and leave nothing behind.
TEST_F(Scripted, OnlyAMissingDirectoryMakesDirectories) {
    // mkd tells whether the refusal should lead to directories being made, code is the result the
    // host should see. The two 553 texts about a file that cannot be opened or created count as a
    // possible missing directory, while the 553 about the name does not, so the reply code alone
    // cannot decide. 25 is libcurl's CURLE_UPLOAD_FAILED.
    const struct {
        const char *reply;
        bool mkd;
        int code;
    } kCases[] = {
        {"550 No such file or directory.", true, 0},
        {"553 Can't open that file: No such file or directory", true, 0},
        {"553 Could not create file.", true, 0},
        {"552 Quota exceeded", false, 25},
        {"553 File name not allowed", false, 25},
        {"450 File busy", false, 25},
    };
    host::Plugin plugin(auth_);
    fsu::write(local_.file("src"), "x");
    int n = 0;
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.reply);
        host::Session session(plugin);
        // The command log is emptied for each case, so the MKD count below belongs to this case
        // alone.
        server_->clear_commands();
        // Cuts the reply into code and text: for "552 Quota exceeded" the first three characters
        // give 552 and the text starts at offset 4, after the space. The text goes into the JSON
        // unescaped, so a new case must hold no double quote or backslash.
        server_->set_faults(std::string(R"({"replies": [{"cmd": "STOR", "count": 1, "code": )") +
                            std::string(c.reply, 3) + R"(, "text": ")" + (c.reply + 4) + "\"}]}");
        // A fresh directory name per case, refused0, refused1 and so on. With a shared name, a
        // directory made by an earlier case would be there for the later ones and no MKD would be
        // needed.
        std::string dir = "refused" + std::to_string(n++);
        host::Result r = session.upload(local_.file("src"), dir + "/sub/f");
        EXPECT_EQ(c.code, r.code) << r.msg;
        EXPECT_EQ(c.mkd ? 2u : 0u, commands("MKD").size());
        EXPECT_EQ(c.mkd, fsu::exists(root() + "/" + dir + "/sub/f"));
        if (!c.mkd) {
            EXPECT_FALSE(fsu::exists(root() + "/" + dir));
        }
    }
}

// A server that wants the directory named in NLST (Twisted's) can be
// listed, and names that come back prefixed with it reach the host bare.
TEST_F(Scripted, ListingNamesTheDirectoryInTheCommand) {
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(local_.file("src"), "x");
    // The tree is built before the emulation is switched on and the command log emptied, so the
    // checks on NLST and CWD see the two listings alone.
    for (const char *f : {"tw/one", "tw/two", "tw/sub/three"}) ASSERT_EQ(0, session.upload(local_.file("src"), f).code);
    server_->set_faults(R"({"emulate": ["twisted"]})");
    server_->clear_commands();
    host::Result r = plugin.list("tw");
    EXPECT_EQ(0, r.code) << r.msg;
    EXPECT_THAT(r.names(), ElementsAre("one", "sub", "two"));
    EXPECT_THAT(plugin.list("tw/sub/").names(), ElementsAre("three"));
    // The trailing slash of "tw/sub/" is gone from the command. The directory travels as the
    // argument of NLST, and the check below shows that no CWD goes with it.
    EXPECT_THAT(commands("NLST"), ElementsAre("NLST tw", "NLST tw/sub"));
    EXPECT_THAT(commands("CWD"), IsEmpty());
}

// An empty directory that a server refuses to list, in the words of
// inetutils-ftpd and netkit ftpd, is an empty listing; a missing one is not.
TEST_F(Scripted, NoFilesFoundIsAnEmptyListing) {
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(local_.file("src"), "x");
    // Uploading a file and deleting it again leaves gone/ behind as an existing, empty directory.
    ASSERT_EQ(0, session.upload(local_.file("src"), "gone/x").code);
    ASSERT_EQ(0, session.remove("gone/x").code);
    server_->set_faults(R"({"emulate": ["inetutils"]})");
    host::Result empty = plugin.list("gone");
    EXPECT_EQ(0, empty.code) << empty.msg;
    // has_data separates an empty listing from a result without one: the data is an empty string
    // in this case, yet it is present. The missing directory below gives 9, libcurl's
    // CURLE_REMOTE_ACCESS_DENIED.
    EXPECT_TRUE(empty.has_data);
    EXPECT_EQ("", empty.data);
    EXPECT_EQ(9, plugin.list("never").code);
}

// Takes awkward file names through upload, download, listing and delete, and compares the names on
// the server's disk, so that an escaping error in one direction cannot be hidden by the same error
// in the other.
TEST_F(Scripted, NamesReachTheServerByteForByte) {
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    // The text mixes CRLF and bare LF line ends, so a transfer that converted line ends would
    // change it and fail the comparison.
    std::string content = "line one\r\nline two\n\x00\xff";
    fsu::write(local_.file("src"), content);
    // Several of these mean something in a URL: # starts a fragment, ? a query, %41 would decode
    // to A, and ;type=a is the suffix that asks for an ASCII transfer. The others try a space,
    // bytes outside ASCII, leading dots and a leading tilde.
    const char *names[] = {"a b.txt", "h#x.txt", "q?x.txt", "p%41.txt", "s;type=a.txt", "caf\xc3\xa9.txt", "..x",
                           "~t_.-"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        ASSERT_EQ(0, session.upload(local_.file("src"), std::string("odd dir/") + name).code);
        EXPECT_EQ(content, fsu::read(root() + "/odd dir/" + name));
        ASSERT_EQ(0, session.download(std::string("odd dir/") + name, local_.file("back")).code);
        EXPECT_EQ(content, fsu::read(local_.file("back")));
    }
    // The listing is taken while the uploaded files are still there, and the deletes come last.
    // Contains leaves the order of the names open.
    std::vector<std::string> listed = plugin.list("odd dir").names();
    for (const char *name : names) EXPECT_THAT(listed, Contains(name));
    for (const char *name : names) EXPECT_EQ(0, session.remove(std::string("odd dir/") + name).code) << name;
}

// FTP commands end at a line break, so a path that holds one would be read by the server as more
// than one command. Such paths are turned down while the arguments are checked, before a
// connection is made.
TEST_F(Scripted, LineBreaksInRemotePathsAreRefused) {
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(local_.file("src"), "x");
    // Written straight to the server's directory and not uploaded, because the command log has to
    // stay empty for the check below.
    fsu::write(root() + "/victim.txt", "keep");
    // Sent as it stands, this path would give the server a DELE for nosuch and then a second one
    // for victim.txt.
    host::Result del = session.remove("nosuch\r\nDELE victim.txt");
    EXPECT_EQ(1000, del.code);
    EXPECT_EQ("delete: wrong path argument", del.msg);
    // The three remaining operations are tried with a lone LF or a lone CR, since either character
    // is refused without the other. The message texts differ between operations and the host sees
    // them as they are.
    EXPECT_EQ("upload: wrong from / to arguments", session.upload(local_.file("src"), "a\nb").msg);
    EXPECT_EQ("Wrong from / to arguments", session.download("a\rb", local_.file("dst")).msg);
    EXPECT_EQ("list: wrong path argument", plugin.list("d\n").msg);
    EXPECT_EQ("keep", fsu::read(root() + "/victim.txt"));
    EXPECT_THAT(server_->commands(), IsEmpty());
    // One notice per refused call, in the order of the calls. ElementsAre also fails on additional
    // lines, so these calls may log nothing else.
    EXPECT_THAT(log_.lines(), ElementsAre("Notice: ftp_valid_delete_param - Invalid path argument",
                                          "Notice: ftp_valid_upload_params - Invalid to argument",
                                          "Notice: ftp_valid_download_params - Invalid from argument",
                                          "Notice: ftp_valid_list_params - Invalid path argument"));
}

TEST_F(Scripted, DeleteReportsWhatHappened) {
    // retries counts the attempts after the first, so 1 gives the two attempts logged as "Try 1 /
    // 2" and "Try 2 / 2".
    auth_.retries = 1;
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(root() + "/keep.txt", "k");
    // Without a count the refusal applies to both attempts, so the delete fails for good although
    // the file exists.
    server_->set_faults(R"({"replies": [{"cmd": "DELE", "code": 550}]})");
    host::Result refused = session.remove("keep.txt");
    EXPECT_EQ(21, refused.code);
    // 21 is CURLE_QUOTE_ERROR. Its text is taken from libcurl at run time, as the wording may
    // differ between versions.
    EXPECT_EQ(std::string("curl_easy_perform: ") + curl_easy_strerror(CURLE_QUOTE_ERROR), refused.msg);
    EXPECT_TRUE(fsu::exists(root() + "/keep.txt"));
    // The server's own words come right before each attempt's line.
    std::vector<std::string> lines = log_lines("keep.txt");
    // Two attempts with two lines each. The outcome of an attempt that will be repeated is a
    // Notice, and that of the last one is an Error.
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ("Notice: Try 1 / 2 DELETE  keep.txt server reply: 550 Requested action not taken.", lines[0]);
    EXPECT_THAT(lines[1], StartsWith("Notice: Try 1 / 2 DELETE  keep.txt 21 curl_easy_perform: "));
    EXPECT_EQ("Notice: Try 2 / 2 DELETE  keep.txt server reply: 550 Requested action not taken.", lines[2]);
    EXPECT_THAT(lines[3], StartsWith("Error: Try 2 / 2 DELETE  keep.txt 21 curl_easy_perform: "));
    EXPECT_THAT(commands("LIST"), IsEmpty()) << "a delete fetches no listing";

    // A path that ends in a slash names no file and is turned down as a wrong argument.
    EXPECT_EQ("delete: wrong path argument", session.remove("dir/").msg);
}

// Transfers that the server ends with 250 count as finished like those ended with 226, for upload,
// download and listing. The second half checks that a 450 with "No files found" becomes an empty
// listing with data present.
TEST_F(Scripted, CompletionReplies) {
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(local_.file("src"), "payload");
    server_->set_faults(R"({"end_reply": 250})");
    EXPECT_EQ(0, session.upload(local_.file("src"), "r250/a").code);
    EXPECT_EQ(0, session.download("r250/a", local_.file("dst")).code);
    EXPECT_EQ("payload", fsu::read(local_.file("dst")));
    host::Result listing = plugin.list("r250");
    EXPECT_EQ(0, listing.code);
    EXPECT_THAT(listing.names(), ElementsAre("a"));
    EXPECT_EQ(2u, commands("STOR").size()) << "a finished upload is not sent again (one refused for r250/)";

    ASSERT_EQ(0, session.upload(local_.file("src"), "empty/x").code);
    ASSERT_EQ(0, session.remove("empty/x").code);
    server_->set_faults(R"({"replies": [{"cmd": "NLST", "code": 450, "text": "No files found"}]})");
    host::Result empty = plugin.list("empty");
    EXPECT_EQ(0, empty.code);
    EXPECT_TRUE(empty.has_data);
    EXPECT_EQ("", empty.data);
}

// Listing a directory must give what is in it, not its own name and not the entries of its parent:
// inner.txt is expected, while daily or beside.txt would show that parent/ was listed. The path
// with and without a trailing slash must give the same.
TEST_F(Scripted, ListingNamesTheDirectoryItself) {
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(local_.file("src"), "x");
    ASSERT_EQ(0, session.upload(local_.file("src"), "parent/daily/inner.txt").code);
    ASSERT_EQ(0, session.upload(local_.file("src"), "parent/beside.txt").code);
    EXPECT_THAT(plugin.list("parent/daily").names(), ElementsAre("inner.txt"));
    EXPECT_THAT(plugin.list("parent/daily/").names(), ElementsAre("inner.txt"));
    EXPECT_EQ(9, plugin.list("parent/nosuch").code);
}

// The local target keeps its old content until a download has succeeded. Three cases are run on
// one target: both attempts cut off, the remote file missing, and the first attempt alone cut off.
TEST_F(Scripted, FailedDownloadKeepsTheOldFile) {
    auth_.retries = 1;
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(root() + "/remote.bin", fsu::pattern(300000));
    fsu::write(local_.file("target"), "precious");
    // The data connection is cut after 100000 of the 300000 bytes. There is no count, so the retry
    // is cut as well and the download fails.
    server_->set_faults(R"({"drop_data_after": {"bytes": 100000, "cmds": ["RETR"]}})");
    host::Result dropped = session.download("remote.bin", local_.file("target"));
    EXPECT_NE(0, dropped.code);
    EXPECT_EQ("precious", fsu::read(local_.file("target")));
    // The old target is the sole file in the directory, so the bytes received by the failed
    // attempts were left under no other name.
    EXPECT_THAT(local_.entries(), ElementsAre("target"));

    host::Result missing = session.download("nosuch.bin", local_.file("target"));
    // 78 is libcurl's CURLE_REMOTE_FILE_NOT_FOUND.
    EXPECT_EQ(78, missing.code);
    EXPECT_EQ("precious", fsu::read(local_.file("target")));

    // Success after a dropped first attempt leaves only the second one's data.
    server_->set_faults(R"({"drop_data_after": {"bytes": 100000, "cmds": ["RETR"], "count": 1}})");
    host::Result retried = session.download("remote.bin", local_.file("target"));
    EXPECT_EQ(0, retried.code) << retried.msg;
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of 300000 bytes.
    EXPECT_TRUE(fsu::read(local_.file("target")) == fsu::pattern(300000));
    EXPECT_THAT(local_.entries(), ElementsAre("target"));
}

TEST_F(Scripted, NewDownloadGetsTheUsualPermissions) {
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(root() + "/perm.txt", "p");
    // The umask belongs to the whole process. It is put back right after the download, before an
    // assertion can leave the test.
    mode_t old = umask(027);
    host::Result r = session.download("perm.txt", local_.file("new"));
    umask(old);
    ASSERT_EQ(0, r.code);
    struct stat st {};
    ASSERT_EQ(0, stat(local_.file("new").c_str(), &st));
    // An ordinary new file asks for 0666, and 0666 without the bits of 027 is 0640. A file left
    // with the private 0600 of a temporary file would fail here.
    EXPECT_EQ(0640u, st.st_mode & 0777);
}

TEST_F(Scripted, StalledTransferEndsAndIsRetried) {
    // The stall limit and the minimum size for continuing are globals shared with the other tests.
    // Both are put back right after the download, ahead of the assertions, since a failed ASSERT
    // returns at once.
    g_ftp_stall_seconds = 2;
    // A small file stands for one worth continuing.
    long long min_download = g_ftp_resume_min_download;
    g_ftp_resume_min_download = 0;
    auth_.retries = 1;
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(root() + "/stall.bin", fsu::pattern(2 << 20));
    // The server goes silent after 65536 of the 2097152 bytes, once. The first attempt must
    // therefore end by the 2 s stall limit and the second one can finish.
    server_->set_faults(R"({"stall_data_after": {"bytes": 65536, "cmds": ["RETR"], "count": 1}})");
    host::Result r = session.download("stall.bin", local_.file("stall.bin"));
    g_ftp_stall_seconds = 60;
    g_ftp_resume_min_download = min_download;
    EXPECT_EQ(0, r.code) << r.msg;
    EXPECT_TRUE(fsu::read(local_.file("stall.bin")) == fsu::pattern(2 << 20));
    std::vector<std::string> lines = log_lines("stall.bin");
    // The lines are the server's last reply, a preliminary one starting with 1, then the time-out
    // as 28, libcurl's CURLE_OPERATION_TIMEDOUT, and then the start of the second attempt. The
    // success itself adds no line.
    ASSERT_EQ(3u, lines.size());
    EXPECT_THAT(lines[0], StartsWith("Notice: Try 1 / 2 DOWNLOAD " + local_.file("stall.bin") +
                                     " stall.bin server reply: 1"));
    EXPECT_THAT(lines[1], HasSubstr("Notice: Try 1 / 2 DOWNLOAD " + local_.file("stall.bin") + " stall.bin 28 "));
    // The retry asks only for the rest.
    EXPECT_THAT(lines[2], HasSubstr("stall.bin continuing at byte 65536 of 2097152"));
}

// A login refused once is treated as a passing failure: the upload is tried again and succeeds.
// With retries at 2 the log counts three attempts, and the second is enough.
TEST_F(Scripted, RefusedFirstLoginIsRetried) {
    auth_.retries = 2;
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(local_.file("src"), "x");
    server_->set_faults(R"({"refuse_logins": 1})");
    host::Result r = session.upload(local_.file("src"), "login/retry.txt");
    EXPECT_EQ(0, r.code);
    std::vector<std::string> lines = log_lines("login/retry.txt");
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("Notice: Try 1 / 3 UPLOAD " + local_.file("src") + " login/retry.txt server reply: 530 Login incorrect.",
              lines[0]);
    std::smatch m;
    // 67 is CURLE_LOGIN_DENIED. The group captures the wait before the next attempt, which must
    // lie between 1 and 199. \S+ stands for the local path, so that path must hold no space.
    const std::regex notice(R"(Notice: Try 1 / 3 UPLOAD \S+ login/retry.txt 67 curl_easy_perform: .*, delay: (\d+))");
    ASSERT_TRUE(std::regex_match(lines[1], m, notice)) << lines[1];
    int delay = std::stoi(m[1]);
    EXPECT_GE(delay, 1);
    EXPECT_LT(delay, 200);
}

// Failures by where they arise: local files that cannot be opened, refusals by the server, and a
// wrong password. The local ones share one message per direction, whatever the reason.
TEST_F(Scripted, ErrorTable) {
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(local_.file("src"), "x");
    EXPECT_EQ("ftp_upload_file - cannot create the request", session.upload(local_.file("nosuch"), "a").msg);
    // local_.path() is a directory. It is refused as an upload source just like a file that does
    // not exist.
    EXPECT_EQ("ftp_upload_file - cannot create the request", session.upload(local_.path(), "a").msg);
    EXPECT_EQ("ftp_download_file - cannot create the request",
              session.download("a", local_.file("no/such/dir")).msg);

    server_->set_faults(R"({"replies": [{"cmd": "STOR", "code": 552}]})");
    EXPECT_EQ(25, session.upload(local_.file("src"), "full.txt").code);
    server_->set_faults(R"({"replies": [{"cmd": "NLST", "code": 550}]})");
    EXPECT_NE(0, plugin.list("/").code);
    // The scripted refusals are removed before the last case, which leaves the password as the one
    // reason for the login to fail.
    server_->clear_faults();

    host::Auth wrong = auth_;
    wrong.password = "wrong";
    host::Plugin refused(wrong);
    host::Session refused_session(refused);
    EXPECT_EQ(67, refused_session.upload(local_.file("src"), "a").code);
}

// The four operations must report a refused connection in the same way, with code 7 and libcurl's
// own text for CURLE_COULDNT_CONNECT, and a failed download must leave its target as it was.
TEST_F(Scripted, NothingListening) {
    host::Auth closed = auth_;
    closed.port = fsu::unused_port();
    host::Plugin plugin(closed);
    host::Session session(plugin);
    fsu::write(local_.file("src"), "x");
    fsu::write(local_.file("keep"), "keep");
    // The calls in the braces run from left to right, and the four of them are done before the
    // loop body sees the first result.
    for (const host::Result &r : {session.upload(local_.file("src"), "a"), session.download("a", local_.file("keep")),
                                  session.remove("a"), plugin.list("d")}) {
        EXPECT_EQ(7, r.code);
        EXPECT_EQ(std::string("curl_easy_perform: ") + curl_easy_strerror(CURLE_COULDNT_CONNECT), r.msg);
    }
    EXPECT_EQ("keep", fsu::read(local_.file("keep")));
}

// With TLS asked for and a server that has none, the session must stop before the login rather
// than go on in clear text. 64 is libcurl's CURLE_USE_SSL_FAILED, and the absence of USER and PASS
// shows that it stopped in time.
TEST_F(Scripted, ServerWithoutTlsGetsNoPassword) {
    auth_.tls = true;
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(local_.file("src"), "x");
    EXPECT_EQ(64, session.upload(local_.file("src"), "a").code);
    EXPECT_THAT(commands("PASS"), IsEmpty());
    EXPECT_THAT(commands("USER"), IsEmpty());
}

// The server offers TLS, but its certificate fails verification, reported as 60,
// CURLE_PEER_FAILED_VERIFICATION. Neither the user name nor the password may have been sent by
// then.
TEST_F(Scripted, UntrustedCertificateGetsNoPassword) {
    testsrv::ScriptedServer::Options o;
    o.tls = &testsrv::untrusted_tls();
    testsrv::ScriptedServer untrusted(o);
    auth_.tls = true;
    auth_.port = untrusted.port();
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(local_.file("src"), "x");
    EXPECT_EQ(60, session.upload(local_.file("src"), "a").code);
    for (const auto &c : untrusted.commands()) {
        // rfind gives 0 when the command begins with the word, so a value other than 0 means it
        // was not sent.
        EXPECT_NE(0u, c.rfind("PASS", 0)) << "password sent";
        EXPECT_NE(0u, c.rfind("USER", 0)) << "user name sent";
    }
}

// An IPv6 literal as the host, against a server on ::1.
TEST_F(Scripted, Ipv6Host) {
    int port = fsu::unused_port();
    fsu::TempDir served;
    // Runs pyftpdlib as a separate process bound to ::1. -w permits writing and -d sets the served
    // directory. The account given here must match the one in auth_, which is copied below. served
    // is declared first and is therefore destroyed after the process.
    testsrv::detail::Process server({{"/usr/bin/python3", "-m", "pyftpdlib", "-i", "::1", "-p", std::to_string(port),
                                      "-w", "-d", served.path(), "-u", "test", "-P", "secret"},
                                     local_.file("v6.log")});
    host::Auth v6 = auth_;
    v6.host = "::1";
    v6.port = port;
    v6.retries = 3;  // the server may still be starting
    host::Plugin plugin(v6);
    host::Session session(plugin);
    fsu::write(local_.file("src"), "over v6");
    host::Result r = session.upload(local_.file("src"), "v6.txt");
    EXPECT_EQ(0, r.code) << r.msg;
    EXPECT_EQ("over v6", fsu::read(served.file("v6.txt")));
}

// A refused transfer is reported as the refusal it is and harms nothing after
// it, also over TLS against a server that starts a data connection's
// handshake only for an accepted command: libcurl then reads the refusal as
// the reply to a PASV of its own and leaves that PASV's reply unread.
TEST_F(Scripted, RefusedTransferLeavesTheSessionWorking) {
    testsrv::ScriptedServer::Options o;
    o.tls = &testsrv::trusted_tls();
    testsrv::ScriptedServer tls_server(o);
    // The six cases are three verbs, each without and with TLS, and the expected code depends on
    // the verb alone: 25 for an upload, 78 for a download and 19, CURLE_FTP_COULDNT_RETR_FILE, for
    // a listing.
    const struct {
        const char *name;
        bool tls;
        const char *verb;
        int expected;
    } kCases[] = {
        {"plain STOR", false, "STOR", 25}, {"plain RETR", false, "RETR", 78}, {"plain NLST", false, "NLST", 19},
        {"tls STOR", true, "STOR", 25},    {"tls RETR", true, "RETR", 78},    {"tls NLST", true, "NLST", 19},
    };
    fsu::write(local_.file("src"), "fresh content");
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        // GTEST_SKIP leaves the whole test, not just this case. The plain cases come first in the
        // table, so they have run by the time a TLS case finds the CA untrusted.
        if (c.tls && !testsrv::ca_trusted_by_libcurl()) GTEST_SKIP() << "run under with_test_ca.sh to trust the CA";
        testsrv::ScriptedServer &server = c.tls ? tls_server : *server_;
        host::Auth auth = auth_;
        auth.port = server.port();
        auth.tls = c.tls;
        auth.timeout = kTlsUnderMemcheckSeconds;
        host::Plugin plugin(auth);
        host::Session session(plugin);
        // Both sides get known content before each case: a refused STOR must leave there.bin as
        // "remote" and a refused RETR must leave dst as "old".
        fsu::write(server.root() + "/there.bin", "remote");
        fsu::write(local_.file("dst"), "old");
        // The count of 1 limits the refusal to the first command of this verb, so the upload and
        // the download that follow on the session meet a server that works.
        server.set_faults(std::string(R"({"late_data_handshake": true, "replies": [{"cmd": ")") + c.verb +
                          R"(", "code": 550, "count": 1}]})");
        std::string verb = c.verb;
        host::Result refused = verb == "STOR"   ? session.upload(local_.file("src"), "there.bin")
                               : verb == "RETR" ? session.download("there.bin", local_.file("dst"))
                                                : plugin.list("/");
        EXPECT_EQ(c.expected, refused.code) << refused.msg;
        EXPECT_EQ("remote", fsu::read(server.root() + "/there.bin"));
        EXPECT_EQ("old", fsu::read(local_.file("dst")));
        // The same session goes on as if nothing had happened.
        EXPECT_EQ(0, session.upload(local_.file("src"), "after.bin").code);
        host::Result back = session.download("after.bin", local_.file("dst"));
        EXPECT_EQ(0, back.code) << back.msg;
        EXPECT_EQ("fresh content", fsu::read(local_.file("dst")));
        // Three cases share each server, so its faults are removed before the next one.
        server.clear_faults();
    }
}

// After a failed attempt neither the retry nor the next operation uses its
// control connection: it is closed and a new one logs in.
TEST_F(Scripted, FailedAttemptClosesItsConnection) {
    auth_.retries = 1;
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(local_.file("src"), "x");
    // A 451 gets no MKDs: the first attempt fails, the retry stores.
    server_->set_faults(R"({"replies": [{"cmd": "STOR", "code": 451, "count": 1}]})");
    ASSERT_EQ(0, session.upload(local_.file("src"), "re/a").code);
    EXPECT_EQ(2u, commands("USER").size()) << "the retry logged in again";
    // The first attempt uses the connection kept from the upload and fails, and the retry logs in
    // as the third and fails as well. That connection is closed too, which is why re/b needs a
    // fourth login.
    ASSERT_EQ(21, session.remove("re/nosuch").code);  // two attempts, two logins
    ASSERT_EQ(0, session.upload(local_.file("src"), "re/b").code);
    EXPECT_EQ(4u, commands("USER").size()) << "the operation after the failed one logged in again";
    ASSERT_EQ(0, session.upload(local_.file("src"), "re/c").code);
    EXPECT_EQ(4u, commands("USER").size()) << "a good connection is kept";
    // Each new login comes after the old connection was told to quit.
    std::vector<std::string> logins;
    for (const auto &c : server_->commands()) {
        if (c == "QUIT" || c.rfind("USER", 0) == 0) logins.push_back(c);
    }
    // Four logins with three QUITs between them. The last connection has no QUIT after it because
    // it is still in use.
    EXPECT_THAT(logins, ElementsAre("USER test", "QUIT", "USER test", "QUIT", "USER test", "QUIT", "USER test"));
}

// A server that refuses SIZE can still be downloaded from. With retries at 0 the one attempt has
// to succeed, so the refusal must not count as a failed attempt.
TEST_F(Scripted, RefusedSizeStillDownloads) {
    auth_.retries = 0;
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(root() + "/sized.bin", fsu::pattern(200003));
    server_->set_faults(R"({"replies": [{"cmd": "SIZE", "code": 550, "text": "SIZE not allowed"}]})");
    host::Result r = session.download("sized.bin", local_.file("sized.bin"));
    EXPECT_EQ(0, r.code) << r.msg;
    EXPECT_TRUE(fsu::read(local_.file("sized.bin")) == fsu::pattern(200003));
    // A missing file is still told by the reply to RETR.
    EXPECT_EQ(78, session.download("nosuch.bin", local_.file("sized.bin")).code);
    EXPECT_TRUE(fsu::read(local_.file("sized.bin")) == fsu::pattern(200003));
    // One RETR for the good download and one for the missing file: RETR is sent although SIZE was
    // refused, and it is not repeated.
    EXPECT_EQ(2u, commands("RETR").size());
}

// The sizes a server announces are checked against the bytes themselves: a
// download against what arrived (libcurl alone would stop at SIZE's figure
// and report success), an upload by asking after the 226 what the name holds.
TEST_F(Scripted, AnnouncedSizesAreChecked) {
    auth_.retries = 0;
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(root() + "/sized.bin", fsu::pattern(100000));
    fsu::write(local_.file("src"), "six b.");
    // The download holds 100000 bytes and the upload 6. 99990 is ten too few and 100010 ten too
    // many, and both fail with 18, CURLE_PARTIAL_FILE. After an upload, a 550 that says the file
    // does not exist is a failure, while a 550 that merely forbids SIZE leaves the upload a
    // success.
    const struct {
        const char *name;
        bool upload;
        const char *size_reply;
        int code;
        const char *msg;
    } kCases[] = {
        {"SIZE below the data", false, "213 99990", 18, "the server sent more than the 99990 bytes it announced"},
        {"SIZE above the data", false, "213 100010", 18, "partial file"},
        {"stored shorter", true, "213 5", 18, "the server holds 5 bytes under up.bin, 6 were sent"},
        {"stored under another name", true, "550 No such file or directory", 25, "holds no file named up.bin"},
        {"SIZE not implemented", true, "502 Command not implemented", 0, ""},
        {"SIZE forbidden", true, "550 SIZE: Permission denied", 0, ""},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        std::string code(c.size_reply, 3);
        server_->set_faults(std::string(R"({"replies": [{"cmd": "SIZE", "code": )") + code + R"(, "text": ")" +
                            (c.size_reply + 4) + R"("}]})");
        // Rewritten for each case, so that a target replaced by one download cannot pass for an
        // untouched one in the next.
        fsu::write(local_.file("dst"), "old");
        host::Result r = c.upload ? session.upload(local_.file("src"), "up.bin")
                                  : session.download("sized.bin", local_.file("dst"));
        EXPECT_EQ(c.code, r.code) << r.msg;
        EXPECT_THAT(r.msg, HasSubstr(c.msg));
        if (!c.upload) {
            EXPECT_EQ("old", fsu::read(local_.file("dst")));
        }
    }
}

// A download sends TYPE I only to a connection not known to be in binary
// mode, and its SIZE is still answered after the server closed the idle
// connection and libcurl logged in on a new one by itself (pyftpdlib refuses
// SIZE in ASCII mode).
TEST_F(Scripted, DownloadsSendTypeOncePerConnection) {
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(root() + "/a.bin", fsu::pattern(5000));
    ASSERT_EQ(0, session.download("a.bin", local_.file("a")).code);
    // The first download has put the connection in binary mode. From here on the log shows what
    // later downloads send: SIZE each time, TYPE not at all.
    server_->clear_commands();
    for (int i = 0; i < 2; ++i) ASSERT_EQ(0, session.download("a.bin", local_.file("a")).code);
    EXPECT_THAT(commands("TYPE"), IsEmpty());
    EXPECT_EQ(2u, commands("SIZE").size());

    // The next download still succeeds, and the server closes the connection after it. The one
    // after that finds its connection gone and needs a new login, where binary mode has to be set
    // again.
    server_->set_faults(R"({"close_after_transfer": 1})");
    ASSERT_EQ(0, session.download("a.bin", local_.file("a")).code);
    server_->clear_commands();
    host::Result r = session.download("a.bin", local_.file("b"));
    ASSERT_EQ(0, r.code) << r.msg;
    EXPECT_TRUE(fsu::read(local_.file("b")) == fsu::pattern(5000));
    std::vector<std::string> lines = server_->command_lines();
    auto retr = std::find_if(lines.rbegin(), lines.rend(), [](const std::string &l) { return l.rfind("RETR", 0) == 0; });
    auto size = std::find_if(retr, lines.rend(), [](const std::string &l) { return l.rfind("SIZE", 0) == 0; });
    auto type = std::find_if(size, lines.rend(), [](const std::string &l) { return l == "TYPE I"; });
    EXPECT_TRUE(retr != lines.rend() && size != lines.rend() && type != lines.rend())
        << "no TYPE I, then SIZE, before the RETR on the new connection";
}

// The server lists "." and ".." here and the host must not see them. Names that merely begin with
// a dot, such as .b, stay, and a directory that holds nothing but the two entries gives an empty
// listing.
TEST_F(Scripted, ListingsHoldNoDotEntries) {
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(local_.file("src"), "x");
    ASSERT_EQ(0, session.upload(local_.file("src"), "dots/a").code);
    ASSERT_EQ(0, session.upload(local_.file("src"), "dots/.b").code);
    // Made directly on the server's disk, so the directory never held a file.
    mkdir((root() + "/dots-empty").c_str(), 0755);
    server_->set_faults(R"({"list_dots": true})");
    EXPECT_THAT(plugin.list("dots").names(), ElementsAre(".b", "a"));
    host::Result empty = plugin.list("dots-empty");
    EXPECT_EQ(0, empty.code);
    EXPECT_EQ("", empty.data);
}

// 450 is an empty listing only when the server says there are no files.
TEST_F(Scripted, ListingRefusedWith450) {
    auth_.retries = 1;
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(local_.file("src"), "x");
    for (const char *n : {"1", "2", "3", "4"}) {
        ASSERT_EQ(0, session.upload(local_.file("src"), std::string("busy/") + n).code);
    }
    // The expected code is 0 throughout, so names tells the two outcomes apart: 0 means the 450
    // was taken as an empty listing, 4 means it was taken as a failure and the retry, which the
    // count of 1 leaves undisturbed, fetched the four files.
    const struct {
        const char *text;
        int code;
        size_t names;
    } kCases[] = {
        {"No files found", 0, 0},       {"No files found.", 0, 0},  {"Directory is empty", 0, 0},
        {"Directory busy, try again", 0, 4}, {"Requested file action not taken.", 0, 4},
        // Busy and locked servers in words that speak of nothing and of empty.
        {"Nothing can be listed now: the server is busy, try later", 0, 4},
        {"Directory not empty but locked by another session", 0, 4},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.text);
        server_->set_faults(std::string(R"({"replies": [{"cmd": "NLST", "code": 450, "count": 1, "text": ")") +
                            c.text + "\"}]}");
        host::Result r = plugin.list("busy");
        EXPECT_EQ(c.code, r.code) << r.msg;
        EXPECT_EQ(c.names, r.names().size());
    }
    // Without a retry, a busy server's 450 is the record's code.
    host::Auth once = auth_;
    once.retries = 0;
    host::Plugin single(once);
    server_->set_faults(R"({"replies": [{"cmd": "NLST", "code": 450, "text": "Resource temporarily locked"}]})");
    host::Result locked = single.list("busy");
    // The FTP reply code itself is reported here, not a libcurl code, and no data comes with it,
    // unlike the empty listings above.
    EXPECT_EQ(450, locked.code);
    EXPECT_FALSE(locked.has_data);
}

// A reply that comes late is waited for well beyond the limit for a stalled
// data flow, and after an upload longer in proportion to its size.
TEST_F(Scripted, LateRepliesAreWaitedFor) {
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(local_.file("small"), "x");
    fsu::write(local_.file("big"), fsu::pattern(30 << 20));
    // Both limits are globals and are put back after the loop. The loop uses EXPECT, which does
    // not return on a failure, so the lines that restore them are reached.
    long saved_stall = g_ftp_stall_seconds, saved_reply = g_ftp_reply_seconds;
    g_ftp_stall_seconds = 1;
    // The reply comes after 2.5 s and the stall limit is 1 s. A reply limit of 120 s lets the
    // first case pass, and a limit of 1 s ends the second with 28. The third has the same 1 s but
    // sent 31457280 bytes, and the extra time for that size covers the delay.
    const struct {
        const char *name;
        long reply_seconds;
        const char *local;
        int code;
    } kCases[] = {
        {"beyond the stall limit", 120, "small", 0},
        {"beyond the reply limit", 1, "small", 28},
        {"within the allowance for 30 MiB", 1, "big", 0},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        g_ftp_reply_seconds = c.reply_seconds;
        server_->set_faults(R"({"end_reply": {"delay": 2.5, "cmds": ["STOR"]}})");
        host::Result r = session.upload(local_.file(c.local), std::string("late/") + c.local);
        EXPECT_EQ(c.code, r.code) << r.msg;
    }
    g_ftp_stall_seconds = saved_stall;
    g_ftp_reply_seconds = saved_reply;
}

// Of the two ways to ask for TLS, AUTH TLS must be the first one sent. The server refuses AUTH
// SSL, so a client that began with it could still succeed on a second try, and the list of AUTH
// commands is what would give it away.
TEST_F(Scripted, TlsStartsWithAuthTls) {
    if (!testsrv::ca_trusted_by_libcurl()) GTEST_SKIP() << "run under with_test_ca.sh to trust the test CA";
    testsrv::ScriptedServer::Options o;
    o.tls = &testsrv::trusted_tls();
    testsrv::ScriptedServer tls_server(o);
    tls_server.set_faults(R"({"replies": [{"cmd": "AUTH", "arg": "SSL", "code": 500}]})");
    auth_.port = tls_server.port();
    auth_.tls = true;
    auth_.timeout = kTlsUnderMemcheckSeconds;
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(local_.file("src"), "x");
    ASSERT_EQ(0, session.upload(local_.file("src"), "a").code);
    std::vector<std::string> auth;
    for (const auto &c : tls_server.commands()) {
        if (c.rfind("AUTH", 0) == 0) auth.push_back(c);
    }
    EXPECT_THAT(auth, ElementsAre("AUTH TLS"));
}

// Where libcurl cannot do TLS in active mode, the operation is refused with a message that names
// the setting to change. The server's empty log shows that no command was sent, and files on both
// sides stay as they were.
TEST_F(Scripted, TlsInActiveModeIsRefusedBeforeConnecting) {
    if (!ftp_tls_active_mode_broken()) GTEST_SKIP() << "this libcurl does TLS in active mode";
    auth_.tls = true;
    auth_.passive = false;
    auth_.retries = 2;
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(local_.file("src"), "x");
    fsu::write(local_.file("dst"), "old");
    // Built from the version of the libcurl in use at run time. The same text is expected in the
    // result and in the log, so the two checks below depend on this one string.
    const std::string why = std::string("TLS (SS 1) in active mode (PF 0) does not work with libcurl ") +
                            curl_version_info(CURLVERSION_NOW)->version + ": use passive mode (PF 1)";
    for (const host::Result &r : {session.upload(local_.file("src"), "active.bin"),
                                  session.download("active.bin", local_.file("dst")), plugin.list("/")}) {
        EXPECT_EQ(1000, r.code);
        EXPECT_EQ(why, r.msg);
    }
    EXPECT_EQ("old", fsu::read(local_.file("dst")));
    EXPECT_FALSE(fsu::exists(root() + "/active.bin"));
    EXPECT_THAT(server_->commands(), IsEmpty());
    EXPECT_THAT(log_.lines(), Contains("Error: ftp_send_req_retry - " + why));
}

// The user name and the password reach the server as they are, colons too.
TEST_F(Scripted, ColonInTheUserName) {
    // The account is part of the server's options, so a second server is needed. libcurl splits a
    // joined user and password at the first colon, which would turn this user into "te", so the
    // two have to be passed separately.
    testsrv::ScriptedServer::Options o;
    o.user = "te:st";
    o.password = "se:cret";
    testsrv::ScriptedServer colon(o);
    auth_.port = colon.port();
    auth_.user = o.user;
    auth_.password = o.password;
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    fsu::write(local_.file("src"), "x");
    EXPECT_EQ(0, session.upload(local_.file("src"), "a").code);
    EXPECT_EQ("x", fsu::read(colon.root() + "/a"));
    // Contains compares the whole command, so a name cut off at the colon would not match.
    EXPECT_THAT(colon.commands(), Contains("USER te:st"));
}

}  // namespace
