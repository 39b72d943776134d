// SPDX-License-Identifier: Apache-2.0
// A retry that continues, on each server users run, and only on proof: a
// download whose earlier attempt kept a prefix asks for the rest (REST +
// RETR, the overlap compared) when the file's time or the server's checksum
// says it is the same file, and checks the 150's figure, which servers give
// for the whole file or the rest; an upload whose earlier attempt left a
// prefix on the server appends the rest (APPE) once its last KiB read back or
// the server's checksum matches, and verifies it. Settings that change what a
// retry meets run too: ProFTPD's HiddenStores (an older file stays under the
// name) and mod_digest (checksum commands), Pure-FTPd's --notruncate (an
// APPE leaves only the appended bytes). The earlier attempt's state is set up
// directly (the cut itself is the scripted server's,
// tests/integration/resume_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <cstring>
#include <memory>
#include <string>

#include "fs_util.h"
#include "ftp_logger.h"
#include "ftp_request.h"
#include "ftp_response.h"
#include "ftp_resume.h"
#include "ftp_retry.h"
#include "ftp_session.h"
#include "ftp_download.h"
#include "log_capture.h"
#include "server_matrix.h"
#include "test_servers.h"

namespace {

constexpr size_t kSize = 300000;
constexpr size_t kKept = 120000;

// A file's modification time as MDTM gives it (UTC).
std::string mdtm_of(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "";
    struct tm tm {};
    gmtime_r(&st.st_mtime, &tm);
    char out[24];
    std::strftime(out, sizeof out, "%Y%m%d%H%M%S", &tm);
    return out;
}

void set_mtime(const std::string &path, time_t when) {
    struct timespec t[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), t, 0));
}

