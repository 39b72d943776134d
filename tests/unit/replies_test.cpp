// SPDX-License-Identifier: Apache-2.0
#include "ftp_replies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ftp_listing.h"

namespace {

// A conversation as libcurl's debug stream shows it: "> " lines were sent,
// "< " lines received (each given its CR LF here).
class Conversation {
  public:
    // The watch is set up in the body, when r_ already exists. No transfer is performed on the
    // handle: it only gives the watch something to attach to.
    explicit Conversation(const char *file_name = nullptr) : curl_(curl_easy_init()) {
        ftp_replies_watch(curl_, &r_, file_name);
    }
    ~Conversation() { curl_easy_cleanup(curl_); }
    Conversation(const Conversation &) = delete;
    Conversation &operator=(const Conversation &) = delete;

    // Hands each line straight to the debug callback, as libcurl would during a transfer. "< 226
    // OK" loses its two-character marker and arrives as "226 OK" with CR LF, typed as a received
    // header; a line that starts with ">" counts as sent. State builds up in r_ over successive
    // calls.
    Conversation &operator<<(const std::vector<std::string> &lines) {
        for (const auto &l : lines) {
            std::string text = l.substr(2) + "\r\n";
            curl_infotype type = l[0] == '>' ? CURLINFO_HEADER_OUT : CURLINFO_HEADER_IN;
            ftp_replies_debug(curl_, type, &text[0], text.size(), &r_);
        }
        return *this;
    }
    FtpReplies &r() { return r_; }

