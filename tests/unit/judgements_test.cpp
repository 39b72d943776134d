// SPDX-License-Identifier: Apache-2.0
#include "ftp_judgements.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

FtpReplies transfer(const char *verb, int code, const char *line = "", bool accepted = false) {
    FtpReplies r {};
    r.size_announced = -1;
    r.size_in_150 = -1;
    std::snprintf(r.transfer_verb, sizeof r.transfer_verb, "%s", verb);
    r.transfer_reply = code;
    r.transfer_accepted = accepted;
    std::snprintf(r.transfer_reply_line, sizeof r.transfer_reply_line, "%s", line);
    return r;
}

// Only a refusal that a missing directory can explain sends MKDs; a full
// disk, a quota, a name not allowed or a directory in the file's place never.
TEST(Judgements, MissingDirectoryOrNot) {
    const struct {
        int code;
        const char *line;
        bool missing;
    } kCases[] = {
        {550, "550 No such file or directory", true},
        {550, "550 Permission denied", true},
        {550, "550 EISDIR: is a directory", false},
        {550, "550 a.bin: Is a directory", false},
        {553, "553 Could not create file.", true},
        {553, "553 dir/a.bin: No such file or directory", true},
        {553, "553 File name not allowed", false},
        {552, "552 Quota exceeded", false},
        {452, "452 No space left on device", false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.missing, ftp_may_mean_missing_directory(transfer("STOR", c.code, c.line)));
    }
}

// A STOR is refused by the reply paired with it, whatever libcurl made of it;
// a send that failed after the 150 with no reply read is a refusal unread.
TEST(Judgements, StoreRefusedAndRefusalUnread) {
    EXPECT_TRUE(ftp_store_refused(CURLE_UPLOAD_FAILED, transfer("STOR", 550)));
    EXPECT_TRUE(ftp_store_refused(CURLE_PARTIAL_FILE, transfer("STOR", 451, "", true)));
    EXPECT_FALSE(ftp_store_refused(CURLE_OK, transfer("STOR", 550)));
    EXPECT_FALSE(ftp_store_refused(CURLE_UPLOAD_FAILED, transfer("APPE", 550)));
    EXPECT_FALSE(ftp_store_refused(CURLE_PARTIAL_FILE, transfer("STOR", 226, "", true)));

    EXPECT_TRUE(ftp_refusal_unread(CURLE_SEND_ERROR, transfer("STOR", 0, "", true)));
    EXPECT_FALSE(ftp_refusal_unread(CURLE_SEND_ERROR, transfer("STOR", 0, "", false)));
    EXPECT_FALSE(ftp_refusal_unread(CURLE_SEND_ERROR, transfer("STOR", 550, "", true)));
    EXPECT_FALSE(ftp_refusal_unread(CURLE_RECV_ERROR, transfer("STOR", 0, "", true)));
}

// An upload refused after its 150 with a 5xx is the refusal it is; a 4xx
// (a cut's 426, Pure-FTPd's 451) or a full disk libcurl already names stays
// as libcurl reports it.
TEST(Judgements, RefusalAfterThe150) {
    const struct {
        const char *name;
        FtpReplies replies;
        CURLcode rc, expected;
    } kCases[] = {
        {"550 after 150", transfer("STOR", 550, "", true), CURLE_PARTIAL_FILE, CURLE_UPLOAD_FAILED},
        {"553 after 150 to APPE", transfer("APPE", 553, "", true), CURLE_PARTIAL_FILE, CURLE_UPLOAD_FAILED},
        {"451 after 150: transient", transfer("STOR", 451, "", true), CURLE_PARTIAL_FILE, CURLE_PARTIAL_FILE},
        {"426: a cut", transfer("STOR", 426, "", true), CURLE_PARTIAL_FILE, CURLE_PARTIAL_FILE},
        {"no 150", transfer("STOR", 550, "", false), CURLE_PARTIAL_FILE, CURLE_PARTIAL_FILE},
        {"a download", transfer("RETR", 550, "", true), CURLE_PARTIAL_FILE, CURLE_PARTIAL_FILE},
        {"full disk", transfer("STOR", 552, "", true), CURLE_REMOTE_DISK_FULL, CURLE_REMOTE_DISK_FULL},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, ftp_refusal_after_preliminary_reply(c.replies, c.rc));
    }
}

