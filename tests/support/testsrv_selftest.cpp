// SPDX-License-Identifier: Apache-2.0
// Proves that the test servers and every scripted fault behave as the suites
// expect, using libcurl's easy interface directly.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_servers.h"

namespace {

namespace fs = std::filesystem;
using testsrv::Proftpd;
using testsrv::PureFtpd;
using testsrv::ScriptedServer;
using testsrv::Vsftpd;

// One deleter serves both unique_ptr types in perform(): the pointer's type picks the overload, so
// a handle goes to curl_easy_cleanup() and a quote list to curl_slist_free_all().
struct CurlFree {
    void operator()(CURL *h) const { curl_easy_cleanup(h); }
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

// The upload is a borrowed pointer, so the string behind it must outlive each perform() call made
// with this request. Members left at their defaults leave the matching libcurl options unset.
struct Request {
    std::string url;
    const std::string *upload = nullptr;  // STOR this when set
    bool list_only = false;               // NLST instead of RETR
    bool nobody = false;                  // log in (and run quotes) only
    std::vector<std::string> quote;
    bool tls = false;
    bool fresh_tls_sessions = false;  // no TLS session resumption on data connections
    bool active = false;
    // Zero leaves the matching libcurl option alone. The speed limit (bytes per second) counts
    // only when low_speed_time (seconds) is set too, as perform() tests the time alone.
    long low_speed_limit = 0, low_speed_time = 0, response_timeout = 0;
};

// The two codes are independent: rc is libcurl's verdict, code is what the server last said. An
// upload answered 552 at the end gives CURLE_REMOTE_DISK_FULL and 552, while a failed certificate
// check sets rc without any matching FTP reply.
struct Reply {
    CURLcode rc = CURLE_OK;
    long code = 0;  // last FTP reply code
    std::string body;
    std::string error;
};

// Must return the full size * n, since libcurl treats any other count as a write error and aborts
// the transfer. File contents and NLST listings both arrive here.
size_t collect(char *p, size_t size, size_t n, void *out) {
    static_cast<std::string *>(out)->append(p, size * n);
    return size * n;
}

// Read position in a borrowed string. The data pointer is null for requests without an upload;
// that is harmless because feed() is installed only when there is one.
struct Source {
    const std::string *data;
    size_t pos = 0;
};

// Hands out the next piece, bounded by libcurl's buffer and by what is left, and returns 0 at the
// end, which libcurl takes as end of file. With a 65536-byte buffer, 300000 bytes go out as four
// full pieces and a last one of 37856.
size_t feed(char *p, size_t size, size_t n, void *src) {
    auto *s = static_cast<Source *>(src);
    size_t k = std::min(size * n, s->data->size() - s->pos);
    std::memcpy(p, s->data->data() + s->pos, k);
    s->pos += k;
    return k;
}

// Every call makes its own easy handle, so each request opens a new control connection and logs in
// again. The tests count on this: repeating a request really meets the greeting and login a second
// time.
Reply perform(const Request &r) {
    std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
    std::unique_ptr<curl_slist, CurlFree> quote;
    for (const auto &q : r.quote) {
        // curl_slist_append() returns the head of the list, which stays the same once the list has
        // an entry. Without the release() below, reset() would free the very list it had just been
        // given. On failure it returns null and the old list stays owned by quote.
        if (curl_slist *l = curl_slist_append(quote.get(), q.c_str())) {
            (void)quote.release();  // now owned by l
            quote.reset(l);
        }
    }
    Reply out;
    char error[CURL_ERROR_SIZE] = "";
    Source src{r.upload};
    CURL *c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(c, CURLOPT_USERPWD, "test:secret");
    // Keeps libcurl from installing signal handlers in the test process.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);  // a hung case fails instead of hanging
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
    if (r.upload) {
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, feed);
        curl_easy_setopt(c, CURLOPT_READDATA, &src);
        // The option is read through varargs as a curl_off_t, so the size_t has to be cast.
        // Knowing the size lets libcurl tell a complete upload from a short one.
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.upload->size()));
    }
    if (r.list_only) curl_easy_setopt(c, CURLOPT_DIRLISTONLY, 1L);
    // Without a transfer libcurl still connects, logs in and runs the quote list, which is all
    // that the login and delete requests need.
    if (r.nobody) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    // libcurl keeps only the pointer, so the list has to live until curl_easy_perform() returns.
    if (quote) curl_easy_setopt(c, CURLOPT_QUOTE, quote.get());
    if (r.tls) {
        // CURLUSESSL_ALL makes the request fail unless both control and data connections are
        // encrypted, instead of falling back to plain FTP.
        curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
        // In TLS 1.2 the session is settled within the handshake, so it is at hand when the data
        // connection wants to resume it. TLS 1.3 sends its tickets only after the handshake.
        curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
    }
    // With the session cache off, the data connection makes a full handshake of its own instead of
    // resuming the control connection's session.
    if (r.fresh_tls_sessions) curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    // Setting FTPPORT at all switches to active mode; "-" leaves the choice of address to libcurl.
    if (r.active) curl_easy_setopt(c, CURLOPT_FTPPORT, "-");
    if (r.low_speed_time) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, r.low_speed_limit);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, r.low_speed_time);
    }
    if (r.response_timeout) curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, r.response_timeout);
    out.rc = curl_easy_perform(c);
    // Read even after a failure: the last reply code is still available then, and many fault cases
    // check exactly that.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.code);
    out.error = error;
    return out;
}