// The state and checks shared by every server setting.
class ResumeFixture {
  protected:
    void connect(const testsrv::AnyServer &server, const host::Auth &a) {
        testlog::ensure_fixed_log_dir();
        std::snprintf(ftp_.host, sizeof ftp_.host, "%s", a.host.c_str());
        std::snprintf(ftp_.username, sizeof ftp_.username, "%s", a.user.c_str());
        std::snprintf(ftp_.password, sizeof ftp_.password, "%s", a.password.c_str());
        std::snprintf(ftp_.backup_directory, sizeof ftp_.backup_directory, "/");
        ftp_.port = a.port;
        ftp_.connection_timeout = 5;
        ftp_.secure_ssl = a.tls;
        ftp_.passive_ftp = a.passive;
        ftp_.trials_count = 1;  // the continuing attempt must succeed on its own
        (void)server;
        ASSERT_TRUE(ks_logger_init(testlog::kFixedLogPath));
        // Small files here stand for large ones: their prefixes are read back.
        saved_min_upload_ = g_ftp_resume_min_upload;
        g_ftp_resume_min_upload = 0;
        session_ = ftp_session_new();
        ASSERT_NE(nullptr, session_);
    }
    void disconnect() {
        g_ftp_resume_min_upload = saved_min_upload_;
        ftp_session_free(session_);
        ks_logger_close();
    }
    bool logged(const std::string &text) const {
        for (const auto &l : log_.lines()) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // What a cut download attempt of r.bin left: kept bytes of content, the
    // size the server gave and the time it had before the RETR; then the
    // MDTM asked right after the failure. A new version renamed over the
    // file during that attempt (replacement) shows at once.
    FtpRequestPtr cut_download(const std::string &content, long long size, const std::string *replacement = nullptr) {
        FtpRequestPtr req(ftp_cmdrequest_init(&ftp_, RT_DOWNLOAD, local_.file("r.bin").c_str(), "r.bin"));
        if (!req || std::fwrite(content.data(), 1, kKept, req->file) != kKept) return nullptr;
        req->resume.kept = kKept;
        req->resume.size = size;
        req->resume.mtime_known = true;
        std::snprintf(req->resume.mtime, sizeof req->resume.mtime, "%s", mdtm_of(server_->root() + "/r.bin").c_str());
        if (replacement != nullptr) {
            std::string staged = server_->root() + "/r.bin.new";
            server_->put("r.bin.new", *replacement);
            set_mtime(staged, time(nullptr) + 10);
            if (std::rename(staged.c_str(), (server_->root() + "/r.bin").c_str()) != 0) return nullptr;
        }
        ftp_probe_download_time(&ftp_, session_, req.get());
        return req;
    }
    // What a cut upload attempt of src to u.bin left: its STOR taken, this far
    // read, the name's time before it ("": no file).
    FtpRequestPtr cut_upload(const std::string &before) {
        FtpRequestPtr req(ftp_cmdrequest_init(&ftp_, RT_UPLOAD, local_.file("src").c_str(), "u.bin"));
        if (!req) return nullptr;
        req->resume.stored = true;
        req->resume.sent_end = kKept + 65536;
        req->resume.mtime_known = true;
        std::snprintf(req->resume.mtime, sizeof req->resume.mtime, "%s", before.c_str());
        return req;
    }
    // The retry of src after a cut that left its first kKept bytes of
    // content on the server, under a name that held no file before.
    CmdResponse retry_own_prefix(const std::string &content) {
        fsu::write(local_.file("src"), content);
        server_->put("u.bin", content.substr(0, kKept));
        FtpRequestPtr req = cut_upload("");
        if (!req) return ftp_response_error_str(RC_ERROR, "no request");
        return ftp_send_req_retry(&ftp_, req.get(), session_);
    }

    std::unique_ptr<testsrv::AnyServer> server_;
    long long saved_min_upload_ = 0;
    FTPInfo ftp_ {};
    FtpSession *session_ = nullptr;
    fsu::TempDir local_;
    testlog::FixedLogWatch log_;
};

class ResumeOnServer : public testing::TestWithParam<matrix::Target>, public ResumeFixture {
  protected:
    void SetUp() override {
        std::string why = matrix::unavailable(GetParam());
        if (!why.empty()) GTEST_SKIP() << why;
        server_ = matrix::start(GetParam());
        connect(*server_, matrix::auth(GetParam(), *server_));
    }
    void TearDown() override {
        if (server_) disconnect();
    }
};

TEST_P(ResumeOnServer, DownloadAsksForTheRestOfTheSameFile) {
    const std::string content = fsu::pattern(kSize, 4);
    const std::string other = fsu::pattern(kSize, 5);
    // A new version of a fixed-size file: its first and last 64 KiB rewritten.
    std::string version = content;
    for (size_t i = 0; i < version.size(); ++i) {
        if (i < 65536 || i + 65536 >= version.size()) version[i] = static_cast<char>(version[i] ^ 0x5A);
    }
    const struct {
        const char *name;
        bool grows;     // another size
        bool replaced;  // another file of the same size, newer, between the attempts
        bool continues;
        bool during = false;  // the new version renamed over the file during the cut attempt
    } kCases[] = {
        {"the same file", false, false, true},
        {"another size", true, false, false},
        {"replaced by one of the same size", false, true, false},
        {"a new version renamed over it during the cut attempt", false, false, false, true},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        server_->put("r.bin", content);
        FtpRequestPtr req = cut_download(content, c.grows ? kSize + 7 : kSize, c.during ? &version : nullptr);
        ASSERT_TRUE(req);
        if (c.replaced) {
            server_->put("r.bin", other);
            set_mtime(server_->root() + "/r.bin", time(nullptr) + 10);
        }
        CmdResponse r = ftp_send_req_retry(&ftp_, req.get(), session_);
        ASSERT_EQ(RC_OK, r.code) << r.result_msg;
        ASSERT_TRUE(ftp_request_commit_download(req.get()));
        const std::string &expected = c.replaced ? other : c.during ? version : content;
        EXPECT_TRUE(fsu::read(local_.file("r.bin")) == expected) << "the restore differs";
        if (c.during) {
            // The MDTM right after the failure already disowns the kept bytes.
            EXPECT_TRUE(logged("r.bin: the 120000 bytes kept are dropped (the file's modification time is now "));
            continue;
        }
        EXPECT_TRUE(logged("r.bin continuing at byte 120000 of "));
        EXPECT_EQ(!c.continues, logged("r.bin: the file changed, starting over from byte 0"));
    }
}

TEST_P(ResumeOnServer, UploadAppendsTheRest) {
    const std::string content = fsu::pattern(kSize, 6);
    CmdResponse r = retry_own_prefix(content);
    ASSERT_EQ(RC_OK, r.code) << r.result_msg;
    EXPECT_TRUE(fsu::read(server_->root() + "/u.bin") == content) << "the server's copy differs";
    EXPECT_TRUE(logged("u.bin continuing at byte 120000 of 300000"));
    // ProFTPD refuses APPE unless AllowStoreRestart is on: the whole file goes again.
    bool appends = GetParam().kind != testsrv::Kind::Proftpd;
    EXPECT_EQ(!appends, logged("u.bin: APPE refused"));
}

// An upload whose data connection the network resets part-way, into the
// directory the host keeps its backups in (one the session has not met yet):
// the server answers the cut as it does (vsftpd and pyftpdlib 426, Pure-FTPd
// 451, or nothing libcurl reads before its send fails), the retry continues
// where the server's copy ends, or sends the whole file where APPE is refused
// (ProFTPD by default), saying why.
TEST_P(ResumeOnServer, UploadCutByTheNetworkIsContinued) {
    if (!GetParam().passive) GTEST_SKIP() << "active mode cannot go through the proxy";
    constexpr long long kCutAt = 1 << 20;
    const std::string content = fsu::pattern(4 << 20, 13);
    fsu::write(local_.file("src"), content);
    server_->make_dirs("backups");
    testsrv::CuttingProxy proxy(kCutAt);
    ASSERT_EQ(0, setenv("FTPD_PROXY", proxy.url().c_str(), 1));
    ftp_.trials_count = 2;
    FtpRequestPtr req(ftp_cmdrequest_init(&ftp_, RT_UPLOAD, local_.file("src").c_str(), "backups/u.bin"));
    ASSERT_TRUE(req);
    CmdResponse r = ftp_send_req_retry(&ftp_, req.get(), session_);
    unsetenv("FTPD_PROXY");
    ASSERT_EQ(RC_OK, r.code) << r.result_msg;
    EXPECT_EQ(1, proxy.cuts());
    EXPECT_TRUE(fsu::read(server_->root() + "/backups/u.bin") == content) << "the server's copy differs";
    EXPECT_TRUE(logged("backups/u.bin continuing at byte "));
    EXPECT_EQ(GetParam().kind == testsrv::Kind::Proftpd, logged("u.bin: APPE refused"));
}

INSTANTIATE_TEST_SUITE_P(Servers, ResumeOnServer, testing::ValuesIn(matrix::targets()), matrix::target_name);

}  // namespace