// A listing answered 2xx after its data connection reached its end of file
// is complete; a receive error, another reply or a transfer is not.
TEST(Judgements, ListingEndedBy2xx) {
    const struct {
        const char *name;
        FtpReplies replies;
        CURLcode rc;
        bool complete;
    } kCases[] = {
        {"MLSD 200", transfer("MLSD", 200, "", true), CURLE_PARTIAL_FILE, true},
        {"NLST 226 already fine", transfer("NLST", 226, "", true), CURLE_OK, false},
        {"MLSD 451", transfer("MLSD", 451, "", true), CURLE_PARTIAL_FILE, false},
        {"MLSD 200, data reset", transfer("MLSD", 200, "", true), CURLE_RECV_ERROR, false},
        {"RETR 200", transfer("RETR", 200, "", true), CURLE_PARTIAL_FILE, false},
        {"no 150", transfer("MLSD", 200, "", false), CURLE_PARTIAL_FILE, false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.complete, ftp_listing_ended_by_2xx(c.replies, c.rc));
    }
}

// A refusal that a TLS handshake hid behind a PASV reply is named as on a
// plain connection; a listing's 450 goes on to be judged by its text.
TEST(Judgements, RefusalReadAsPassiveReply) {
    const struct {
        const char *name;
        FtpReplies replies;
        CURLcode rc, expected;
        bool listing_450;
    } kCases[] = {
        {"STOR refused", transfer("STOR", 553), CURLE_FTP_WEIRD_PASV_REPLY, CURLE_UPLOAD_FAILED, false},
        {"APPE refused", transfer("APPE", 550), CURLE_SSL_CONNECT_ERROR, CURLE_UPLOAD_FAILED, false},
        {"RETR missing", transfer("RETR", 550), CURLE_SSL_CONNECT_ERROR, CURLE_REMOTE_FILE_NOT_FOUND, false},
        {"RETR refused", transfer("RETR", 450), CURLE_FTP_WEIRD_PASV_REPLY, CURLE_FTP_COULDNT_RETR_FILE, false},
        {"listing 450", transfer("NLST", 450), CURLE_FTP_WEIRD_PASV_REPLY, CURLE_OK, true},
        {"listing 550", transfer("NLST", 550), CURLE_FTP_WEIRD_PASV_REPLY, CURLE_FTP_COULDNT_RETR_FILE, false},
        {"no refusal read", transfer("STOR", 0), CURLE_FTP_WEIRD_PASV_REPLY, CURLE_FTP_WEIRD_PASV_REPLY, false},
        {"another code", transfer("STOR", 550), CURLE_RECV_ERROR, CURLE_RECV_ERROR, false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        bool listing_450 = !c.listing_450;
        EXPECT_EQ(c.expected, ftp_refusal_read_as_passive_reply(c.replies, c.rc, &listing_450));
        EXPECT_EQ(c.listing_450, listing_450);
    }
}

FtpReplies sizes(long long announced, long long in_150) {
    FtpReplies r = transfer("RETR", 226);
    r.size_announced = announced;
    r.size_in_150 = in_150;
    return r;
}

// A download is whole only at the size the server announced; where its
// figures disagree and the data matches one, the figures are at fault.
TEST(Judgements, DownloadSizeVerdict) {
    const struct {
        const char *name;
        FtpReplies replies;
        long long rest_at, kept, kept_size, written;
        DownloadSize expected;
        long long in_150;
    } kCases[] = {
        {"as announced", sizes(100, 100), 0, 0, 0, 100, DownloadSize::Whole, 100},
        {"no 150 figure", sizes(100, -1), 0, 0, 0, 100, DownloadSize::Whole, -1},
        {"short", sizes(100, 100), 0, 0, 0, 90, DownloadSize::Short, 100},
        {"SIZE 0, the 150 right", sizes(0, 100), 0, 0, 0, 100, DownloadSize::Whole, 100},
        {"figures disagree, SIZE right", sizes(100, 120), 0, 0, 0, 100, DownloadSize::FiguresDisagree, 120},
        {"figures disagree, neither", sizes(100, 120), 0, 0, 0, 90, DownloadSize::Short, 120},
        {"150 counts the rest", sizes(100, 40), 60, 64, 100, 100, DownloadSize::Whole, 100},
        {"continued, size changed", sizes(120, -1), 60, 64, 100, 120, DownloadSize::Changed, -1},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        long long in_150 = -2;
        EXPECT_EQ(c.expected,
                  ftp_download_size_verdict(c.replies, c.rest_at, c.kept, c.kept_size, c.written, &in_150));
        EXPECT_EQ(c.in_150, in_150);
    }
}

// What the server holds after an upload's 226, by SIZE or a refused checksum.
TEST(Judgements, UploadHeldVerdict) {
    auto held = [](int size_reply, long long size, int digest_reply, const char *line = "550 No such file") {
        FtpReplies r = transfer("STOR", 226);
        r.size_reply = size_reply;
        r.size_announced = size_reply == 213 ? size : -1;
        r.digest_reply = digest_reply;
        std::snprintf(r.size_reply_line, sizeof r.size_reply_line, "%s", line);
        std::snprintf(r.digest_reply_line, sizeof r.digest_reply_line, "%s", line);
        return r;
    };
    EXPECT_EQ(UploadHeld::Held, ftp_upload_held_verdict(held(213, 1000, 0), 1000));
    EXPECT_EQ(UploadHeld::Held, ftp_upload_held_verdict(held(502, 0, 0, "502 Command not implemented"), 1000));
    EXPECT_EQ(UploadHeld::Held, ftp_upload_held_verdict(held(550, 0, 0, "550 Permission denied"), 1000));
    EXPECT_EQ(UploadHeld::SizeDiffers, ftp_upload_held_verdict(held(213, 999, 0), 1000));
    EXPECT_EQ(UploadHeld::MissingBySize, ftp_upload_held_verdict(held(550, 0, 0), 1000));
    EXPECT_EQ(UploadHeld::MissingByDigest, ftp_upload_held_verdict(held(0, 0, 550), 1000));
    // A checksum refused by a limit says nothing of the file.
    EXPECT_EQ(UploadHeld::Held, ftp_upload_held_verdict(held(0, 0, 550, "550 f.bin: Operation not permitted"), 1000));
    EXPECT_EQ(UploadHeld::SizeDiffers,
              ftp_upload_held_verdict(held(213, 999, 550, "550 f.bin: Operation not permitted"), 1000));
    EXPECT_EQ(UploadHeld::Held, ftp_upload_held_verdict(held(0, 0, 250), 1000));
}

// A digest answered in the algorithm's form is compared (as a number); any
// other answer is unread, for the sizes to check the transfer.
TEST(Judgements, DigestVerdict) {
    const std::string sha(64, 'a');
    FtpReplies r = transfer("STOR", 226);
    EXPECT_EQ(DigestVerdict::Unread, ftp_digest_verdict(r, DigestAlg::Sha256, sha.c_str())) << "none answered";
    EXPECT_TRUE(ftp_checksum_unread(r, DigestAlg::Sha256));
    EXPECT_FALSE(ftp_checksum_unread(r, DigestAlg::None)) << "none asked";
    const struct {
        int code;
        std::string digest;
        DigestAlg alg;
        const char *ours;
        DigestVerdict verdict;
    } kCases[] = {
        {250, std::string(64, 'A'), DigestAlg::Sha256, sha.c_str(), DigestVerdict::Agree},
        {213, std::string(64, 'A'), DigestAlg::Sha256, sha.c_str(), DigestVerdict::Agree},
        {250, std::string(63, 'A') + "B", DigestAlg::Sha256, sha.c_str(), DigestVerdict::Differ},
        {250, "ABCD", DigestAlg::Sha256, sha.c_str(), DigestVerdict::Unread},
        {504, "", DigestAlg::Sha256, sha.c_str(), DigestVerdict::Unread},
        {250, std::string(64, 'A'), DigestAlg::Sha256, nullptr, DigestVerdict::Unchecked},
        {250, "BCD1234", DigestAlg::Crc32, "0bcd1234", DigestVerdict::Agree},
        {200, "0BCD1234", DigestAlg::Crc32, "0bcd1234", DigestVerdict::Unread},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.digest);
        r.digest_reply = c.code;
        std::snprintf(r.digest, sizeof r.digest, "%s", c.digest.c_str());
        EXPECT_EQ(c.verdict, ftp_digest_verdict(r, c.alg, c.ours));
        EXPECT_EQ(c.verdict == DigestVerdict::Unread, ftp_checksum_unread(r, c.alg));
    }
}

}  // namespace
