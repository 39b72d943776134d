/*
 * Checks which byte offset a failed transfer may continue from, kept in req.resume across
 * attempts. An FtpReplies value holds what the server answered in one attempt: the note functions
 * record from it how far the attempt got, ftp_resume_upload_from turns a later size probe into an
 * offset, and ftp_resume_fit judges a kept download offset against the next attempt's replies. An
 * unknown or contradictory size gives offset 0.
 */
#include "ftp_resume.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

FtpReplies size_reply(int code, curl_off_t size) {
    FtpReplies r {};
    r.size_reply = code;
    // Only a 213 reply carries a size; -1 marks a figure the server did not give, in either field.
    r.size_announced = code == 213 ? size : -1;
    r.size_in_150 = -1;
    return r;
}

// What the server holds is continued only when it can be nothing but a prefix
// of what this request sent.
TEST(Resume, UploadContinuesOnlyAPrefixOfItsOwn) {
    const struct {
        const char *name;
        int code;
        long long held, sent_end, expected;
    } kCases[] = {
        {"prefix of what was sent", 213, 600, 700, 600},
        {"all that was read", 213, 700, 700, 700},
        {"more than was read", 213, 701, 700, 0},
        {"as large as the source", 213, 1000, 1000, 0},
        {"larger than the source", 213, 1200, 1000, 0},
        {"empty", 213, 0, 700, 0},
        {"size unknown", 502, 0, 700, 0},
        {"missing", 550, 0, 700, 0},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        FtpRequest req {};
        req.resume.sent_end = c.sent_end;
        FtpReplies probe = size_reply(c.code, c.held);
        // The source is 1000 bytes: 600 held of 700 sent gives 600, but 701 held passes what was
        // sent and 1000 held is already the full size, so both give 0.
        ftp_resume_upload_from(&req, &probe, 1000);
        EXPECT_EQ(c.expected, req.resume.kept);
    }
}

TEST(Resume, UploadAsksOnlyAfterAStoreOfItsOwn) {
    FtpRequest req {};
    FtpReplies r {};
    std::strcpy(r.transfer_verb, "STOR");
    // The STOR that was not accepted still records 500 as sent_end, which the later note of 400
    // must not lower.
    ftp_resume_note_upload(&req, &r, 500, false);
    EXPECT_FALSE(ftp_resume_upload_wanted(&req)) << "the server never took the STOR";
    r.transfer_accepted = true;
    ftp_resume_note_upload(&req, &r, 400, false);
    EXPECT_TRUE(ftp_resume_upload_wanted(&req));
    EXPECT_EQ(500, req.resume.sent_end) << "the furthest byte read stays the bound";
    std::strcpy(r.transfer_verb, "APPE");
    r.transfer_reply = 502;
    ftp_resume_note_upload(&req, &r, 500, false);
    EXPECT_FALSE(ftp_resume_upload_wanted(&req)) << "APPE refused";
}

TEST(Resume, DownloadKeepsBytesOfAKnownSize) {
    const struct {
        const char *name;
        int size_code;
        curl_off_t size, in_150;
        unsigned long long total;
        bool succeeded;
        long long kept;
        bool listed = false;  // libcurl listed the directory instead of RETR
    } kCases[] = {
        {"cut", 213, 1000, -1, 600, false, 600},
        {"cut, 150 agrees", 213, 1000, 1000, 600, false, 600},
        {"figures disagree", 213, 1000, 990, 600, false, 0},
        {"size unknown", 502, 0, 1000, 600, false, 0},
        {"nothing received", 213, 1000, -1, 0, false, 0},
        {"more than the size", 213, 1000, -1, 1200, false, 0},
        {"succeeded", 213, 1000, -1, 1000, true, 0},
        {"a listing instead of the file", 213, 1000, -1, 60, false, 0, true},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        FtpRequest req {};
        FtpReplies r = size_reply(c.size_code, c.size);
        r.size_in_150 = c.in_150;
        std::strcpy(r.transfer_verb, c.listed ? "LIST" : "RETR");
        r.retrieved_by_name = !c.listed;
        // With 1000 announced, 600 received gives 600, while a 150 reply saying 990 contradicts
        // the 1000 and gives 0.
        ftp_resume_note_download(&req, &r, c.total, c.succeeded);
        EXPECT_EQ(c.kept, req.resume.kept);
    }
    // The next attempt: REST refused, another size, or the same file.
    FtpRequest req {};
    req.resume.kept = 600;
    req.resume.size = 1000;
    FtpReplies next = size_reply(213, 1000);
    next.rest_reply = 350;
    EXPECT_EQ(ResumeFit::Continues, ftp_resume_fit(&req, &next));
    next.rest_reply = 502;
    EXPECT_EQ(ResumeFit::FromZero, ftp_resume_fit(&req, &next));
    // The size outranks REST: 1008 instead of 1000 means the file changed, even though REST was
    // accepted with 350.
    next = size_reply(213, 1008);
    next.rest_reply = 350;
    EXPECT_EQ(ResumeFit::Changed, ftp_resume_fit(&req, &next));
}

}  // namespace
