// SPDX-License-Identifier: Apache-2.0
// Moving between remote directories against real servers: transfers and
// deletes name the file's whole path, so a change of directory costs no CWD,
// a new directory costs one refused STOR and one MKD per missing level, and
// every operation still hits its file, whatever the backup directory and
// whether the connection is fresh or reused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fs_util.h"
#include "log_capture.h"
#include "plugin_host.h"
#include "test_servers.h"

using testing::ElementsAreArray;

namespace {

// What the suite needs of a server; commands are the lines it received, when
// it keeps a log of them.
class Server {
  public:
    virtual ~Server() = default;
    virtual int port() const = 0;
    virtual const std::string &root() const = 0;
    virtual std::optional<std::vector<std::string>> commands() const = 0;
};

template <class S>
std::optional<std::vector<std::string>> commands_of(const S &) {
    return std::nullopt;
}

std::optional<std::vector<std::string>> commands_of(const testsrv::ScriptedServer &s) { return s.command_lines(); }

std::optional<std::vector<std::string>> commands_of(const testsrv::Vsftpd &s) {
    static const std::regex line(R"re(FTP command: Client "[^"]*", "(.*)"$)re");
    std::vector<std::string> out;
    std::istringstream log(s.log());
    std::smatch m;
    for (std::string l; std::getline(log, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (std::regex_search(l, m, line)) out.push_back(m[1]);
    }
    return out;
}

template <class S>
class Running : public Server {
  public:
    explicit Running(const typename S::Options &o) : s_(o) {}
    int port() const override { return s_.port(); }
    const std::string &root() const override { return s_.root(); }
    std::optional<std::vector<std::string>> commands() const override { return commands_of(s_); }

  private:
    S s_;
};

template <class S, bool kTls>
std::unique_ptr<Server> start() {
    typename S::Options o;
    if (kTls) o.tls = &testsrv::trusted_tls();
    return std::make_unique<Running<S>>(o);
}

struct Kind {
    const char *name;
    std::unique_ptr<Server> (*start)();
    bool (*available)(std::string *why);
    bool tls;
};

void PrintTo(const Kind &k, std::ostream *os) { *os << k.name; }

// One row per server; a new kind of server is one more row.
const Kind kServers[] = {
    {"pyftpdlib", start<testsrv::ScriptedServer, false>, testsrv::have_pyftpdlib, false},
    {"vsftpd", start<testsrv::Vsftpd, false>, testsrv::have_vsftpd, false},
    {"vsftpd_tls", start<testsrv::Vsftpd, true>, testsrv::have_vsftpd, true},
    {"proftpd", start<testsrv::Proftpd, false>, testsrv::have_proftpd, false},
    {"proftpd_tls", start<testsrv::Proftpd, true>, testsrv::have_proftpd, true},
    {"pureftpd", start<testsrv::PureFtpd, false>, testsrv::have_pureftpd, false},
    {"pureftpd_tls", start<testsrv::PureFtpd, true>, testsrv::have_pureftpd, true},
};

// The backup directory as the host gives it, and the prefix the server is
// sent in front of each remote path.
struct BackupDir {
    const char *dir;
    const char *prefix;
};
const BackupDir kBackupDirs[] = {{"/", ""}, {"rel/bk", "rel/bk/"}, {"/abs/bk", "/abs/bk/"}};

// The commands that name a path; changes of directory among them are walks.
std::vector<std::string> path_commands(const std::vector<std::string> &all) {
    static const std::regex verb(R"(^(X?CWD|X?CUP|CDUP|X?MKD|STOR|RETR|SIZE|DELE)( |$))", std::regex::icase);
    std::vector<std::string> out;
    for (const auto &c : all) {
        if (std::regex_search(c, verb)) out.push_back(c);
    }
    return out;
}

class Directories : public testing::TestWithParam<Kind> {
  protected:
    void SetUp() override {
        testlog::ensure_fixed_log_dir();
        std::string why;
        if (!GetParam().available(&why)) GTEST_SKIP() << why;
        if (GetParam().tls && !testsrv::ca_trusted_by_libcurl()) {
            GTEST_SKIP() << "run under with_test_ca.sh to trust the test CA";
        }
        server_ = GetParam().start();
        auth_.port = server_->port();
        auth_.tls = GetParam().tls;
    }

    // Where the server keeps remote path p of backup directory bd.
    std::string on_server(const BackupDir &bd, const std::string &p) const {
        return server_->root() + "/" + (bd.dir[0] == '/' ? bd.dir + 1 : bd.dir) + (bd.dir[1] ? "/" : "") + p;
    }
    // Owned like the served root, so that servers whose sessions run as
    // another user may write there.
    void make_backup_dir(const BackupDir &bd) const {
        namespace fs = std::filesystem;
        fs::create_directories(on_server(bd, ""));
        struct stat root {};
        ASSERT_EQ(0, ::stat(server_->root().c_str(), &root));
        fs::path at = server_->root();
        for (const auto &part : fs::path(on_server(bd, "")).lexically_relative(at)) {
            if (part.empty() || part == ".") continue;
            at /= part;
            ASSERT_EQ(0, ::chown(at.c_str(), root.st_uid, root.st_gid)) << at;
        }
    }
    // The path commands received since the last call.
    std::optional<std::vector<std::string>> new_path_commands() {
        std::optional<std::vector<std::string>> all = server_->commands();
        if (!all) return std::nullopt;
        std::vector<std::string> fresh(all->begin() + static_cast<std::ptrdiff_t>(seen_), all->end());
        seen_ = all->size();
        return path_commands(fresh);
    }

    std::unique_ptr<Server> server_;
    host::Auth auth_;
    fsu::TempDir local_;
    size_t seen_ = 0;
};

enum class Op { Upload, Download, Delete, NewSession };

struct Step {
    Op op;
    const char *remote;
    // The path commands it costs; each argument is prefixed with the backup
    // directory's prefix.
    std::vector<std::string> commands;
};

// Across new and known directories, one session and then a fresh one: the
// commands each step costs, and the files they leave.
TEST_P(Directories, ChangesOfDirectoryCostNoWalk) {
    const Step steps[] = {
        // The backup directory exists: now the session knows.
        {Op::Upload, "first.txt", {"STOR first.txt"}},
        // A refusal, one MKD per new level, the STOR again.
        {Op::Upload, "daily/d1/a", {"STOR daily/d1/a", "MKD daily", "MKD daily/d1", "STOR daily/d1/a"}},
        {Op::Upload, "daily/d1/b", {"STOR daily/d1/b"}},
        // A known directory costs nothing, a new one beside it a single MKD,
        // sent before the STOR.
        {Op::Upload, "daily/d2/a", {"MKD daily/d2", "STOR daily/d2/a"}},
        // Two new levels below a known one: one MKD each.
        {Op::Upload, "daily/d3/deep/x", {"STOR daily/d3/deep/x", "MKD daily/d3", "MKD daily/d3/deep",
                                         "STOR daily/d3/deep/x"}},
        {Op::Upload, "top.txt", {"STOR top.txt"}},
        {Op::Download, "daily/d1/a", {"SIZE daily/d1/a", "RETR daily/d1/a"}},
        {Op::Download, "daily/d3/deep/x", {"SIZE daily/d3/deep/x", "RETR daily/d3/deep/x"}},
        {Op::Delete, "daily/d1/a", {"DELE daily/d1/a"}},
        {Op::Delete, "top.txt", {"DELE top.txt"}},
        {Op::NewSession, "", {}},
        {Op::Delete, "daily/d3/deep/x", {"DELE daily/d3/deep/x"}},
        // Whatever succeeded in a directory tells the session it exists.
        {Op::Upload, "daily/d4/x", {"MKD daily/d4", "STOR daily/d4/x"}},
        {Op::Delete, "daily/d4/x", {"DELE daily/d4/x"}},
        {Op::Download, "daily/d1/b", {"SIZE daily/d1/b", "RETR daily/d1/b"}},
        // An existing directory the new session has not seen, beside a known
        // one: one MKD, refused.
        {Op::Upload, "daily/d2/b", {"MKD daily/d2", "STOR daily/d2/b"}},
        {Op::Delete, "daily/d2/b", {"DELE daily/d2/b"}},
        {Op::Delete, "daily/d2/a", {"DELE daily/d2/a"}},
        {Op::Delete, "daily/d1/b", {"DELE daily/d1/b"}},
        {Op::Delete, "first.txt", {"DELE first.txt"}},
    };
    for (const BackupDir &bd : kBackupDirs) {
        SCOPED_TRACE(bd.dir);
        make_backup_dir(bd);
        auth_.dir = bd.dir;
        host::Plugin plugin(auth_);
        ASSERT_TRUE(plugin.ok());
        auto session = std::make_unique<host::Session>(plugin);
        new_path_commands();
        for (const Step &s : steps) {
            SCOPED_TRACE(s.remote);
            std::string content = std::string("content of ") + s.remote;
            std::string remote_path = on_server(bd, s.remote);
            switch (s.op) {
                case Op::Upload: {
                    fsu::write(local_.file("up"), content);
                    host::Result r = session->upload(local_.file("up"), s.remote);
                    ASSERT_EQ(0, r.code) << r.msg;
                    EXPECT_EQ(content, fsu::read(remote_path));
                    break;
                }
                case Op::Download: {
                    host::Result r = session->download(s.remote, local_.file("down"));
                    ASSERT_EQ(0, r.code) << r.msg;
                    EXPECT_EQ(content, fsu::read(local_.file("down")));
                    break;
                }
                case Op::Delete: {
                    host::Result r = session->remove(s.remote);
                    ASSERT_EQ(0, r.code) << r.msg;
                    EXPECT_FALSE(fsu::exists(remote_path));
                    break;
                }
                case Op::NewSession: session = std::make_unique<host::Session>(plugin); break;
            }
            std::optional<std::vector<std::string>> sent = new_path_commands();
            if (!sent) continue;
            std::vector<std::string> expected;
            for (const std::string &c : s.commands) {
                size_t space = c.find(' ');
                expected.push_back(c.substr(0, space + 1) + bd.prefix + c.substr(space + 1));
            }
            // Every upload ends with the SIZE that checks what the name holds.
            if (s.op == Op::Upload) expected.push_back(std::string("SIZE ") + bd.prefix + s.remote);
            EXPECT_THAT(*sent, ElementsAreArray(expected));
        }
    }
}

// Names that URLs and FTP commands treat specially, in file and directory
// names alike, arrive byte for byte; "." segments are the server's to
// resolve (a ".." segment is refused before any request).
TEST_P(Directories, NamesStayByteExact) {
    const struct {
        const char *remote;
        const char *stored;  // where the server keeps it, below the backup directory
    } kNames[] = {
        {"sp ace/a b.txt", "sp ace/a b.txt"},
        {"h#x/q?x.txt", "h#x/q?x.txt"},
        {"pct%41/p%41%zz.txt", "pct%41/p%41%zz.txt"},
        {"semi;type=a/s;type=a.txt", "semi;type=a/s;type=a.txt"},
        {"caf\xc3\xa9/\xc3\xa9t\xc3\xa9.txt", "caf\xc3\xa9/\xc3\xa9t\xc3\xa9.txt"},
        {"..x/..y", "..x/..y"},
        {"dot/./in.txt", "dot/in.txt"},
    };
    std::string content = "line one\r\nline two\n";
    content += std::string("\0\xff", 2);
    fsu::write(local_.file("src"), content);
    for (const BackupDir &bd : {kBackupDirs[0], kBackupDirs[2]}) {
        SCOPED_TRACE(bd.dir);
        make_backup_dir(bd);
        auth_.dir = bd.dir;
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        for (const auto &n : kNames) {
            SCOPED_TRACE(n.remote);
            host::Result up = session.upload(local_.file("src"), n.remote);
            ASSERT_EQ(0, up.code) << up.msg;
            EXPECT_EQ(content, fsu::read(on_server(bd, n.stored)));
            host::Result down = session.download(n.remote, local_.file("back"));
            ASSERT_EQ(0, down.code) << down.msg;
            EXPECT_EQ(content, fsu::read(local_.file("back")));
        }
        host::Session fresh(plugin);
        for (const auto &n : kNames) {
            SCOPED_TRACE(n.remote);
            host::Result del = fresh.remove(n.remote);
            EXPECT_EQ(0, del.code) << del.msg;
            EXPECT_FALSE(fsu::exists(on_server(bd, n.stored)));
        }
    }
}

// A download or delete in a missing directory says the directory is missing,
// and the check that found it out leaves the session where it was.
TEST_P(Directories, MissingDirectoriesKeepTheirCodes) {
    for (const BackupDir &bd : kBackupDirs) {
        SCOPED_TRACE(bd.dir);
        make_backup_dir(bd);
        auth_.dir = bd.dir;
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        fsu::write(local_.file("src"), "here");
        ASSERT_EQ(0, session.upload(local_.file("src"), "there/file").code);
        const struct {
            Op op;
            const char *remote;
            int code;
        } kCases[] = {
            {Op::Download, "nosuch/file", 9},  {Op::Delete, "nosuch/file", 9},
            {Op::Download, "there/nosuch", 78}, {Op::Delete, "there/nosuch", 21},
            {Op::Download, "there/no/file", 9}, {Op::Delete, "nosuch", 21},
        };
        for (const auto &c : kCases) {
            SCOPED_TRACE(c.remote);
            host::Result r = c.op == Op::Download ? session.download(c.remote, local_.file("down"))
                                                  : session.remove(c.remote);
            EXPECT_EQ(c.code, r.code) << r.msg;
            // Relative names still resolve from the backup directory.
            ASSERT_EQ(0, session.upload(local_.file("src"), "after.txt").code);
            EXPECT_TRUE(fsu::exists(on_server(bd, "after.txt")));
            ASSERT_EQ(0, session.remove("after.txt").code);
            EXPECT_FALSE(fsu::exists(on_server(bd, "after.txt")));
        }
        EXPECT_EQ(0, session.remove("there/file").code);
    }
}

// A listing of a missing directory is 9 on every server, and the reply the
// log quotes is the refusal that decided it: the CWD's where the listing
// itself came back empty (vsftpd's "226 Directory send OK.").
TEST_P(Directories, MissingDirectoryQuotesTheRefusal) {
    host::Plugin plugin(auth_);
    testlog::FixedLogWatch log;
    host::Result r = plugin.list("nosuch");
    EXPECT_EQ(9, r.code) << r.msg;
    std::vector<std::string> replies;
    for (const auto &l : log.lines()) {
        size_t at = l.find("LIST  nosuch server reply: ");
        if (at != std::string::npos) replies.push_back(l.substr(at + 27));
    }
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ('5', replies[0][0]) << replies[0];
}

// A source large enough to have the name's time asked before its STOR
// (8 MiB, the size from which a cut upload can be continued) goes into new
// directories as a small one does: the pre-transfer command must not hide
// the STOR's refusal that makes the directories (ProFTPD over TLS).
TEST_P(Directories, LargeUploadIntoNewDirectories) {
    const std::string content = fsu::pattern(8u << 20, 3);
    fsu::write(local_.file("big"), content);
    for (const BackupDir &bd : kBackupDirs) {
        SCOPED_TRACE(bd.dir);
        make_backup_dir(bd);
        auth_.dir = bd.dir;
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        host::Result r = session.upload(local_.file("big"), "new/day/big.bin");
        ASSERT_EQ(0, r.code) << r.msg;
        EXPECT_TRUE(fsu::read(on_server(bd, "new/day/big.bin")) == content) << "the server's copy differs";
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, Directories, testing::ValuesIn(kServers),
                         [](const testing::TestParamInfo<Kind> &p) { return std::string(p.param.name); });

// Refusals that no directory can cure, on the scripted server.
class RefusedDirectories : public testing::Test {
  protected:
    void SetUp() override {
        testlog::ensure_fixed_log_dir();
        auth_.port = server_.port();
        fsu::write(local_.file("src"), "x");
    }
    size_t count(const std::string &verb) const {
        size_t n = 0;
        for (const auto &c : server_.commands()) n += c.rfind(verb + " ", 0) == 0;
        return n;
    }

    testsrv::ScriptedServer server_;
    host::Auth auth_;
    fsu::TempDir local_;
};

// A STOR refused whatever exists is sent at most twice per attempt, with one
// round of MKDs between, and fails with the refusal's code.
TEST_F(RefusedDirectories, RefusedStoreDoesNotLoop) {
    auth_.retries = 1;
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    server_.set_faults(R"({"replies": [{"cmd": "STOR", "code": 550}]})");
    EXPECT_EQ(25, session.upload(local_.file("src"), "new/x").code);
    EXPECT_EQ(4u, count("STOR"));
    EXPECT_EQ(2u, count("MKD"));

    server_.clear_commands();
    EXPECT_EQ(25, session.upload(local_.file("src"), "x").code);
    EXPECT_EQ(2u, count("STOR")) << "no directory to make: no second STOR";
    EXPECT_EQ(0u, count("MKD"));
}

// A directory the session knows may vanish behind its back.
TEST_F(RefusedDirectories, KnownDirectoryRemovedBehindTheSession) {
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    ASSERT_EQ(0, session.upload(local_.file("src"), "gone/a").code);
    ASSERT_EQ(0, std::system(("rm -r '" + server_.root() + "/gone'").c_str()));
    host::Result r = session.upload(local_.file("src"), "gone/b");
    EXPECT_EQ(0, r.code) << r.msg;
    EXPECT_EQ("x", fsu::read(server_.root() + "/gone/b"));
}

// A reply that libcurl cannot read (a weird EPSV reply here) leaves the
// control connection out of step; it is no refusal of the STOR, so the
// attempt fails, and its retry runs on a new connection.
TEST_F(RefusedDirectories, ConnectionOutOfStepIsReplaced) {
    auth_.retries = 1;
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    server_.set_faults(R"({"replies": [{"cmd": "EPSV", "code": 229, "text": "Entering nowhere", "count": 1}]})");
    host::Result r = session.upload(local_.file("src"), "step/a");
    EXPECT_EQ(0, r.code) << r.msg;
    EXPECT_EQ("x", fsu::read(server_.root() + "/step/a"));
    EXPECT_EQ(0, session.upload(local_.file("src"), "step/b").code);
    EXPECT_EQ("x", fsu::read(server_.root() + "/step/b"));
    EXPECT_EQ(2u, count("USER"));
    EXPECT_EQ(1u, count("MKD"));
}

}  // namespace
