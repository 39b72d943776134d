// SPDX-License-Identifier: Apache-2.0
// The exported entry points through the plug-in's fixed log file.
#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ftp_destination.h"
#include "log_capture.h"

using testing::ElementsAre;
using testing::HasSubstr;

// The plug-in's trims, counted; each still trims.
std::atomic<int> g_trims {0};
extern "C" int malloc_trim(size_t pad) {
    using Trim = int (*)(size_t);
    static Trim real = reinterpret_cast<Trim>(dlsym(RTLD_NEXT, "malloc_trim"));
    ++g_trims;
    return real != nullptr ? real(pad) : 0;
}

namespace {

// Each field is a two-letter tag, a five-digit length and a value of exactly that length, with no
// separator between fields. UN00004test carries the four characters of test, and PO000042121
// carries 2121. When editing a value, change its length too.
const char *kValid =
    "UN00004testPW00006secretSE00009127.0.0.1BD00001/PO000042121CT000015SS000010PF000011NA000010";

// Owns one record returned by an entry point and releases it at scope end. Keep a single Block per
// record, since a copy would free the same pointers again.
struct Block {
    CmdResponse *r;
    explicit Block(void *p) : r(static_cast<CmdResponse *>(p)) {}
    ~Block() {
        // result_data is reached through the record, so it has to be freed first. The null test
        // protects that read only; free accepts null.
        if (r != nullptr) std::free(r->result_data);
        std::free(r);
    }
};

class EntryPoints : public testing::Test {
  protected:
    void SetUp() override { testlog::ensure_fixed_log_dir(); }
};

// Runs with no handle open. The empty string passes here although init_v2 refuses it for a missing
// tag, so this check does not look for required fields.
TEST_F(EntryPoints, VersionAndStringCheck) {
    EXPECT_EQ(2, get_interface_version());
    EXPECT_TRUE(valid_init_param(""));
    EXPECT_TRUE(valid_init_param(kValid));
    EXPECT_FALSE(valid_init_param("a\tb"));
    EXPECT_FALSE(valid_init_param("a\nb"));
    EXPECT_FALSE(valid_init_param(nullptr));
}

TEST_F(EntryPoints, LifecycleAndArgumentRecords) {
    testlog::FixedLogWatch log;
    void *h = init_v2(kValid);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(2, get_interface_version());
    void *s = session_init_v2();
    ASSERT_NE(nullptr, s);

    // All nine calls run while the table is being built, before the first expectation, so h and s
    // must be open by now. A null argument gives 1001 and a null session 1000; the second row has
    // both and yields 1001, which pins the argument check as the earlier one.
    const struct {
        const char *what;
        void *block;
        int code;
        const char *msg;
    } cases[] = {
        {"upload null from", upload_v2(nullptr, "r", h, s), 1001, "upload_v2 - Invalid parameters"},
        {"upload null params and session", upload_v2("l", "r", nullptr, nullptr), 1001, "upload_v2 - Invalid parameters"},
        {"upload null session", upload_v2("l", "r", h, nullptr), 1000, "curl initialization error"},
        {"download null to", download_v2("r", nullptr, h, s), 1001, "download_v2 - Invalid parameters"},
        {"download null session", download_v2("r", "l", h, nullptr), 1000, "curl initialization error"},
        {"delete null path", delete_v2(nullptr, h, s), 1001, "delete_v2 - Invalid parameters"},
        {"delete null session", delete_v2("a.tar", h, nullptr), 1000, "curl initialization error"},
        {"list null path", list_v2(nullptr, h), 1001, "list_v2 - Invalid parameters"},
        {"list null params", list_v2("d", nullptr), 1001, "list_v2 - Invalid parameters"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Block b(c.block);
        ASSERT_NE(nullptr, b.r);
        EXPECT_EQ(c.code, b.r->code);
        EXPECT_STREQ(c.msg, b.r->result_msg);
        EXPECT_EQ(nullptr, b.r->result_data);
    }
    EXPECT_TRUE(log.lines().empty());  // argument refusals are carried by the record alone

    session_close_v2(s);
    dtor_v2(nullptr);  // changes nothing: the log stays open
    {
        // The fake session is non-null to get past the null check, and the empty path must be
        // refused before it is dereferenced. Both paths are empty, yet just the from argument is
        // logged.
        Block bad(upload_v2("", "", h, reinterpret_cast<void *>(1)));
        EXPECT_STREQ("upload: wrong from / to arguments", bad.r->result_msg);
    }
    EXPECT_THAT(log.lines(), ElementsAre("Notice: ftp_valid_upload_params - Invalid from argument"));
    dtor_v2(h);
    EXPECT_EQ(2, get_interface_version());
}

TEST_F(EntryPoints, RefusedStringsWriteNothingOnAFirstInit) {
    testlog::FixedLogWatch log;
    EXPECT_EQ(nullptr, init_v2("UN00001\t"));
    EXPECT_EQ(nullptr, init_v2(nullptr));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(EntryPoints, BadSettingsAreLoggedThenEverythingIsClosed) {
    testlog::FixedLogWatch log;
    EXPECT_EQ(nullptr, init_v2(""));
    // PO0000221 is a well-formed field, length 2 and value 21, but UN is still absent. Its log
    // line also shows that a failed init does not stop the next one from reopening the log.
    EXPECT_EQ(nullptr, init_v2("PO0000221"));
    valid_init_param(nullptr);  // the log is closed again: dropped
    EXPECT_THAT(log.lines(), ElementsAre("Error: missing tag from the getAuth string: UN",
                                         "Error: missing tag from the getAuth string: UN"));
}

// The stream closes with the last handle: one handle's dtor_v2 leaves the
// other's failures logged.
TEST_F(EntryPoints, TwoHandlesShareOneLog) {
    testlog::FixedLogWatch log;
    void *first = init_v2(kValid);
    void *second = init_v2(kValid);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(nullptr, init_v2("PO0000221"));  // a refused third gives back only its own hold
    dtor_v2(first);
    {
        Block b(delete_v2("", second, reinterpret_cast<void *>(1)));  // refused before any use of the session
        EXPECT_EQ(1000, b.r->code);
    }
    void *third = init_v2(kValid);
    dtor_v2(second);
    {
        Block b(delete_v2("", third, reinterpret_cast<void *>(1)));
    }
    dtor_v2(third);
    valid_init_param(nullptr);  // no handle left: dropped
    EXPECT_THAT(log.lines(), ElementsAre("Error: missing tag from the getAuth string: UN",
                                         "Notice: ftp_valid_delete_param - Invalid path argument",
                                         "Notice: ftp_valid_delete_param - Invalid path argument"));
}

// A trim costs in proportion to the whole heap: beside a host heap held in
// fragments, a host that opens and closes sessions one after another does not
// pay it for each; dtor_v2 still trims. (Where malloc is not glibc's, as
// under a sanitizer, nothing trims.)
TEST_F(EntryPoints, ClosingSessionsTrimOnlyWhereItPays) {
    std::vector<void *> heap(64 * 128);  // 64 MiB in blocks of 8 KiB, every other one free
    for (void *&b : heap) std::memset(b = std::malloc(8192), 1, 8192);
    for (size_t k = 0; k < heap.size(); k += 2) std::free(heap[k]);
    void *h = init_v2(kValid);
    ASSERT_NE(nullptr, h);
    g_trims = 0;
    for (int k = 0; k < 100; ++k) session_close_v2(session_init_v2());
    int by_sessions = g_trims;
    dtor_v2(h);
    for (size_t k = 1; k < heap.size(); k += 2) std::free(heap[k]);
    EXPECT_LE(by_sessions, 10);
#ifndef __SANITIZE_ADDRESS__
    EXPECT_EQ(1, g_trims - by_sessions);
#endif
}

// The log directory is hidden in a private mount namespace, so the machine's
// directory is never touched.
TEST_F(EntryPoints, MissingLogDirectory) {
    // The child reports through its exit status: 0 when init_v2 refused, 1 when it returned a
    // handle, and 77 when the namespace could not be set up.
    testlog::ChildRun run = testlog::run_child([] { return init_v2(kValid) == nullptr ? 0 : 1; }, true);
    if (run.status == 77) GTEST_SKIP() << "needs root for a private mount namespace";
    EXPECT_EQ(0, run.status);
    // The order matters: the logger reports the failed open with the system's reason, then init_v2
    // adds its own line.
    EXPECT_EQ(std::string("ks_logger_init - cannot open the file (") + testlog::kFixedLogPath +
                  "): No such file or directory\n"
                  "init_v2 - Cannot initialize the log file: " + testlog::kFixedLogPath + "\n",
              run.err);
}

}  // namespace