// Lets a failed assertion show the whole outcome through "<< r". The body is left out, as it can
// be 300000 bytes of binary data.
std::ostream &operator<<(std::ostream &os, const Reply &r) {
    return os << "rc " << r.rc << " (" << r.error << "), reply " << r.code;
}

// A fixed seed makes every call with the same n return the same bytes, so files can be compared
// without storing a reference copy.
std::string payload(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (auto &ch : s) {  // every byte value, CR and LF included: ASCII mode would show
        // Unsigned arithmetic wraps modulo 2^32, which is well defined. The first step gives x =
        // 3554416254; shifted right by 23 that is 423, and the cast keeps the low eight bits,
        // 0xA7. The lowest bits of x are not used because they repeat after short periods.
        x = x * 1103515245 + 12345;
        ch = static_cast<char>(x >> 23);
    }
    return s;
}

// A file that cannot be opened reads as an empty string, so an upload that stored nothing counts
// as 0 bytes rather than raising an error.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces any earlier contents. The temporary stream is closed at the end of the statement, so
// the file is completely written when this returns. The directory must already exist.
void put(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary) << data;
}

// Compares whole lines, so the command and its argument must both match exactly; a prefix is not
// enough.
bool contains(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Upload, download, list and delete through one server, checking the files it serves.
void exercise(const std::string &base, const std::string &root, bool tls, bool active) {
    SCOPED_TRACE(std::string(tls ? "TLS " : "plain ") + (active ? "active" : "passive"));
    const std::string data = payload(300000);
    // Different names per mode let a caller that runs both modes against one server tell the two
    // runs apart in its command log.
    const std::string name = active ? "active.bin" : "passive.bin";
    auto req = [&](const std::string &path) {
        Request r;
        // The path is appended as is, so base has to end in a slash.
        r.url = base + path;
        r.tls = tls;
        r.active = active;
        return r;
    };

    Request up = req(name);
    up.upload = &data;
    Reply r = perform(up);
    // ASSERT_ leaves only this helper, not the test that called it, so a caller's next exercise()
    // still runs. The later steps need the stored file and would only repeat the failure.
    ASSERT_EQ(r.rc, CURLE_OK) << r;
    EXPECT_EQ(r.code, 226);
    EXPECT_TRUE(slurp(root + "/" + name) == data) << "stored file differs";

    r = perform(req(name));
    ASSERT_EQ(r.rc, CURLE_OK) << r;
    EXPECT_TRUE(r.body == data) << "downloaded " << r.body.size() << " bytes that differ";

    Request ls = req("");
    ls.list_only = true;
    r = perform(ls);
    ASSERT_EQ(r.rc, CURLE_OK) << r;
    // The name has to fill a line of its own. Putting a newline before the body lets the first
    // entry match as well: "passive.bin\n" becomes "\npassive.bin\n".
    EXPECT_NE(("\n" + r.body).find("\n" + name + "\n"), std::string::npos) << r.body;

    Request del = req("");
    del.nobody = true;
    del.quote = {"DELE " + name};
    r = perform(del);
    EXPECT_EQ(r.rc, CURLE_OK) << r;
    EXPECT_EQ(r.code, 250);
    EXPECT_FALSE(fs::exists(root + "/" + name));
    // The same delete again must fail, because the file is gone; libcurl reports a refused quote
    // command as CURLE_QUOTE_ERROR, whatever the command was.
    r = perform(del);
    EXPECT_EQ(r.rc, CURLE_QUOTE_ERROR) << r;
    EXPECT_EQ(r.code, 550);

    r = perform(req(name));
    EXPECT_EQ(r.rc, CURLE_REMOTE_FILE_NOT_FOUND) << r;
}

// GTEST_SKIP() returns from the enclosing function, so this has to stand directly in a test body
// or SetUp(). The argument is a bare function name, which the macro looks up in testsrv. The loop
// makes it a single statement.
#define SKIP_WITHOUT(check)                               \
    do {                                                  \
        std::string why_;                                 \
        if (!testsrv::check(&why_)) GTEST_SKIP() << why_; \
    } while (0)

TEST(ScriptedServerTest, TransfersAndLogsEveryCommand) {
    SKIP_WITHOUT(have_pyftpdlib);
    ScriptedServer s;
    exercise(s.url(), s.root(), false, false);
    exercise(s.url(), s.root(), false, true);

    auto log = s.commands();
    // Both runs share one log, so the list mixes commands from the passive and the active run.
    // Lines starting with "# " record server events rather than client commands.
    for (const char *line : {"USER test", "PASS secret", "# LOGIN test", "STOR passive.bin", "RETR active.bin", "NLST",
                             "DELE passive.bin"})
        EXPECT_TRUE(contains(log, line)) << "missing from commands.log: " << line;
    // rfind() with position 0 can match only at the start of the line, which makes it a prefix
    // test that does not search further.
    auto starts = [&](const std::string &prefix) {
        return std::count_if(log.begin(), log.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_GT(starts("EPRT |1|127.0.0.1|"), 0);  // active mode really was used
    // exercise() sends six requests, each with its own connection and login, so two runs should
    // give 12 connections and 12 USER commands.
    EXPECT_EQ(starts("# CONNECT 127.0.0.1:"), starts("USER "));
    EXPECT_EQ(log.front().rfind("# CONNECT", 0), 0U) << log.front();
    s.clear_commands();
    EXPECT_TRUE(s.commands().empty());
}

TEST(ScriptedServerTest, ServesIpv6Loopback) {
    SKIP_WITHOUT(have_pyftpdlib);
    ScriptedServer::Options o;
    o.address = "::1";
    ScriptedServer s(o);
    // An IPv6 literal needs brackets in a URL, or its colons would run into the one before the
    // port.
    EXPECT_EQ(s.url("/x"), "ftp://[::1]:" + std::to_string(s.port()) + "/x");
    exercise(s.url(), s.root(), false, false);
}

TEST(ScriptedServerTest, RefusesInvalidFaults) {
    SKIP_WITHOUT(have_pyftpdlib);
    ScriptedServer s;
    try {
        s.set_faults(R"({"end_reply": 250, "drop_after": 10})");
        ADD_FAILURE() << "unknown key accepted";
    } catch (const std::runtime_error &e) {
        // The message has to name the offending key, so that a typing error in a fault script can
        // be found from the exception alone.
        EXPECT_NE(std::string(e.what()).find("drop_after"), std::string::npos) << e.what();
    }
    EXPECT_THROW(s.set_faults("{"), std::runtime_error);
    EXPECT_THROW(s.set_faults(R"({"replies": [{"cmd": "STOR", "code": "x"}]})"), std::runtime_error);
    // The same script with a numeric code is accepted, which shows that the refusal above was
    // caused by the "x" and not by the script's shape.
    EXPECT_NO_THROW(s.set_faults(R"({"replies": [{"cmd": "STOR", "code": 552}]})"));
}

// The real servers go through the same two runs as the scripted one, so the reply codes that
// exercise() expects (226, 250 and 550) must hold for each of them.
TEST(VsftpdTest, Transfers) {
    SKIP_WITHOUT(have_vsftpd);
    Vsftpd v;
    exercise(v.url(), v.root(), false, false);
    exercise(v.url(), v.root(), false, true);
}

TEST(ProftpdTest, Transfers) {
    SKIP_WITHOUT(have_proftpd);
    Proftpd p;
    exercise(p.url(), p.root(), false, false);
    exercise(p.url(), p.root(), false, true);
}

TEST(PureFtpdTest, Transfers) {
    SKIP_WITHOUT(have_pureftpd);
    PureFtpd p;
    exercise(p.url(), p.root(), false, false);
    exercise(p.url(), p.root(), false, true);
}

// --- scripted faults, one table ---------------------------------------------

enum class Op { Login, Upload, Download, List, Delete };

// One row of the fault table. The chained setters each change the object and return a copy of it,
// so a row can be written as a single expression. A check whose field keeps its default is skipped
// by the test.
struct Case {
    std::string name, faults;
    Op op;
    CURLcode rc;
    long code_ = 0;    // final FTP reply libcurl reports; 0 = not checked
    long moved_ = -1;  // bytes that got across (downloaded, or stored); -1 = not checked
    // Held as int because CURLE_OK is 0: -1 can then mean "not set" while again(CURLE_OK) remains
    // a real expectation.
    int or_rc_ = -1;   // another acceptable rc, for races the server cannot rule out
    int again_ = -1;   // rc of the same request repeated at once; -1 = not repeated
    // Whole lines that must, or must not, be in the log after the first request; empty means not
    // checked.
    std::string logged_, unlogged_;
    long speed_limit_ = 0, speed_time_ = 0, response_timeout_ = 0;
    bool tls_ = false;     // against the server offering TLS, with CURLUSESSL_ALL
    bool in_sub_ = false;  // download sub/big.bin, so that libcurl sends CWD sub

    Case(std::string n, std::string f, Op o, CURLcode r)
        : name(std::move(n)), faults(std::move(f)), op(o), rc(r) {}
    // clang-format off
    Case code(long c) { code_ = c; return *this; }
    Case moved(long m) { moved_ = m; return *this; }
    Case or_rc(CURLcode r) { or_rc_ = r; return *this; }
    Case again(CURLcode r) { again_ = r; return *this; }
    Case logged(std::string l) { logged_ = std::move(l); return *this; }
    Case unlogged(std::string l) { unlogged_ = std::move(l); return *this; }
    Case low_speed(long limit, long secs) { speed_limit_ = limit; speed_time_ = secs; return *this; }
    Case response_timeout(long s) { response_timeout_ = s; return *this; }
    Case tls() { tls_ = true; return *this; }
    Case in_sub() { in_sub_ = true; return *this; }
    // clang-format on
};

// googletest finds this by argument lookup and prints the case name instead of a dump of the
// object's bytes.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

constexpr size_t kFileSize = 300000;  // more than one socket buffer's worth of TCP window

// Both servers are started once and shared by all cases, so files, fault scripts and logs outlive
// a single case. Each test therefore has to set up its own starting state before it sends
// anything.
class Faults : public ::testing::TestWithParam<Case> {
  protected:
    static void SetUpTestSuite() {
        // Leaves both pointers null, which SetUp() then reads as the sign to skip.
        if (!testsrv::have_pyftpdlib()) return;
        plain_ = new ScriptedServer();
        ScriptedServer::Options o;
        o.tls = &testsrv::untrusted_tls();  // AUTH is refused before any certificate check
        tls_ = new ScriptedServer(o);
    }
    static void TearDownTestSuite() {
        // When the suite was skipped both pointers are null, and deleting null does nothing.
        delete plain_;
        delete tls_;
        plain_ = tls_ = nullptr;
    }
    void SetUp() override {
        // Asks again only to get the reason for the skip message. Skipping in SetUp() keeps
        // googletest from running the test body, which dereferences these pointers.
        if (!plain_) SKIP_WITHOUT(have_pyftpdlib);
    }
    static ScriptedServer *plain_;
    static ScriptedServer *tls_;
};

ScriptedServer *Faults::plain_ = nullptr;
ScriptedServer *Faults::tls_ = nullptr;

TEST_P(Faults, GiveTheExpectedCurlResult) {
    const Case &c = GetParam();
    ScriptedServer &s = c.tls_ ? *tls_ : *plain_;
    const std::string file = payload(kFileSize);
    // Written anew for each case, because a successful delete case removes it from the shared
    // root.
    put(s.root() + "/big.bin", file);
    // An upload left by an earlier case would otherwise be measured as this case's result when
    // STOR is refused. Removing a file that does not exist is not an error.
    fs::remove(s.root() + "/up.bin");
    // The script has to be in place before the request connects, as some faults already act on the
    // greeting or the login. The log is cleared so that the checks below see only this case.
    s.set_faults(c.faults);
    s.clear_commands();

    Request r;
    r.tls = c.tls_;
    r.low_speed_limit = c.speed_limit_;
    r.low_speed_time = c.speed_time_;
    r.response_timeout = c.response_timeout_;
    switch (c.op) {
        case Op::Login:
            r.url = s.url();
            r.nobody = true;
            break;
        case Op::Upload:
            r.url = s.url("/up.bin");
            r.upload = &file;
            break;
        case Op::Download:
            // The sub directory is not created here; the case that uses this path has its CWD
            // refused, so no file below it is ever fetched.
            r.url = s.url(c.in_sub_ ? "/sub/big.bin" : "/big.bin");
            break;
        case Op::List:
            r.url = s.url();
            r.list_only = true;
            break;
        case Op::Delete:
            r.url = s.url();
            r.nobody = true;
            r.quote = {"DELE big.bin"};
            break;
    }

    Reply got = perform(r);
    // Taken before any repeat, so the log checks cover the first request alone. The case
    // greeting_421_once needs this: its first request must not log "USER test", while the
    // successful repeat has to send it.
    auto log = s.commands();
    // Attaches the script and the server's view of the session to any failure below.
    std::string trace = "faults " + c.faults + "\ncommands.log:";
    for (const auto &l : log) trace += "\n  " + l;
    SCOPED_TRACE(trace);
    if (c.or_rc_ >= 0 && got.rc == static_cast<CURLcode>(c.or_rc_)) {
        SUCCEED();
    } else {
        EXPECT_EQ(got.rc, c.rc) << got;
    }
    if (c.code_) {
        EXPECT_EQ(got.code, c.code_) << got;
    }
    if (c.moved_ >= 0) {
        // Downloads are counted by what libcurl delivered, everything else by the size of up.bin
        // on disk, so moved() makes sense for uploads and downloads only.
        long moved = c.op == Op::Download ? static_cast<long>(got.body.size())
                                          : static_cast<long>(slurp(s.root() + "/up.bin").size());
        EXPECT_EQ(moved, c.moved_);
    }
    if (!c.logged_.empty()) {
        EXPECT_TRUE(contains(log, c.logged_)) << "not logged: " << c.logged_;
    }
    if (!c.unlogged_.empty()) {
        EXPECT_FALSE(contains(log, c.unlogged_)) << "logged: " << c.unlogged_;
    }
    if (c.again_ >= 0) {
        // Sends the same request on a new connection with the fault script left as it was. A fault
        // with a count of 1 is used up by now, so the repeat should succeed.
        Reply next = perform(r);
        EXPECT_EQ(next.rc, static_cast<CURLcode>(c.again_)) << "repeated: " << next;
    }
}

// clang-format off
const Case kCases[] = {
    Case("no_faults", "", Op::Upload, CURLE_OK).code(226).moved(kFileSize),
    Case("end_reply_250_after_STOR", R"({"end_reply": {"code": 250, "cmds": ["STOR"]}})", Op::Upload, CURLE_OK)
        .code(250).moved(kFileSize),
    Case("end_reply_250_after_RETR", R"({"end_reply": 250})", Op::Download, CURLE_OK).code(250).moved(kFileSize),
    // libcurl takes only 226 and 250 as the end of a transfer...
    Case("end_reply_450_after_NLST", R"({"end_reply": "450 No files found"})", Op::List, CURLE_PARTIAL_FILE)
        .code(450),
    // ...but 450 instead of 150, as some servers answer NLST in an empty directory, is fine
    Case("NLST_answered_450", R"({"replies": [{"cmd": "NLST", "code": 450, "text": "No files found"}]})",
         Op::List, CURLE_OK).code(450),
    Case("end_reply_552_after_STOR", R"({"end_reply": 552})", Op::Upload, CURLE_REMOTE_DISK_FULL).code(552),
    Case("end_reply_451_after_STOR_once", R"({"end_reply": {"code": 451, "count": 1}})", Op::Upload,
         CURLE_PARTIAL_FILE).code(451).again(CURLE_OK),
    Case("STOR_refused_552_once", R"({"replies": [{"cmd": "STOR", "code": 552, "count": 1}]})", Op::Upload,
         CURLE_UPLOAD_FAILED).code(552).again(CURLE_OK),
    Case("DELE_refused_550", R"({"replies": [{"cmd": "DELE", "code": 550}]})", Op::Delete, CURLE_QUOTE_ERROR)
        .code(550).logged("DELE big.bin"),
    Case("DELE_refused_only_for_matching_arg", R"({"replies": [{"cmd": "DELE", "arg": "other", "code": 550}]})",
         Op::Delete, CURLE_OK).code(250),
    Case("RETR_refused_550", R"({"replies": [{"cmd": "RETR", "code": 550}]})", Op::Download,
         CURLE_REMOTE_FILE_NOT_FOUND).code(550),
    Case("SIZE_refused_550", R"({"replies": [{"cmd": "SIZE", "code": 550}]})", Op::Download,
         CURLE_REMOTE_FILE_NOT_FOUND).code(550).unlogged("RETR big.bin"),
    Case("CWD_refused_550", R"({"replies": [{"cmd": "CWD", "code": 550}]})", Op::Download,
         CURLE_REMOTE_ACCESS_DENIED).code(550).logged("CWD sub").in_sub(),
    Case("PASS_refused_530", R"({"replies": [{"cmd": "PASS", "code": 530}]})", Op::Login, CURLE_LOGIN_DENIED)
        .code(530),
    Case("refuse_logins_once", R"({"refuse_logins": 1})", Op::Login, CURLE_LOGIN_DENIED)
        .code(530).again(CURLE_OK).logged("# LOGIN-FAILED test"),
    // libcurl reads any 421 as "timeout"
    Case("greeting_421_once", R"({"greeting": {"code": 421, "count": 1}})", Op::Login, CURLE_OPERATION_TIMEDOUT)
        .code(421).again(CURLE_OK).unlogged("USER test"),
    Case("greeting_500", R"({"greeting": "500 Not now"})", Op::Login, CURLE_WEIRD_SERVER_REPLY).code(500),
    Case("close_after_login_once", R"({"close_after_login": 1})", Op::Download, CURLE_RECV_ERROR)
        .again(CURLE_OK).logged("# FAULT close_after_login"),
    Case("reply_421_closes", R"({"replies": [{"cmd": "TYPE", "code": 421}]})", Op::Download,
         CURLE_OPERATION_TIMEDOUT).code(421),
    Case("drop_RETR_after_1000_with_426", R"({"drop_data_after": 1000})", Op::Download, CURLE_PARTIAL_FILE)
        .moved(1000),
    // libcurl knows the size from SIZE and fails at once, without waiting for a reply
    Case("drop_RETR_after_1000_silent", R"({"drop_data_after": {"bytes": 1000, "reply": null}})", Op::Download,
         CURLE_PARTIAL_FILE).moved(1000),
    // the client meets either the reset of its unread data (55) or the 426 (18) first
    Case("drop_STOR_after_1000", R"({"drop_data_after": 1000})", Op::Upload, CURLE_PARTIAL_FILE)
        .or_rc(CURLE_SEND_ERROR).moved(1000),
    // libcurl averages speed over 5 s: a 1000-byte burst stays above 1 B/s for 6 s, not above 1000/5 B/s
    Case("stall_RETR_after_1000", R"({"stall_data_after": 1000})", Op::Download, CURLE_OPERATION_TIMEDOUT)
        .moved(1000).low_speed(1000, 2),
    // the upload fits in socket buffers; then only the wait for the final reply can time out
    Case("stall_STOR_after_1000", R"({"stall_data_after": 1000})", Op::Upload, CURLE_OPERATION_TIMEDOUT)
        .low_speed(1000, 2).response_timeout(2),
    Case("throttle_below_low_speed_limit", R"({"throttle": 2000})", Op::Download, CURLE_OPERATION_TIMEDOUT)
        .low_speed(20000, 1),
    Case("PASS_delayed_past_response_timeout", R"({"replies": [{"cmd": "PASS", "delay": 3}]})", Op::Login,
         CURLE_OPERATION_TIMEDOUT).response_timeout(1),
    Case("AUTH_refused_500", R"({"replies": [{"cmd": "AUTH", "code": 500}]})", Op::Login, CURLE_USE_SSL_FAILED)
        .tls().logged("AUTH TLS").unlogged("PASS secret"),
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Scripted, Faults, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) { return i.param.name; });

// --- process and file hygiene -----------------------------------------------

int connect_to(int port) {
    // A raw socket can be held open while a server is destroyed, which perform() cannot do.
    // SOCK_CLOEXEC keeps it from being inherited by a program executed in the meantime.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(s);
        // Callers also use -1 as the expected answer once a server is gone and nobody listens on
        // its port.
        return -1;
    }
    // Bounds each later recv() to 3 seconds, so that a silent server cannot hang the test.
    timeval tv{3, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

// Reads until a line feed has arrived, which suits one-line replies. A closed connection, an error
// and the receive timeout all end the loop and return what has come so far, possibly nothing.
std::string read_reply(int s) {
    std::string got;
    char buf[512];
    while (got.find('\n') == std::string::npos) {
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Signal 0 delivers nothing and only checks that the process exists. A zombie still counts as
// existing, so this turns true only after the parent has waited for it. errno is read only when
// kill() has failed.
bool reaped(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// After destruction: no process (not even a zombie), no temp dir, no PAM file,
// and a session still open at that moment is cut off.
TEST(ServerLifetime, NothingLeftBehind) {
    SKIP_WITHOUT(have_pyftpdlib);
    // Declared outside the blocks because they are checked after the server's destructor has run
    // at the closing brace.
    pid_t pid;
    std::string dir;
    int port, held;
    {
        ScriptedServer s;
        pid = s.pid();
        // The parent of the served root is checked, so anything left beside the root would be
        // noticed too.
        dir = fs::path(s.root()).parent_path();
        port = s.port();
        held = connect_to(port);
        ASSERT_GE(held, 0);
        // The space after the code marks the last line of a reply; a hyphen there would announce
        // more lines.
        EXPECT_EQ(read_reply(held).substr(0, 4), "220 ");
    }
    EXPECT_TRUE(reaped(pid));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(read_reply(held), "");
    ::close(held);
    EXPECT_EQ(connect_to(port), -1);

    std::string why;
    // Only the second half needs vsftpd, so the skip comes after the scripted server has been
    // checked.
    if (!testsrv::have_vsftpd(&why)) GTEST_SKIP() << why;
    std::string pam;
    {
        Vsftpd v;
        pid = v.pid();
        dir = fs::path(v.root()).parent_path();
        pam = v.pam_file();
        port = v.port();
        // Shows that the path is right while the server runs; otherwise its absence afterwards
        // would prove nothing.
        EXPECT_TRUE(fs::exists(pam));
        held = connect_to(port);  // a logged-in session runs in processes of its own
        ASSERT_GE(held, 0);
        // Consumes the greeting, so that the next read returns the answer to USER and not the 220.
        read_reply(held);
        const char login[] = "USER test\r\n";
        // The size less one leaves out the terminating zero. MSG_NOSIGNAL turns a connection
        // closed by the server into a failed send() instead of a SIGPIPE that would kill the test
        // program.
        ASSERT_GT(::send(held, login, sizeof login - 1, MSG_NOSIGNAL), 0);
        EXPECT_EQ(read_reply(held).substr(0, 4), "331 ");
        const char pass[] = "PASS secret\r\n";
        ASSERT_GT(::send(held, pass, sizeof pass - 1, MSG_NOSIGNAL), 0);
        EXPECT_EQ(read_reply(held).substr(0, 4), "230 ");
    }
    EXPECT_TRUE(reaped(pid));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(fs::exists(pam));
    EXPECT_EQ(read_reply(held), "");
    ::close(held);
    EXPECT_EQ(connect_to(port), -1);
}

// Every kind through the factory: files put() there are the session user's to
// change, and nothing is left once the server is gone.
TEST(AnyServerTest, PutFilesServeAndNothingIsLeft) {
    // Collects the reasons for absent servers instead of skipping at once, so the installed kinds
    // are still tested. The test is marked as skipped only at the end.
    std::string missing;
    for (testsrv::Kind kind : testsrv::kAllKinds) {
        SCOPED_TRACE(testsrv::kind_name(kind));
        std::string why;
        if (!testsrv::have(kind, &why)) {
            missing += why + "; ";
            continue;
        }
        std::string dir;
        int port;
        {
            auto s = testsrv::start_server(kind);
            EXPECT_EQ(s->kind(), kind);
            dir = fs::path(s->root()).parent_path();
            port = s->port();
            s->put("a/b/put.txt", "put here");
            Request get;
            get.url = s->url("/a/b/put.txt");
            Reply r = perform(get);
            // The server's own log goes into the message, since it is deleted with the server's
            // directory before anyone could look.
            ASSERT_EQ(r.rc, CURLE_OK) << r << s->log();
            EXPECT_EQ(r.body, "put here");
            Request del;  // the file and the directories it sits in are the server's to change
            del.url = s->url("/");
            del.nobody = true;
            // The order matters: RMD works only on an empty directory, so the file has to go
            // first.
            del.quote = {"DELE a/b/put.txt", "RMD a/b"};
            r = perform(del);
            EXPECT_EQ(r.rc, CURLE_OK) << r << s->log();
            EXPECT_FALSE(fs::exists(s->root() + "/a/b"));
        }
        EXPECT_FALSE(fs::exists(dir));
        EXPECT_EQ(connect_to(port), -1);
    }
    if (!missing.empty()) GTEST_SKIP() << missing;
}

// --- explicit TLS ------------------------------------------------------------

Reply login(const std::string &url, bool tls) {
    // Opens no data connection, so the result depends only on the greeting, the TLS handshake and
    // the login.
    Request r;
    r.url = url;
    r.nobody = true;
    r.tls = tls;
    return perform(r);
}

// perform() sets no CA option, so the positive TLS tests work only where libcurl's default trust
// store contains the test CA. Like SKIP_WITHOUT, this returns from the enclosing test.
#define SKIP_UNLESS_TRUSTED()              \
    if (!testsrv::ca_trusted_by_libcurl()) \
    GTEST_SKIP() << "libcurl does not trust the test CA here (needs with_test_ca.sh, as root)"

TEST(TlsVsftpd, TrustedCertificate) {
    SKIP_WITHOUT(have_vsftpd);
    SKIP_UNLESS_TRUSTED();
    Vsftpd::Options o;
    o.tls = &testsrv::trusted_tls();
    o.force_tls = true;
    Vsftpd v(o);
    exercise(v.url(), v.root(), true, false);
    // The credentials are the right ones; the refusal comes from force_tls alone.
    Reply plain = login(v.url(), false);
    EXPECT_EQ(plain.rc, CURLE_LOGIN_DENIED) << plain;
    EXPECT_EQ(plain.code, 530);
}

// Does not need the test CA to be installed, since the expected result is that verification fails.
TEST(TlsVsftpd, UntrustedCertificate) {
    SKIP_WITHOUT(have_vsftpd);
    Vsftpd::Options o;
    o.tls = &testsrv::untrusted_tls();
    Vsftpd v(o);
    Reply r = login(v.url(), true);
    EXPECT_EQ(r.rc, CURLE_PEER_FAILED_VERIFICATION) << r;
}

// vsftpd and ProFTPD refuse a data connection that does not resume the
// control connection's TLS session (both servers' defaults); libcurl resumes it.
Reply without_session_reuse(const std::string &url) {
    Request r;
    r.url = url;
    // A listing is used because a mere login opens no data connection, and only there does session
    // reuse matter.
    r.list_only = true;
    r.tls = true;
    r.fresh_tls_sessions = true;
    return perform(r);
}

TEST(TlsVsftpd, SessionReuseRequiredOrNot) {
    SKIP_WITHOUT(have_vsftpd);
    SKIP_UNLESS_TRUSTED();
    for (bool required : {true, false}) {
        SCOPED_TRACE(required);
        Vsftpd::Options o;
        o.tls = &testsrv::trusted_tls();
        o.require_ssl_reuse = required;
        Vsftpd v(o);
        Reply r = without_session_reuse(v.url());
        // Expects failure when reuse is required and success when it is not. The second run shows
        // that the failure comes from the reuse rule and not from switching off the session cache
        // as such.
        EXPECT_EQ(r.rc == CURLE_OK, !required) << r;
    }
}

TEST(TlsProftpd, TrustedCertificateRequiredAndResumed) {
    SKIP_WITHOUT(have_proftpd);
    SKIP_UNLESS_TRUSTED();
    Proftpd::Options o;
    o.tls = &testsrv::trusted_tls();
    o.tls_required = true;
    Proftpd p(o);
    exercise(p.url(), p.root(), true, false);
    Reply plain = login(p.url(), false);
    EXPECT_EQ(plain.rc, CURLE_LOGIN_DENIED) << plain;
    // ProFTPD refuses the plain login with 550, where vsftpd answers 530; libcurl reports both as
    // CURLE_LOGIN_DENIED.
    EXPECT_EQ(plain.code, 550);
    // exercise() has just passed with session resumption, so the missing resumption is what makes
    // this request fail.
    Reply fresh = without_session_reuse(p.url());
    EXPECT_NE(fresh.rc, CURLE_OK) << fresh;
}

TEST(TlsPureFtpd, TrustedCertificateRequired) {
    SKIP_WITHOUT(have_pureftpd);
    SKIP_UNLESS_TRUSTED();
    PureFtpd::Options o;
    o.tls = &testsrv::trusted_tls();
    o.tls_required = true;
    PureFtpd p(o);
    exercise(p.url(), p.root(), true, false);
    Reply plain = login(p.url(), false);  // 421, which libcurl takes for a time-out
    EXPECT_EQ(plain.rc, CURLE_OPERATION_TIMEDOUT) << plain;
    EXPECT_EQ(plain.code, 421);
}

TEST(TlsUnpacked, UntrustedCertificate) {
    for (testsrv::Kind kind : {testsrv::Kind::Proftpd, testsrv::Kind::PureFtpd}) {
        SCOPED_TRACE(testsrv::kind_name(kind));
        // Kinds that are not installed are passed over, and the others are still checked.
        if (!testsrv::have(kind)) continue;
        testsrv::ServerOptions o;
        o.tls = &testsrv::untrusted_tls();
        auto s = testsrv::start_server(kind, o);
        Reply r = login(s->url(), true);
        EXPECT_EQ(r.rc, CURLE_PEER_FAILED_VERIFICATION) << r;
    }
}

TEST(TlsScripted, TrustedCertificate) {
    SKIP_WITHOUT(have_pyftpdlib);
    SKIP_UNLESS_TRUSTED();
    ScriptedServer::Options o;
    o.tls = &testsrv::trusted_tls();
    o.tls_required = true;
    ScriptedServer s(o);
    exercise(s.url(), s.root(), true, false);
    Reply plain = login(s.url(), false);
    EXPECT_EQ(plain.rc, CURLE_LOGIN_DENIED) << plain;
    // CURLUSESSL_ALL makes libcurl ask for encrypted data connections too, and the scripted
    // server's log is where that request can be seen.
    EXPECT_TRUE(contains(s.commands(), "PROT P"));
}

TEST(TlsScripted, UntrustedCertificate) {
    SKIP_WITHOUT(have_pyftpdlib);
    ScriptedServer::Options o;
    o.tls = &testsrv::untrusted_tls();
    ScriptedServer s(o);
    Reply r = login(s.url(), true);
    EXPECT_EQ(r.rc, CURLE_PEER_FAILED_VERIFICATION) << r;
    // The certificate is checked during the handshake that follows AUTH, before libcurl sends any
    // credentials, so the password must not show up in the log.
    EXPECT_FALSE(contains(s.commands(), "PASS secret"));
}

}  // namespace