namespace {

// One server with settings of its own, beside the matrix.
struct Setting {
    std::string name;  // "proftpd_hidden_stores": the ctest entry of its kind runs it
    testsrv::Kind kind;
    std::string proftpd_config;
    std::vector<std::string> pureftpd_args;
};

void PrintTo(const Setting &s, std::ostream *os) { *os << s.name; }

class ResumeOnSetting : public testing::TestWithParam<Setting>, public ResumeFixture {
  protected:
    void SetUp() override {
        std::string why;
        if (!testsrv::have(GetParam().kind, &why)) GTEST_SKIP() << why;
        if (GetParam().kind == testsrv::Kind::Proftpd) {
            testsrv::Proftpd::Options o;
            o.extra_config = GetParam().proftpd_config;
            server_ = testsrv::start_server(o);
        } else {
            testsrv::PureFtpd::Options o;
            o.extra_args = GetParam().pureftpd_args;
            server_ = testsrv::start_server(o);
        }
        host::Auth a;
        a.port = server_->port();
        connect(*server_, a);
    }
    void TearDown() override {
        if (server_) disconnect();
    }
    bool digests() const { return GetParam().proftpd_config.find("mod_digest") != std::string::npos; }
    bool hidden() const { return GetParam().proftpd_config.find("HiddenStores on") != std::string::npos; }
    bool notruncate() const { return !GetParam().pureftpd_args.empty(); }
};

// What the name holds after a cut upload on a server that keeps uploads
// hidden until complete is yesterday's shorter file: it is never continued.
TEST_P(ResumeOnSetting, OlderFileUnderTheNameIsNotContinued) {
    if (!hidden()) GTEST_SKIP() << "HiddenStores off";
    const std::string content = fsu::pattern(kSize, 7);
    fsu::write(local_.file("src"), content);
    server_->put("u.bin", std::string(kKept, 'o'));
    set_mtime(server_->root() + "/u.bin", time(nullptr) - 86400);
    // The time the STOR found under the name is the older file's own.
    FtpRequestPtr req = cut_upload(mdtm_of(server_->root() + "/u.bin"));
    ASSERT_TRUE(req);
    CmdResponse r = ftp_send_req_retry(&ftp_, req.get(), session_);
    ASSERT_EQ(RC_OK, r.code) << r.result_msg;
    EXPECT_TRUE(fsu::read(server_->root() + "/u.bin") == content) << "the server's copy differs";
    EXPECT_TRUE(logged("u.bin: nothing proves the 120000 bytes under the name this upload's"));
}

// A prefix that is this upload's is continued where the server lets APPE
// through; one that writes every upload anew leaves only the appended
// bytes, and the next try sends the whole file.
TEST_P(ResumeOnSetting, OwnPrefixIsContinued) {
    const std::string content = fsu::pattern(kSize, 8);
    ftp_.trials_count = 2;
    CmdResponse r = retry_own_prefix(content);
    ASSERT_EQ(RC_OK, r.code) << r.result_msg;
    EXPECT_TRUE(fsu::read(server_->root() + "/u.bin") == content) << "the server's copy differs";
    EXPECT_TRUE(logged("u.bin continuing at byte 120000 of 300000"));
    // Only the first attempt failed: the APPE that replaced.
    EXPECT_EQ(notruncate(), logged("Try 1 / 2 UPLOAD"));
    if (notruncate()) {
        EXPECT_TRUE(logged("upload: the server holds 180000 bytes under u.bin, 300000 were sent"));
    }
}

// With checksum commands a transfer is verified by them, and a download
// continues only where the server's checksum of the kept range matches; the
// overlap catches a file rewritten with its size and time kept, which
// ProFTPD's digest cache would answer for the old one.
TEST_P(ResumeOnSetting, ChecksumsVerifyAndProve) {
    if (!digests()) GTEST_SKIP() << "no mod_digest";
    const std::string content = fsu::pattern(kSize, 9);
    fsu::write(local_.file("src"), content);
    FtpRequestPtr up(ftp_cmdrequest_init(&ftp_, RT_UPLOAD, local_.file("src").c_str(), "u.bin"));
    ASSERT_TRUE(up);
    CmdResponse r = ftp_send_req_retry(&ftp_, up.get(), session_);
    ASSERT_EQ(RC_OK, r.code) << r.result_msg;
    EXPECT_THAT(server_->log(), testing::HasSubstr("XSHA256 u.bin"));
    // Another file of the same size under the name at once: the server may
    // answer the first one's digest from its cache (same path, same second);
    // the retry, on a new connection, gets this one's and takes it as stored.
    const std::string second = fsu::pattern(kSize, 11);
    fsu::write(local_.file("src"), second);
    ftp_.trials_count = 2;
    FtpRequestPtr again(ftp_cmdrequest_init(&ftp_, RT_UPLOAD, local_.file("src").c_str(), "u.bin"));
    ASSERT_TRUE(again);
    r = ftp_send_req_retry(&ftp_, again.get(), session_);
    ASSERT_EQ(RC_OK, r.code) << r.result_msg;
    EXPECT_TRUE(fsu::read(server_->root() + "/u.bin") == second) << "the server's copy differs";
    ftp_.trials_count = 1;
    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced, size and time kept" : "the same file");
        server_->put("r.bin", content);
        FtpRequestPtr req = cut_download(content, kSize);
        ASSERT_TRUE(req);
        const std::string other = fsu::pattern(kSize, 10);
        if (replaced) {
            struct stat st {};
            ASSERT_EQ(0, stat((server_->root() + "/r.bin").c_str(), &st));
            server_->put("r.bin", other);
            set_mtime(server_->root() + "/r.bin", st.st_mtime);
        }
        r = ftp_send_req_retry(&ftp_, req.get(), session_);
        ASSERT_EQ(RC_OK, r.code) << r.result_msg;
        ASSERT_TRUE(ftp_request_commit_download(req.get()));
        EXPECT_TRUE(fsu::read(local_.file("r.bin")) == (replaced ? other : content)) << "the restore differs";
        EXPECT_EQ(replaced, logged("r.bin: the file changed"));
    }
}

const Setting kSettings[] = {
    {"proftpd_hidden_stores", testsrv::Kind::Proftpd, "HiddenStores on\nAllowStoreRestart on\n", {}},
    {"proftpd_hidden_stores_digest", testsrv::Kind::Proftpd,
     "HiddenStores on\nAllowStoreRestart on\nLoadModule mod_digest.c\n", {}},
    {"proftpd_digest", testsrv::Kind::Proftpd, "AllowStoreRestart on\nLoadModule mod_digest.c\n", {}},
    {"pureftpd_notruncate", testsrv::Kind::PureFtpd, "", {"-0"}},
};

INSTANTIATE_TEST_SUITE_P(Settings, ResumeOnSetting, testing::ValuesIn(kSettings),
                         [](const testing::TestParamInfo<Setting> &p) { return p.param.name; });

}  // namespace
