// SPDX-License-Identifier: Apache-2.0
#include "ftp_resume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

namespace {

FtpReplies size_reply(int code, curl_off_t size) {
    FtpReplies r {};
    r.size_reply = code;
    // Only a 213 reply carries a size; -1 marks a figure the server did not give, in either field.
    r.size_announced = code == 213 ? size : -1;
    r.size_in_150 = -1;
    return r;
}

// What the server holds is a candidate for a proof only when it can be
// nothing but what this request sent: a prefix, or the whole file once all
// of it was read for sending.
TEST(Resume, UploadProvesOnlyWhatItSent) {
    const struct {
        const char *name;
        int code;
        long long held, sent_end, expected;
    } kCases[] = {
        {"prefix of what was sent", 213, 600, 700, 600},
        {"all that was read", 213, 700, 700, 700},
        {"more than was read", 213, 701, 700, 0},
        {"the whole file, all of it sent", 213, 1000, 1000, 1000},
        {"as large as the source, not all sent", 213, 1000, 700, 0},
        {"larger than the source", 213, 1200, 1200, 0},
        {"empty", 213, 0, 700, 0},
        {"size unknown", 502, 0, 700, 0},
        {"missing", 550, 0, 700, 0},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        FtpRequest req {};
        req.resume.sent_end = c.sent_end;
        FtpReplies probe = size_reply(c.code, c.held);
        EXPECT_EQ(c.expected, ftp_resume_upload_held(&req, &probe, 1000));
    }
}

// Where no checksum is offered, a stored prefix counts only when the name
// was modified after the time it had right before this upload's STOR.
TEST(Resume, UploadPrefixNewerThanTheNameBeforeTheStore) {
    const struct {
        const char *name;
        int before_code;
        const char *before;
        int now_code;
        const char *now;
        bool expected;
    } kCases[] = {
        {"older file left under the name (hidden stores)", 213, "20270102100000", 213, "20270102100000", false},
        {"written since", 213, "20270102100000", 213, "20270102100001", true},
        {"older than before", 213, "20270102100000", 213, "20270101100000", false},
        {"no file before", 550, "", 213, "20270102100000", true},
        {"fractions", 213, "20270102100000.100", 213, "20270102100000.250", true},
        {"same second, one fraction", 213, "20270102100000", 213, "20270102100000.250", false},
        {"time not asked before", 0, "", 213, "20270102100000", false},
        {"time refused now", 213, "20270102100000", 502, "", false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        FtpRequest req {};
        FtpReplies stor {};
        std::strcpy(stor.transfer_verb, "STOR");
        stor.transfer_accepted = true;
        stor.mdtm_reply = c.before_code;
        std::strcpy(stor.mdtm, c.before);
        ftp_resume_note_upload(&req, &stor, 500, 1000, false);
        FtpReplies probe {};
        probe.mdtm_reply = c.now_code;
        std::strcpy(probe.mdtm, c.now);
        EXPECT_EQ(c.expected, ftp_resume_upload_modified_since(&req, &probe));
    }
}

TEST(Resume, UploadAsksOnlyAfterAStoreOfItsOwn) {
    FtpRequest req {};
    FtpReplies r {};
    std::strcpy(r.transfer_verb, "STOR");
    ftp_resume_note_upload(&req, &r, 500, 1000, false);
    EXPECT_FALSE(ftp_resume_upload_wanted(&req)) << "the server never took the STOR";
    r.transfer_accepted = true;
    ftp_resume_note_upload(&req, &r, 400, 1000, false);
    EXPECT_TRUE(ftp_resume_upload_wanted(&req));
    EXPECT_EQ(500, req.resume.sent_end) << "the furthest byte read stays the bound";
    std::strcpy(r.transfer_verb, "APPE");
    r.transfer_reply = 502;
    ftp_resume_note_upload(&req, &r, 500, 1000, false);
    EXPECT_FALSE(ftp_resume_upload_wanted(&req)) << "APPE refused";
    // An APPE that the server completed, judged wrong afterwards (a server
    // that writes every upload anew): the whole file from now on.
    FtpRequest replaced {};
    FtpReplies stor {};
    std::strcpy(stor.transfer_verb, "STOR");
    stor.transfer_accepted = true;
    ftp_resume_note_upload(&replaced, &stor, 500, 1000, false);
    FtpReplies appe {};
    std::strcpy(appe.transfer_verb, "APPE");
    appe.transfer_accepted = true;
    appe.transfer_reply = 226;
    ftp_resume_note_upload(&replaced, &appe, 1000, 1000, false);
    EXPECT_FALSE(ftp_resume_upload_wanted(&replaced));
}

TEST(Resume, DownloadKeepsBytesOfAKnownSize) {
    long long min_download = g_ftp_resume_min_download;
    g_ftp_resume_min_download = 1000;
    const struct {
        const char *name;
        int size_code;
        curl_off_t size, in_150;
        unsigned long long total;
        bool succeeded;
        long long kept;
        bool listed = false;     // libcurl listed the directory instead of RETR
        bool timed = true;       // the file's MDTM was answered before the RETR
        bool digests = false;    // the server offers a checksum command
    } kCases[] = {
        {"cut", 213, 1000, -1, 600, false, 600},
        {"cut, 150 agrees", 213, 1000, 1000, 600, false, 600},
        {"figures disagree", 213, 1000, 990, 600, false, 0},
        {"size unknown", 502, 0, 1000, 600, false, 0},
        {"nothing received", 213, 1000, -1, 0, false, 0},
        {"more than the size", 213, 1000, -1, 1200, false, 0},
        {"all of it, the end reply lost", 213, 1000, -1, 1000, false, 1000},
        {"succeeded", 213, 1000, -1, 1000, true, 0},
        {"a listing instead of the file", 213, 1000, -1, 60, false, 0, true},
        {"no time before the RETR", 213, 1000, -1, 600, false, 0, false, false},
        {"no time before the RETR, checksums offered", 213, 1000, -1, 600, false, 600, false, false, true},
        {"too small to be worth continuing", 213, 999, -1, 600, false, 0},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        FtpRequest req {};
        FtpReplies r = size_reply(c.size_code, c.size);
        r.size_in_150 = c.in_150;
        std::strcpy(r.transfer_verb, c.listed ? "LIST" : "RETR");
        r.retrieved_by_name = !c.listed;
        r.mdtm_reply = c.timed ? 213 : 0;
        std::strcpy(r.mdtm, c.timed ? "20270102100000" : "");
        ftp_resume_note_download(&req, &r, c.total, c.succeeded, false, c.digests);
        EXPECT_EQ(c.kept, req.resume.kept);
        // The validator is the time before the RETR, for the next attempts to compare.
        if (c.kept > 0 && !c.digests) {
            EXPECT_STREQ("20270102100000", req.resume.mtime);
        }
    }
    // After the failure: the same time keeps them, another drops them, no
    // answer (a server still down) leaves them to the next attempt's proof.
    for (const auto &after : {std::pair<int, const char *> {213, "20270102100000"}, {213, "20270102100010"}, {0, ""}}) {
        SCOPED_TRACE(after.second);
        FtpRequest req {};
        req.resume.kept = 600;
        req.resume.mtime_known = true;
        std::strcpy(req.resume.mtime, "20270102100000");
        FtpReplies probe {};
        probe.mdtm_reply = after.first;
        std::strcpy(probe.mdtm, after.second);
        ftp_resume_note_mtime(&req, &probe);
        EXPECT_EQ(std::strcmp(after.second, "20270102100010") == 0 ? 0 : 600, req.resume.kept);
    }
    g_ftp_resume_min_download = min_download;
    // The next attempt: REST refused, another size, or the same file by its
    // modification time or the server's checksum of the kept range.
    FtpRequest req {};
    req.resume.kept = 600;
    req.resume.size = 1000;
    req.resume.mtime_known = true;
    std::strcpy(req.resume.mtime, "20270102100000");
    const struct {
        const char *name;
        int rest, size_code;
        curl_off_t size;
        int mdtm_code;
        const char *mdtm;
        const char *prefix, *theirs;  // digests: ours of the kept bytes, the server's of their range
        ResumeFit expected;
    } kFits[] = {
        {"same size and time", 350, 213, 1000, 213, "20270102100000", "", "", ResumeFit::Continues},
        {"REST refused", 502, 213, 1000, 213, "20270102100000", "", "", ResumeFit::FromZero},
        {"another size", 350, 213, 1008, 213, "20270102100000", "", "", ResumeFit::Changed},
        {"same size, replaced since", 350, 213, 1000, 213, "20270102100007", "", "", ResumeFit::Changed},
        {"time not answered", 350, 213, 1000, 502, "", "", "", ResumeFit::Changed},
        {"checksum of the range matches", 350, 213, 1000, 0, "", "ab12", "AB12", ResumeFit::Continues},
        {"checksum differs, time the same", 350, 213, 1000, 213, "20270102100000", "ab12", "ab13", ResumeFit::Changed},
        {"checksum not answered", 350, 213, 1000, 0, "", "ab12", "", ResumeFit::Changed},
    };
    for (const auto &c : kFits) {
        SCOPED_TRACE(c.name);
        FtpReplies next = size_reply(c.size_code, c.size);
        next.rest_reply = c.rest;
        next.mdtm_reply = c.mdtm_code;
        std::strcpy(next.mdtm, c.mdtm);
        next.digest_reply = c.theirs[0] != '\0' ? 250 : 0;
        std::strcpy(next.digest, c.theirs);
        EXPECT_EQ(c.expected, ftp_resume_fit(&req, &next, c.prefix));
    }
}

}  // namespace
