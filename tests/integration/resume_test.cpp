// Retries that continue where a cut attempt stopped, against the scripted
// server: it cuts the data connection after a number of bytes, refuses REST,
// changes the file between two attempts or keeps no partial upload, and logs
// how many bytes each data connection moved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs_util.h"
#include "plugin_host.h"
#include "scripted_suite.h"

using testing::Contains;
using testing::HasSubstr;
using testing::Not;

namespace {

constexpr size_t kSize = 1 << 20;
constexpr size_t kCut = 600000;

class Resume : public ScriptedSuite {
  protected:
    void SetUp() override {
        ScriptedSuite::SetUp();
        auth_.retries = 1;  // two attempts
    }
    std::vector<std::string> verbs(const std::string &verb) const {
        std::vector<std::string> out;
        for (const auto &c : server_->command_lines()) {
            if (c.rfind(verb, 0) == 0) out.push_back(c);
        }
        return out;
    }
    // Payload bytes the data connections moved, both ways.
    size_t data_bytes() const {
        size_t total = 0;
        for (const auto &c : server_->commands()) {
            size_t sent = c.find(" sent="), received = c.find(" received=");
            if (c.rfind("# DATA ", 0) != 0 || sent == std::string::npos || received == std::string::npos) continue;
            total += std::stoul(c.substr(sent + 6)) + std::stoul(c.substr(received + 10));
        }
        return total;
    }
    bool logged(const std::string &text) const {
        for (const auto &l : log_.lines()) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

TEST_F(Resume, CutDownloadContinues) {
    const struct {
        const char *name;
        const char *faults;
        std::string expected;  // what the restore holds
        bool continues;        // the second RETR followed REST and moved only the rest
    } kCases[] = {
        {"cut", R"({"drop_data_after": {"bytes": 600000, "cmds": ["RETR"], "count": 1}})", fsu::pattern(kSize), true},
        {"REST refused",
         R"({"drop_data_after": {"bytes": 600000, "cmds": ["RETR"], "count": 1},
             "replies": [{"cmd": "REST", "code": 502}]})",
         fsu::pattern(kSize), false},
        {"file changed between the attempts",
         R"({"drop_data_after": {"bytes": 600000, "cmds": ["RETR"], "count": 1, "append": "new tail"}})",
         fsu::pattern(kSize) + "new tail", false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        server_->clear_commands();
        fsu::write(server_->root() + "/big.bin", fsu::pattern(kSize));
        server_->set_faults(c.faults);
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        host::Result r = session.download("big.bin", local_.file("big.bin"));
        ASSERT_EQ(0, r.code) << r.msg;
        EXPECT_TRUE(fsu::read(local_.file("big.bin")) == c.expected) << "the restore differs";
        EXPECT_THAT(verbs("REST"), Contains("REST 600000"));
        EXPECT_TRUE(logged("continuing at byte 600000 of 1048576"));
        size_t moved = data_bytes();
        if (c.continues) {
            EXPECT_EQ(kSize, moved);
        } else {
            EXPECT_GE(moved, kCut + c.expected.size());
        }
    }
}

TEST_F(Resume, CutUploadContinues) {
    const struct {
        const char *name;
        const char *faults;
        bool continues;  // APPE of the rest, not a second STOR
                         // (a refused APPE is followed by the STOR in the same attempt)
    } kCases[] = {
        {"cut", R"({"drop_data_after": {"bytes": 600000, "cmds": ["STOR"], "count": 1}})", true},
        {"partial upload removed by the server",
         R"({"drop_data_after": {"bytes": 600000, "cmds": ["STOR"], "count": 1, "remove": true}})", false},
        {"size of the partial upload unknown",
         R"({"drop_data_after": {"bytes": 600000, "cmds": ["STOR"], "count": 1},
             "replies": [{"cmd": "SIZE", "code": 502, "count": 1}]})",
         false},
        {"APPE refused",
         R"({"drop_data_after": {"bytes": 600000, "cmds": ["STOR"], "count": 1},
             "replies": [{"cmd": "APPE", "code": 502}]})",
         false},
    };
    fsu::write(local_.file("src"), fsu::pattern(kSize, 5));
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        server_->clear_commands();
        server_->set_faults(c.faults);
        host::Plugin plugin(auth_);
        host::Session session(plugin);
        host::Result r = session.upload(local_.file("src"), "up.bin");
        ASSERT_EQ(0, r.code) << r.msg;
        EXPECT_TRUE(fsu::read(server_->root() + "/up.bin") == fsu::pattern(kSize, 5)) << "the server's copy differs";
        EXPECT_EQ(c.continues, !verbs("APPE").empty() && verbs("STOR").size() == 1);
        if (c.continues) {
            EXPECT_TRUE(logged("continuing at byte "));
            EXPECT_LE(data_bytes(), kSize + 256 * 1024) << "more than the rest and one buffer";
        }
    }
}

// A prefix the server holds that this request did not send is never continued:
// an earlier file under the name, with the first attempt failing before STOR.
TEST_F(Resume, ForeignPrefixIsReplaced) {
    fsu::write(server_->root() + "/up.bin", std::string(1000, 'o'));
    fsu::write(local_.file("src"), fsu::pattern(kSize, 9));
    server_->set_faults(R"({"replies": [{"cmd": "STOR", "code": 451, "count": 1}]})");
    host::Plugin plugin(auth_);
    host::Session session(plugin);
    host::Result r = session.upload(local_.file("src"), "up.bin");
    ASSERT_EQ(0, r.code) << r.msg;
    EXPECT_TRUE(fsu::read(server_->root() + "/up.bin") == fsu::pattern(kSize, 9));
    EXPECT_THAT(verbs("APPE"), testing::IsEmpty());
}

}  // namespace