  private:
    CURL *curl_;
    FtpReplies r_;
};

// The flag asks for a RETR whose last path segment equals the watched name exactly: "daily/x.bin"
// matches x.bin, "ax.bin" and "x.bin.part" do not, and a LIST of the name is no retrieval.
TEST(Replies, RetrievedByName) {
    const struct {
        const char *name;
        const char *command;
        bool by_name;
    } kCases[] = {
        {"x.bin", "> RETR x.bin", true},         {"x.bin", "> RETR daily/x.bin", true},
        {"x.bin", "> RETR /store/d/x.bin", true}, {"a b.tar", "> RETR a b.tar", true},
        {"x.bin", "> RETR ax.bin", false},       {"x.bin", "> RETR x.bin.part", false},
        {"x.bin", "> RETR daily/", false},       {"x.bin", "> LIST x.bin", false},
        {"x.bin", "> NLST", false},              {"x.bin", "> RETR", false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.command);
        Conversation talk(c.name);
        talk << std::vector<std::string> {c.command};
        EXPECT_EQ(c.by_name, talk.r().retrieved_by_name);
    }
    Conversation no_name;
    no_name << std::vector<std::string> {"> RETR x.bin"};
    EXPECT_FALSE(no_name.r().retrieved_by_name);
}

TEST(Replies, SizesAnnounced) {
    const struct {
        const char *name;
        std::vector<std::string> lines;
        // -1 stands for a size not announced. in_150 is also filled from a 125 reply, the other
        // one that starts a transfer.
        curl_off_t size, in_150;
        bool refused;
        // matches is a byte count that must agree with what was announced, differs one that must
        // not; -2 marks rows where nothing was announced, so there is nothing to contradict. In
        // the row with SIZE 0 and a 150 giving 7, the count 7 matches and 0 does not: the 150
        // outweighs the zero.
        curl_off_t matches, differs;
    } kCases[] = {
        {"SIZE and 150",
         {"> SIZE f", "< 213 200003", "> RETR f", "< 150 Opening BINARY mode data connection for f (200003 bytes)",
          "< 226 Transfer complete"},
         200003, 200003, false, 200003, 63},
        {"150 only", {"> RETR f", "< 150 Opening data connection for f (5 bytes).", "< 226 OK"}, -1, 5, false, 5, 4},
        {"125 only", {"> RETR f", "< 125 Data connection already open (12 bytes)"}, -1, 12, false, 12, 13},
        {"neither",
         {"> SIZE f", "< 500 Unknown command", "> RETR f", "< 125 Starting", "< 226 OK"}, -1, -1, true, 9, -2},
        {"SIZE 0 beside a 150", {"> SIZE f", "< 213 0", "> RETR f", "< 150 Here (7 bytes)"}, 0, 7, false, 7, 0},
        {"SIZE refused", {"> SIZE f", "< 550 SIZE not allowed"}, -1, -1, true, 1, -2},
        {"parentheses without a size", {"> RETR f", "< 150 Opening (binary) for f (x bytes)"}, -1, -1, false, 3, -2},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        Conversation talk("f");
        talk << c.lines;
        EXPECT_EQ(c.size, talk.r().size_announced);
        EXPECT_EQ(c.in_150, talk.r().size_in_150);
        // Refused means SIZE was asked and turned down, here with 500 or 550; without a SIZE
        // command the answer stays false.
        EXPECT_EQ(c.refused, ftp_replies_size_refused(&talk.r()));
        EXPECT_TRUE(ftp_replies_sizes_match(&talk.r(), c.matches));
        if (c.differs >= 0) {
            EXPECT_FALSE(ftp_replies_sizes_match(&talk.r(), c.differs));
        }
    }
}

// Each final reply answers the oldest command still open: a refusal that
// libcurl reads as the reply to its PASV still belongs to the STOR.
TEST(Replies, RepliesPairWithTheirCommands) {
    // The greeting comes before any command and answers none; the "230-" lines are continuations,
    // so only "230 User" closes PASS. After TYPE is answered, STOR and PASV are both open when the
    // 550 arrives, and STOR is the older.
    Conversation talk;
    talk << std::vector<std::string> {"< 220 ProFTPD Server",
                                      "> USER test",
                                      "< 331 Password required",
                                      "> PASS secret",
                                      "< 230-Welcome",
                                      "< 230-  to the server",
                                      "< 230 User test logged in",
                                      "> TYPE I",
                                      "< 200 Type set to I",
                                      "> STOR x.bin",
                                      "> PASV",
                                      "< 550 x.bin: Permission denied"};
    EXPECT_STREQ("STOR", talk.r().transfer_verb);
    EXPECT_EQ(550, talk.r().transfer_reply);
    EXPECT_STREQ("550 x.bin: Permission denied", talk.r().transfer_reply_line);
    EXPECT_STREQ("550 x.bin: Permission denied", talk.r().last_reply);
    // PASV is now the oldest open command, so its 227 moves last_reply on and leaves the
    // transfer's fields alone.
    talk << std::vector<std::string> {"< 227 Entering Passive Mode (127,0,0,1,120,25)."};
    EXPECT_EQ(550, talk.r().transfer_reply) << "the PASV's own reply is not the transfer's";
    EXPECT_STREQ("227 Entering Passive Mode (127,0,0,1,120,25).", talk.r().last_reply);

    // The password is never kept.
    const auto *bytes = reinterpret_cast<const char *>(&talk.r());
    EXPECT_EQ(nullptr, memmem(bytes, sizeof(FtpReplies), "secret", 6));
}

// The strongest checksum command a FEAT offers (ProFTPD's mod_digest lists
// them as below), and a checksum's answer after its continuation line.
TEST(Replies, ChecksumFeaturesAndAnswers) {
    const struct {
        const char *name;
        std::vector<std::string> features;
        // Sha256 is expected although XSHA512 is on offer, and Md5 over XCRC. Names match without
        // regard to case (" xmd5") and as whole words, so XSHA256X offers nothing.
        DigestAlg expected;
    } kCases[] = {
        {"mod_digest", {" HASH SHA-1;SHA-256*;SHA-512;MD5;CRC32", " XCRC", " XMD5", " XSHA1", " XSHA256", " XSHA512"},
         DigestAlg::Sha256},
        {"older commands only", {" XCRC", " xmd5", " MDTM"}, DigestAlg::Md5},
        {"none", {" MDTM", " SIZE", " REST STREAM", " XSHA256X"}, DigestAlg::None},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        Conversation talk;
        std::vector<std::string> lines {"> FEAT", "< 211-Features:"};
        for (const auto &f : c.features) lines.push_back("< " + f);
        lines.push_back("< 211 End");
        talk << lines;
        EXPECT_TRUE(talk.r().features_answered);
        EXPECT_EQ(c.expected, talk.r().feature_digest);
    }
    Conversation talk;
    // This conversation runs on to the end of the test, so each checksum command must also replace
    // the result of the one before.
    talk << std::vector<std::string> {"> XSHA256 a.bin", "< 250-Computing SHA256 digest", "< 250 0365382F9AE79041"};
    EXPECT_EQ(250, talk.r().digest_reply);
    EXPECT_STREQ("0365382F9AE79041", talk.r().digest);
    talk << std::vector<std::string> {"> XSHA256 b.bin", "< 550 b.bin: No such file or directory"};
    EXPECT_EQ(550, talk.r().digest_reply);
    EXPECT_STREQ("", talk.r().digest);
    EXPECT_FALSE(ftp_replies_digest_answered(&talk.r()));
    EXPECT_STREQ("550 b.bin: No such file or directory", talk.r().digest_reply_line);
    // Another server's wording of the same answer; a word before the hex is none.
    talk << std::vector<std::string> {"> XCRC c.bin", "< 213 CBF43926"};
    EXPECT_TRUE(ftp_replies_digest_answered(&talk.r()));
    EXPECT_STREQ("CBF43926", talk.r().digest);
    talk << std::vector<std::string> {"> XSHA256 d.bin", "< 250 SHA256 0365382F9AE79041"};
    EXPECT_FALSE(ftp_replies_digest_answered(&talk.r()));
    // Asked and not answered.
    talk << std::vector<std::string> {"> XSHA256 e.bin"};
    EXPECT_TRUE(talk.r().digest_asked);
    // Sending the command is enough to clear the 250 left by d.bin; a zero reply with digest_asked
    // set means no answer came.
    EXPECT_EQ(0, talk.r().digest_reply);
}

TEST(Replies, LastReplyLine) {
    Conversation talk;
    EXPECT_STREQ("", talk.r().last_reply);
    std::string long_reply = "< 550 " + std::string(1000, 'n');
    talk << std::vector<std::string> {"> DELE x", long_reply};
    // The line is cut to kReplyLineSize - 1 characters, which leaves room for the terminating
    // null; the 2 skips the "< " marker.
    EXPECT_EQ(long_reply.substr(2, kReplyLineSize - 1), talk.r().last_reply);
    // Data and libcurl's own texts change nothing.
    char data[] = "550 not a reply\r\n";
    // sizeof data - 1 leaves out the terminating null, as libcurl passes a length and no
    // terminator. The text looks like a reply, so only its type can exclude it.
    ftp_replies_debug(nullptr, CURLINFO_DATA_IN, data, sizeof data - 1, &talk.r());
    ftp_replies_debug(nullptr, CURLINFO_TEXT, data, sizeof data - 1, &talk.r());
    EXPECT_EQ(long_reply.substr(2, kReplyLineSize - 1), talk.r().last_reply);
}

// Each text is tried with four codes and two verbs. A 450 or 550 to NLST whose text says there are
// no files means an empty listing; the same words with 451 or 226, or in answer to a RETR, do not.
// The phrase must be whole: "Nofiles" and "No filesystem mounted" do not count.
TEST(Replies, Listing450IsEmptyOnlyByItsText) {
    // The same texts with 450 and with 550; only a listing's refusal counts.
    const struct {
        const char *text;
        bool empty;
    } kCases[] = {
        {"No files found", true},
        {"No files found.", true},
        {"no file(s)", true},
        {"Directory is empty", true},
        {"No matching files", true},
        {"Nothing to list", true},
        {"NO FILES", true},
        {"Directory locked, try later", false},
        {"Requested file action not taken.", false},
        {"Resource busy", false},
        {"", false},
        {"Nothing can be listed now: the server is busy, try later", false},
        {"Directory not empty but locked by another session", false},
        {"No such file or directory.", false},
        {"Nofiles", false},
        {"No filesystem mounted", false},
        {"Files: nothing to listen to", false},
    };
    for (const auto &c : kCases) {
        for (int code : {450, 550, 451, 226}) {
            for (const char *verb : {"NLST", "RETR"}) {
                SCOPED_TRACE(std::to_string(code) + " " + verb + " " + c.text);
                FtpReplies r {};
                r.transfer_reply = code;
                std::snprintf(r.transfer_verb, sizeof r.transfer_verb, "%s", verb);
                std::snprintf(r.transfer_reply_line, sizeof r.transfer_reply_line, "%d %s", code, c.text);
                bool refusal = (code == 450 || code == 550) && std::string(verb) == "NLST";
                EXPECT_EQ(c.empty && refusal, ftp_listing_reply_says_empty(&r));
            }
        }
    }
}

TEST(Replies, ListingsHoldBareNames) {
    const struct {
        const char *in, *out;
        // The directory that was asked for; rows that leave it out get an empty string. "locked"
        // listed in itself as "locked" is dropped, while "locked/locked" is a file inside it and
        // stays as "locked".
        const char *listed = "";
    } kCases[] = {
        {"", ""},
        {".\n..\n", ""},
        {".\r\n..\r\na\r\n", "a\r\n"},
        {"a\n.\nb", "a\nb"},
        {"b\n..", "b\n"},
        {"...\n.b\n..c\nc.\n", "...\n.b\n..c\nc.\n"},
        {"..\n.\n.\n", ""},
        // Names prefixed with the directory asked for, as some servers send them.
        {"/backups/d/a.tar\r\n/backups/d/b\r\n", "a.tar\r\nb\r\n"},
        {"d/a\nd/.\nd/..\nd/sub/\n", "a\nsub\n"},
        {"d//a\n/\nx", "a\nx"},
        // The directory itself, listed as a file by a server that cannot open it.
        {"/backups/locked\r\n", "", "/backups/locked"},
        {"locked\n", "", "locked"},
        {"locked/locked\nlocked/a\n", "locked\na\n", "locked"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.in);
        size_t n = std::strlen(c.in);
        // A heap copy, since the function changes the body and a literal must not be written to. n
        // + 1 takes the terminating null along, but len counts the text alone.
        LenString body {n, static_cast<char *>(std::malloc(n + 1))};
        std::memcpy(body.str, c.in, n + 1);
        ftp_bare_names(&body, c.listed);
        // The length has to shrink with the text: ".\n..\n" goes from 5 characters to 0.
        EXPECT_EQ(std::strlen(c.out), body.len);
        EXPECT_STREQ(c.out, body.str);
        std::free(body.str);
    }
    LenString none {};
    ftp_bare_names(&none, "");
    EXPECT_EQ(nullptr, none.str);
}

// MLSD's entries reach the host as NLST's would: names alone, blanks and
// semicolons in them kept, the directory and its parent left out.
TEST(Replies, MlsdListingsHoldBareNames) {
    const struct {
        const char *in, *out;
    } kCases[] = {
        {"", ""},
        {"type=file;size=4;modify=20270102101010; a.tar\r\n", "a.tar\n"},
        {"Size=4;Create=1;Modify=1;Type=file; two words\r\nSize=0;Type=dir; sub\r\n", "two words\nsub\n"},
        {"type=cdir;perm=el; .\r\ntype=pdir; ..\r\nTYPE=PDir; up\r\ntype=file; x\r\n", "x\n"},
        {"type=file; semi;colon; \nperm=r; lead\n", "semi;colon; \nlead\n"},
        {"type=dirx; d\n; bare\n", "d\nbare\n"},
        // A line without facts and their blank, or with nothing after it, names nothing.
        {"garbage\ntype=file; \ntype=file; last", "last\n"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.in);
        size_t n = std::strlen(c.in);
        LenString body {n, static_cast<char *>(std::malloc(n + 1))};
        std::memcpy(body.str, c.in, n + 1);
        // The name starts after the first blank, so "type=file; semi;colon; " gives "semi;colon;
        // ". Entries of type cdir and pdir are dropped in any letter case and whatever their name,
        // as "up" shows, but "dirx" is kept. CR LF becomes a plain LF, and a last line without an
        // end gains one.
        ftp_mlsd_names(&body);
        // Built from body.len, so a wrong length fails here as a wrong text does.
        EXPECT_EQ(std::string(c.out), std::string(body.str, body.len));
        std::free(body.str);
    }
}

}  // namespace
