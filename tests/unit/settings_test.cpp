// SPDX-License-Identifier: Apache-2.0
#include "ftp_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "log_capture.h"

using testing::ElementsAre;

namespace {

// Checks how a settings string of tag-length-value entries becomes an FTPInfo record. An entry is
// a two-character tag, a five-digit decimal length and the value, so PO with "21" is PO0000221.
// Settings joins all nine entries into one string, which the tests alter before handing it to
// ftp_init_extract_params. Where the log matters, a testlog::PrivateLog is opened before the call
// and its lines are compared afterwards, so the wording, number and order of the messages are part
// of what is checked. The entry reader, the range checks and the path helper are also tested
// directly.
std::string entry(const std::string &tag, const std::string &value) {
    char len[6];
    std::snprintf(len, sizeof len, "%05zu", value.size());
    return tag + len + value;
}

// The defaults form an accepted string, so a test that changes one field knows what caused a
// refusal. str() works out the lengths anew on each call, so fields may change between calls. The
// default string has 97 characters: nine 7-character headers (63) and 34 characters of values.
struct Settings {
    std::string un = "test", pw = "secret", se = "127.0.0.1", bd = "/backups", po = "21", ct = "30", ss = "0",
                pf = "1", na = "2";
    std::string str() const {
        return entry("UN", un) + entry("PW", pw) + entry("SE", se) + entry("BD", bd) + entry("PO", po) +
               entry("CT", ct) + entry("SS", ss) + entry("PF", pf) + entry("NA", na);
    }
};

// The length field counts by its leading decimal number: "2abcd", "  002" and "+0002" all mean 2,
// while "abcde" is refused just as 0 and -2 are. Tag and length stay filled in after such a
// refusal, which lets an error message name the tag.
TEST(TlvReader, Cases) {
    const struct {
        const char *in;
        bool ok;
        const char *tag, *length, *value;
        // Offset expected after the call: 0 when the 7-character header did not fit, 7 when the
        // header was read but the value refused, and 7 plus the length on success.
        size_t pos;
    } cases[] = {
        {"PO0000221", true, "PO", "00002", "21", 9},
        {"PO00002", false, "PO", "00002", "", 7},   // header only: the value runs past the end
        {"PO0000", false, "", "", "", 0},           // 6 chars left
        {"PO00000x", false, "PO", "00000", "", 7},  // empty values do not exist
        {"PO0000221abc", true, "PO", "00002", "21", 9},
        {"PO000032", false, "PO", "00003", "", 7},  // overrun
        {"PO2abcd21", true, "PO", "2abcd", "21", 9},
        {"PO  00221", true, "PO", "  002", "21", 9},
        {"PO+000221", true, "PO", "+0002", "21", 9},
        {"PO-000221", false, "PO", "-0002", "", 7},
        {"POabcde21", false, "PO", "abcde", "", 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        TLV tlv {};
        size_t pos = 0;
        EXPECT_EQ(c.ok, get_next_tlv_from_string(c.in, &tlv, &pos));
        EXPECT_STREQ(c.tag, tlv.tag);
        EXPECT_STREQ(c.length, tlv.length);
        EXPECT_STREQ(c.value, tlv.value);
        EXPECT_EQ(c.pos, pos);
    }
}

TEST(TlvReader, LongestValueAndConsecutiveEntries) {
    std::string full = "PO04096" + std::string(4096, 'v');
    TLV tlv {};
    size_t pos = 0;
    ASSERT_TRUE(get_next_tlv_from_string(full.c_str(), &tlv, &pos));
    EXPECT_EQ(std::string(4096, 'v'), tlv.value);
    EXPECT_EQ(7u + 4096, pos);
    // All 4097 characters are present, so it is the size limit that refuses this entry and not the
    // end of the string. The offset stops behind the header.
    std::string too_long = "PO04097" + std::string(4097, 'v');
    TLV rejected {};
    pos = 0;
    EXPECT_FALSE(get_next_tlv_from_string(too_long.c_str(), &rejected, &pos));
    EXPECT_EQ(7u, pos);

    const char *two = "PO0000221CT0000230";
    pos = 0;
    TLV first {}, second {};
    // The reader is given the rest of the string but adds what it consumed to the running pos: 0
    // becomes 9, the second call starts at two + 9, and 9 more give 18. A reader that set pos
    // instead of adding to it would end at 9.
    ASSERT_TRUE(get_next_tlv_from_string(two + pos, &first, &pos));
    ASSERT_TRUE(get_next_tlv_from_string(two + pos, &second, &pos));
    EXPECT_STREQ("21", first.value);
    EXPECT_STREQ("CT", second.tag);
    EXPECT_STREQ("30", second.value);
    EXPECT_EQ(18u, pos);
}

TEST(Settings, ValidStringFillsTheRecord) {
    testlog::PrivateLog log;
    Settings s;
    // The trailing slashes must be gone from the stored directory. NA counts the attempts after
    // the first, so the default "2" is stored as trials_count 3.
    s.bd = "/backups///";
    FTPInfo ftp {};
    ASSERT_TRUE(ftp_init_extract_params(&ftp, s.str().c_str()));
    EXPECT_STREQ("test", ftp.username);
    EXPECT_STREQ("secret", ftp.password);
    EXPECT_STREQ("127.0.0.1", ftp.host);
    EXPECT_STREQ("/backups", ftp.backup_directory);
    EXPECT_EQ(21, ftp.port);
    EXPECT_EQ(30, ftp.connection_timeout);
    EXPECT_EQ(0, ftp.connection_retry_count);
    EXPECT_FALSE(ftp.secure_ssl);
    EXPECT_TRUE(ftp.passive_ftp);
    EXPECT_EQ(3, ftp.trials_count);
    EXPECT_TRUE(log.lines().empty());
}

// Trailing text after a number is tolerated. "x" passes for NA while "abc" fails for PO, which
// fits text without digits counting as 0: in range for NA, out of range for a port. SS and PF are
// held to the exact texts 0 and 1, so "01" is refused. INT_MAX covers the value at which adding
// the first attempt would overflow an int. With two bad values only the port is reported, as the
// first failure ends the checks.
TEST(Settings, ValuesAndLimits) {
    const struct {
        const char *what;
        // Each row calls a lambda on the spot to get a record that differs from the defaults only
        // in the fields it sets.
        Settings s;
        bool ok;
        const char *line;  // the one Error line, when refused
    } cases[] = {
        {"port with trailing text", [] { Settings s; s.po = "21x"; return s; }(), true, nullptr},
        {"port 0", [] { Settings s; s.po = "0"; return s; }(), false, "Error: ftp_init_extract_params - invalid port (PO)"},
        {"port 65536", [] { Settings s; s.po = "65536"; return s; }(), false, "Error: ftp_init_extract_params - invalid port (PO)"},
        {"port abc", [] { Settings s; s.po = "abc"; return s; }(), false, "Error: ftp_init_extract_params - invalid port (PO)"},
        {"timeout 3600", [] { Settings s; s.ct = "3600"; return s; }(), true, nullptr},
        {"timeout 0", [] { Settings s; s.ct = "0"; return s; }(), false, "Error: ftp_init_extract_params - invalid connection timeout value (CT)"},
        {"timeout 3601", [] { Settings s; s.ct = "3601"; return s; }(), false, "Error: ftp_init_extract_params - invalid connection timeout value (CT)"},
        {"NA 10", [] { Settings s; s.na = "10"; return s; }(), true, nullptr},
        {"NA x", [] { Settings s; s.na = "x"; return s; }(), true, nullptr},
        {"NA 11", [] { Settings s; s.na = "11"; return s; }(), false, "Error: ftp_init_extract_params - invalid number of trials value (NA)"},
        {"NA -1", [] { Settings s; s.na = "-1"; return s; }(), false, "Error: ftp_init_extract_params - invalid number of trials value (NA)"},
        {"NA INT_MAX", [] { Settings s; s.na = std::to_string(INT_MAX); return s; }(), false, "Error: ftp_init_extract_params - invalid number of trials value (NA)"},
        {"SS 01", [] { Settings s; s.ss = "01"; return s; }(), false, "Error: ftp_init_extract_params - Invalid Secure SSL value (SS), valid values: 0 or 1"},
        {"SS true", [] { Settings s; s.ss = "true"; return s; }(), false, "Error: ftp_init_extract_params - Invalid Secure SSL value (SS), valid values: 0 or 1"},
        {"PF 2", [] { Settings s; s.pf = "2"; return s; }(), false, "Error: ftp_init_extract_params - Invalid PassiveMode value (PF), valid values: 0 or 1"},
        {"bad port and timeout", [] { Settings s; s.po = "0"; s.ct = "0"; return s; }(), false, "Error: ftp_init_extract_params - invalid port (PO)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new log for each row, so that ElementsAre proves this one call wrote exactly one line.
        testlog::PrivateLog log;
        FTPInfo ftp {};
        EXPECT_EQ(c.ok, ftp_init_extract_params(&ftp, c.s.str().c_str()));
        if (c.ok) {
            EXPECT_TRUE(log.lines().empty());
        } else {
            EXPECT_THAT(log.lines(), ElementsAre(c.line));
        }
    }
}

TEST(Settings, SwitchesAndTrials) {
    Settings s;
    s.ss = "1";
    s.pf = "0";
    // NA 0 still means one attempt, and the highest NA, 10, means 11.
    s.na = "0";
    FTPInfo ftp {};
    ASSERT_TRUE(ftp_init_extract_params(&ftp, s.str().c_str()));
    EXPECT_TRUE(ftp.secure_ssl);
    EXPECT_FALSE(ftp.passive_ftp);
    EXPECT_EQ(1, ftp.trials_count);
    s.na = "10";
    FTPInfo most {};
    ASSERT_TRUE(ftp_init_extract_params(&most, s.str().c_str()));
    EXPECT_EQ(11, most.trials_count);
}

// Only the first missing tag is named: the second row lacks both PW and NA and must report PW
// alone.
TEST(Settings, MissingTagsInTableOrder) {
    const std::string un = entry("UN", "u"), pw = entry("PW", "p"), se = entry("SE", "h"), bd = entry("BD", "/"),
                      po = entry("PO", "21"), ct = entry("CT", "5"), ss = entry("SS", "0"), pf = entry("PF", "1"),
                      na = entry("NA", "0");
    const struct {
        std::string in;
        const char *missing;
    } cases[] = {
        {"", "UN"},
        {un + se + bd + po + ct + ss + pf, "PW"},
        {un + pw + se + bd + po + ct + ss + pf, "NA"},
        {un + pw + se + bd + entry("PO", "0") + ct + ss + pf, "NA"},  // missing tag before the port check
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        testlog::PrivateLog log;
        FTPInfo ftp {};
        EXPECT_FALSE(ftp_init_extract_params(&ftp, c.in.c_str()));
        EXPECT_THAT(log.lines(), ElementsAre(std::string("Error: missing tag from the getAuth string: ") + c.missing));
    }
}

// Covers strings refused for their form or for an entry met while reading. The SS row shows that
// SS is judged at each occurrence, so the valid SS further on does not rescue the string. The
// 513-character row adds 416 characters to the 97 valid ones, one more than the limit allows.
TEST(Settings, StructuralRefusals) {
    Settings s;
    const std::string valid = s.str();
    const struct {
        const char *what;
        std::string in;
        // The whole log expected, in order. An unreadable string gives an Error line and a Debug
        // line in which the password and the unreadable rest become asterisks, one for each
        // character ("PO002" gives five); the other refusals give the Error line alone.
        std::vector<std::string> lines;
    } cases[] = {
        {"lower-case tag", entry("un", "x") + valid,
         {"Error: ftp_init_extract_params - an unexpected parameter is present in the getAuth string, tag: un"}},
        {"leftover characters", valid + "PO002",
         {"Error: ftp_init_extract_params - cannot extract all the TLV values from getAuth string, the string is "
          "invalid, current tag: ",
          "Debug: ftp_init_extract_params - full getAuth string: " +
              [&] { std::string m = valid; m.replace(valid.find("secret"), 6, "******"); return m; }() + "*****"}},
        {"513 characters", valid + std::string(513 - valid.size(), 'x'),
         {"Error: ftp_init_extract_params - too long init param (513) , maximum length: 512"}},
        {"SS refused at its first occurrence", entry("SS", "2") + valid,
         {"Error: ftp_init_extract_params - Invalid Secure SSL value (SS), valid values: 0 or 1"}},
        {"BD of more than 4096 cannot pass the length limit", valid + "BD05000x",
         {"Error: ftp_init_extract_params - cannot extract all the TLV values from getAuth string, the string is "
          "invalid, current tag: BD",
          "Debug: ftp_init_extract_params - full getAuth string: " +
              [&] { std::string m = valid; m.replace(valid.find("secret"), 6, "******"); return m; }() + "********"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testlog::PrivateLog log;
        FTPInfo ftp {};
        EXPECT_FALSE(ftp_init_extract_params(&ftp, c.in.c_str()));
        EXPECT_EQ(c.lines, log.lines());
    }
}

TEST(Settings, ExactlyFiveHundredTwelveCharactersAreRead) {
    Settings s;
    // With "/" as directory the string has 90 characters, so 422 more fill it to 512. The length
    // field stays five digits wide, so each added character makes the string longer by exactly
    // one.
    s.bd = "/";
    std::string base = s.str();
    s.bd = "/" + std::string(512 - base.size(), 'd');
    std::string full = s.str();
    ASSERT_EQ(512u, full.size());
    FTPInfo ftp {};
    EXPECT_TRUE(ftp_init_extract_params(&ftp, full.c_str()));
}

TEST(Settings, RepeatedTagsKeepTheLastValue) {
    Settings s;
    FTPInfo ftp {};
    // The port's range is checked on the value that remains after reading, so a first PO of 0 does
    // no harm once the later 21 has replaced it.
    ASSERT_TRUE(ftp_init_extract_params(&ftp, (entry("PO", "0") + s.str()).c_str()));
    EXPECT_EQ(21, ftp.port);
}

// A value cut to fit would connect to another server or log in as another
// account: what does not fit its field is refused.
TEST(Settings, TextsThatDoNotFitAreRefused) {
    // The limits leave room for a terminating null: 31 characters fit and 32 do not, 127 fit and
    // 128 do not. The longest string here has 219 characters, so the 512-character limit cannot be
    // what refuses it.
    const struct {
        const char *what;
        Settings s;
        const char *line;  // null: accepted
    } cases[] = {
        {"host of 31", [] { Settings s; s.se = std::string(31, 'h'); return s; }(), nullptr},
        {"host of 32", [] { Settings s; s.se = std::string(32, 'h'); return s; }(),
         "Error: ftp_init_extract_params - too long host name (SE)"},
        {"user of 31", [] { Settings s; s.un = std::string(31, 'u'); return s; }(), nullptr},
        {"user of 40", [] { Settings s; s.un = std::string(40, 'u'); return s; }(),
         "Error: ftp_init_extract_params - too long user name (UN)"},
        {"password of 127", [] { Settings s; s.pw = std::string(127, 'p'); return s; }(), nullptr},
        {"password of 128", [] { Settings s; s.pw = std::string(128, 'p'); return s; }(),
         "Error: ftp_init_extract_params - too long password (PW)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testlog::PrivateLog log;
        FTPInfo ftp {};
        bool ok = ftp_init_extract_params(&ftp, c.s.str().c_str());
        EXPECT_EQ(c.line == nullptr, ok);
        if (ok) {
            // All three texts are compared on each accepted row, so a long value that spilled into
            // a neighbouring field would show.
            EXPECT_EQ(c.s.se, ftp.host);
            EXPECT_EQ(c.s.un, ftp.username);
            EXPECT_EQ(c.s.pw, ftp.password);
            EXPECT_TRUE(log.lines().empty());
        } else {
            EXPECT_THAT(log.lines(), ElementsAre(c.line));
        }
    }
}

// The tag of an entry that cannot be read or is not expected is shown, except
// where a misaligned string may put a password's characters at its place.
TEST(Settings, RefusedTagsNeverShowThePassword) {
    const std::string reader = "Error: ftp_init_extract_params - cannot extract all the TLV values from getAuth string, "
                               "the string is invalid, current tag: ";
    const std::string unexpected =
        "Error: ftp_init_extract_params - an unexpected parameter is present in the getAuth string, tag: ";
    // In the first row UN claims 10 characters and takes "bobPW00007", so reading goes on at
    // "sxxcret": tag "sx" and length "xcret", which holds no number. In the second row "ab00001x"
    // happens to be a well-formed entry with an unexpected tag. Both tags are password characters
    // and must appear as "**".
    const struct {
        const char *what;
        // In the short-length rows PW claims 3 and takes "abc". Reading on, "xQ9kLm2" gives tag
        // "xQ" and length 9, enough characters follow, and the entry is refused for its tag. With
        // "xQ0x0m2" the length counts as 0, so the entry is unreadable instead.
        std::string in;
        // "xy" may be shown because it stands before the password entry. For the six characters
        // "SE0000" the tag is empty rather than masked, since no full header could be read.
        std::string line;      // the first line
        const char *password;  // characters of it that no line may show
    } cases[] = {
        // The user name's length swallows the password's header: its value is read as the next entry.
        {"password read as a bad entry", "UN00010bobPW00007sxxcret" + entry("SE", "h"), reader + "**", "sx"},
        {"password read as an entry", "UN00010bobPW00012ab00001xyzwSE00001h", unexpected + "**", "ab"},
        {"unknown tag before the password", entry("UN", "bob") + entry("xy", "1") + entry("PW", "hunter2"),
         unexpected + "xy", "hunter"},
        {"unreadable rest after the password", entry("PW", "hunter2") + "SE0000", reader, "hunter"},
        // What follows a password may be its own tail, read on through a short length field.
        {"bad length after the password", entry("PW", "hunter2") + "SE0000xh", reader + "**", "hunter"},
        {"short length of the password", "PW41431plqxR6lLx7sZ9rAxe" + entry("SE", "h"), unexpected + "**", "xQ"},
        {"short length of the password, unreadable", "PW80185cquhO9x2b7cD5yKgu" + entry("SE", "h"), reader + "**",
         "xQ"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testlog::PrivateLog log;
        FTPInfo ftp {};
        EXPECT_FALSE(ftp_init_extract_params(&ftp, c.in.c_str()));
        // Must stop the test on failure, because the next check indexes the first line.
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(c.line, log.lines()[0]);
        // Searches the raw log, so the Debug line is covered as well as the first one.
        EXPECT_EQ(std::string::npos, log.raw().find(c.password)) << log.raw();
    }}

TEST(Settings, DebugLineNeverShowsThePassword) {
    const struct {
        const char *what;
        std::string in;
        // In the second row UN claims 15 and takes "bobPW00007hunte", leaving "r2SE0000"
        // unreadable: 12 characters are masked from PW on, then those 8. In the third row UN takes
        // "userPW00017", and the 17 password characters read as proper BD and SE entries before
        // "PO00002x" fails for want of a second character. Masking therefore has to start at the
        // swallowed PW header and run to the end.
        std::string masked;
    } cases[] = {
        {"password then an unreadable entry", entry("UN", "bob") + entry("PW", "hunter2") + "SE0000",
         entry("UN", "bob") + "PW00007*******" + "******"},
        // A user name whose length field swallows the password entry.
        {"password swallowed by a wrong length", "UN00015bobPW00007hunter2" + std::string("SE0000"),
         "UN00015bob" + std::string(12 + 8, '*')},
        // ... and a password that itself reads as entries.
        {"swallowed password that reads as entries", "UN00011userPW00017BD00002/xSE00001hPO00002x",
         "UN00011user" + std::string(7 + 17, '*') + "********"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testlog::PrivateLog log;
        FTPInfo ftp {};
        EXPECT_FALSE(ftp_init_extract_params(&ftp, c.in.c_str()));
        std::string raw = log.raw();
        EXPECT_EQ(std::string::npos, raw.find("hunter")) << raw;
        // Characters of the third row's password, which does not contain "hunter".
        EXPECT_EQ(std::string::npos, raw.find("/xSE")) << raw;
        ASSERT_EQ(2u, log.lines().size());
        EXPECT_EQ("Debug: ftp_init_extract_params - full getAuth string: " + c.masked, log.lines()[1]);
    }
}

TEST(Settings, Validators) {
    EXPECT_FALSE(valid_ftp_port(0));
    EXPECT_TRUE(valid_ftp_port(1));
    EXPECT_TRUE(valid_ftp_port(65535));
    EXPECT_FALSE(valid_ftp_port(65536));
    EXPECT_FALSE(valid_ftp_connection_time(0));
    EXPECT_TRUE(valid_ftp_connection_time(3600));
    // This check takes the total number of attempts, 1 to 11, not the NA value of 0 to 10.
    EXPECT_FALSE(valid_ftp_trials_count(0));
    EXPECT_TRUE(valid_ftp_trials_count(11));
    EXPECT_FALSE(valid_ftp_trials_count(12));
    EXPECT_FALSE(valid_backup_directory(""));
    EXPECT_TRUE(valid_backup_directory(std::string(4096, 'd').c_str()));
    EXPECT_FALSE(valid_backup_directory(std::string(4097, 'd').c_str()));
    EXPECT_TRUE(required_tag("NA"));
    EXPECT_FALSE(required_tag("na"));
    EXPECT_FALSE(required_tag("XX"));

    // The list takes its tags from REQUIRED_TAGS in the same order, and each is then marked by its
    // text. Only after the last one is marked is the complete set expected to be present.
    TagPresence list[kRequiredTagCount] = {};
    required_tags_init(list);
    for (size_t i = 0; i < kRequiredTagCount; ++i) {
        EXPECT_STREQ(REQUIRED_TAGS[i], list[i].tag);
        required_tag_set_present(list, REQUIRED_TAGS[i]);
    }
    EXPECT_TRUE(all_required_tags_present(list));
}

// A path of slashes alone keeps one of them, because that is the root directory. Double slashes
// inside a path are left as they are.
TEST(Settings, StripTrailingSlashes) {
    const struct {
        const char *in, *out;
    } cases[] = {{"", ""}, {"/", "/"}, {"//", "/"}, {"abc", "abc"}, {"abc/", "abc"}, {"abc///", "abc"},
                 {"/abc/", "/abc"}, {"a//b/", "a//b"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_STREQ(c.out, strip_trailing_slashes(c.in).path);
    }
}

}  // namespace
