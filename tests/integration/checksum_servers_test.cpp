// SPDX-License-Identifier: Apache-2.0
// Checksum commands that FEAT offers and the server then refuses for a file,
// on real ProFTPD with mod_digest: DigestMaxSize refuses whole-file digests
// of large files, a <Limit> refuses them all, and the X commands split their
// argument at spaces (501 for "sp ace.bin"). Each transfer is then checked by
// its sizes in the same attempt, is sent once, and ends whole with a 0; the
// session goes on asking the checksum where it is answered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fs_util.h"
#include "log_capture.h"
#include "plugin_host.h"
#include "server_matrix.h"
#include "test_servers.h"

using testing::HasSubstr;
using testing::Not;

namespace {

// Above the DigestMaxSize of the settings, and below it.
constexpr size_t kLarge = 2000000;
constexpr size_t kSmall = 5000;

class ChecksumServers : public testing::TestWithParam<matrix::Target> {
  protected:
    void SetUp() override {
        testlog::ensure_fixed_log_dir();
        std::string why = matrix::unavailable(GetParam());
        if (!why.empty()) GTEST_SKIP() << why;
        server_ = matrix::start(GetParam());
        auth_ = matrix::auth(GetParam(), *server_);
        auth_.retries = 2;
    }
    // How often the server's command log holds the command line, quoted as it logs it.
    size_t count(const std::string &command) const {
        std::string log = server_->log();
        size_t n = 0;
        for (size_t at = log.find("\"" + command + "\""); at != std::string::npos;
             at = log.find("\"" + command + "\"", at + 1)) {
            ++n;
        }
        return n;
    }
    bool logged(const std::string &text) const {
        for (const auto &l : log_.lines()) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
    bool max_size() const { return GetParam().setting == "digest_max_size"; }
    bool denied() const { return GetParam().setting == "digest_denied"; }

    std::unique_ptr<testsrv::AnyServer> server_;
    host::Auth auth_;
    fsu::TempDir local_;
    testlog::FixedLogWatch log_;
};

// Large first, so that a refusal for its size is seen before the small file
// is sent; the name with a space is small.
TEST_P(ChecksumServers, RefusedChecksumsLeaveTheSizes) {
    const struct {
        const char *name;
        size_t size;
        bool refused;  // the checksum of the whole file is refused
    } kFiles[] = {
        {"big.bin", kLarge, max_size() || denied()},
        {"small.bin", kSmall, denied()},
        {"sp ace.bin", kSmall, true},
    };
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    for (const auto &f : kFiles) {
        SCOPED_TRACE(f.name);
        const std::string content = fsu::pattern(f.size, static_cast<unsigned>(f.size + f.name[0]));
        fsu::write(local_.file("src"), content);
        host::Result up = session.upload(local_.file("src"), f.name);
        ASSERT_EQ(0, up.code) << up.msg;
        EXPECT_TRUE(fsu::read(server_->root() + "/" + f.name) == content) << "the server's copy differs";
        EXPECT_EQ(1u, count(std::string("STOR ") + f.name)) << "sent more than once";
        host::Result down = session.download(f.name, local_.file("back"));
        ASSERT_EQ(0, down.code) << down.msg;
        EXPECT_TRUE(fsu::read(local_.file("back")) == content) << "the restore differs";
        EXPECT_EQ(1u, count(std::string("RETR ") + f.name));
        // The checksum was asked for each file; a refused one left the sizes.
        EXPECT_EQ(2u, count(std::string("XSHA256 ") + f.name));
        EXPECT_EQ(f.refused, logged(std::string(f.name) + ": the server's checksum answer is no digest"));
    }
    // A limit by size refuses the large file only: the small one was still
    // checked by the checksum, no SIZE after its upload.
    if (max_size()) {
        EXPECT_EQ(1u, count("SIZE small.bin")) << "only the download's SIZE";
    }
    for (const auto &l : log_.lines()) EXPECT_THAT(l, Not(HasSubstr("Error:")));
}

INSTANTIATE_TEST_SUITE_P(Digests, ChecksumServers, testing::ValuesIn(matrix::digest_targets()),
                         matrix::target_name);

}  // namespace
