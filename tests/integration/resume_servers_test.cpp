// A retry that continues, on each server users run: a download whose earlier
// attempt kept a prefix asks for the rest (REST + RETR) and checks the 150's
// figure, which servers give for the whole file or the rest; an upload whose
// earlier attempt left a prefix on the server appends the rest (APPE) and
// verifies it with SIZE. The earlier attempt's state is set up directly (the
// cut itself is the scripted server's, tests/integration/resume_test.cpp).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "fs_util.h"
#include "ftp_logger.h"
#include "ftp_request.h"
#include "ftp_retry.h"
#include "ftp_session.h"
#include "log_capture.h"
#include "server_matrix.h"
#include "test_servers.h"

namespace {

constexpr size_t kSize = 300000;
constexpr size_t kKept = 120000;

class ResumeOnServer : public testing::TestWithParam<matrix::Target> {
  protected:
    void SetUp() override {
        testlog::ensure_fixed_log_dir();
        std::string why = matrix::unavailable(GetParam());
        if (!why.empty()) GTEST_SKIP() << why;
        server_ = matrix::start(GetParam());
        host::Auth a = matrix::auth(GetParam(), *server_);
        std::snprintf(ftp_.host, sizeof ftp_.host, "%s", a.host.c_str());
        std::snprintf(ftp_.username, sizeof ftp_.username, "%s", a.user.c_str());
        std::snprintf(ftp_.password, sizeof ftp_.password, "%s", a.password.c_str());
        std::snprintf(ftp_.backup_directory, sizeof ftp_.backup_directory, "/");
        ftp_.port = a.port;
        ftp_.connection_timeout = 5;
        ftp_.secure_ssl = a.tls;
        ftp_.passive_ftp = a.passive;
        ftp_.trials_count = 1;  // the continuing attempt must succeed on its own
        ASSERT_TRUE(ks_logger_init(testlog::kFixedLogPath));
        session_ = ftp_session_new();
        ASSERT_NE(nullptr, session_);
    }
    void TearDown() override {
        ftp_session_free(session_);
        ks_logger_close();
    }
    bool logged(const std::string &text) const {
        for (const auto &l : log_.lines()) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }

    FTPInfo ftp_ {};
    FtpSession *session_ = nullptr;
    std::unique_ptr<testsrv::AnyServer> server_;
    fsu::TempDir local_;
    testlog::FixedLogWatch log_;
};

TEST_P(ResumeOnServer, DownloadAsksForTheRest) {
    const std::string content = fsu::pattern(kSize, 4);
    for (bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "the file changed" : "the same file");
        server_->put("r.bin", content);
        FtpRequestPtr req(ftp_cmdrequest_init(&ftp_, RT_DOWNLOAD, local_.file("r.bin").c_str(), "r.bin"));
        ASSERT_TRUE(req);
        // What a cut attempt kept; a changed file is told by its other size.
        ASSERT_EQ(kKept, std::fwrite(content.data(), 1, kKept, req->file));
        req->resume.kept = kKept;
        req->resume.size = changed ? kSize + 7 : kSize;
        CmdResponse r = ftp_send_req_retry(&ftp_, req.get(), session_);
        ASSERT_EQ(RC_OK, r.code) << r.result_msg;
        ASSERT_TRUE(ftp_request_commit_download(req.get()));
        EXPECT_TRUE(fsu::read(local_.file("r.bin")) == content) << "the restore differs";
        EXPECT_TRUE(logged("r.bin continuing at byte 120000 of "));
        EXPECT_EQ(changed, logged("r.bin: the file changed, starting over from byte 0"));
    }
}

TEST_P(ResumeOnServer, UploadAppendsTheRest) {
    const std::string content = fsu::pattern(kSize, 6);
    fsu::write(local_.file("src"), content);
    server_->put("u.bin", content.substr(0, kKept));
    FtpRequestPtr req(ftp_cmdrequest_init(&ftp_, RT_UPLOAD, local_.file("src").c_str(), "u.bin"));
    ASSERT_TRUE(req);
    // A cut attempt's STOR was taken and had read this far.
    req->resume.stored = true;
    req->resume.sent_end = kKept + 65536;
    CmdResponse r = ftp_send_req_retry(&ftp_, req.get(), session_);
    ASSERT_EQ(RC_OK, r.code) << r.result_msg;
    EXPECT_TRUE(fsu::read(server_->root() + "/u.bin") == content) << "the server's copy differs";
    EXPECT_TRUE(logged("u.bin continuing at byte 120000 of 300000"));
    // ProFTPD refuses APPE unless AllowStoreRestart is on: the whole file goes again.
    bool appends = GetParam().kind != testsrv::Kind::Proftpd;
    EXPECT_EQ(!appends, logged("u.bin: APPE refused"));
}

INSTANTIATE_TEST_SUITE_P(Servers, ResumeOnServer, testing::ValuesIn(matrix::targets()), matrix::target_name);

}  // namespace
