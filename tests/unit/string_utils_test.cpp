// SPDX-License-Identifier: Apache-2.0
#include "string_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <malloc.h>

namespace {

// Tests a growable byte buffer with an explicit length, and three checks on C strings: printable
// characters, length range and quoted-value extraction. Owned frees the buffer when a test ends,
// also when a failed ASSERT leaves it early, so the buffer must come from the malloc family; an
// unused one is null, which free accepts.
struct Owned {
    LenString s {};
    ~Owned() { std::free(s.str); }
};

// The second piece starts with a zero byte, so the content is compared with memcmp; a string
// comparison would stop after "ab". The allocator may round a block up, hence only a lower bound
// on its size.
TEST(LenString, AppendsGrowExactlyAndKeepZeroBytes) {
    Owned o;
    ASSERT_TRUE(str_len_string_append(&o.s, "ab", 2));
    ASSERT_TRUE(str_len_string_append(&o.s, "\0d", 2));
    EXPECT_EQ(4u, o.s.len);
    EXPECT_EQ(0, std::memcmp(o.s.str, "ab\0d", 4));
    EXPECT_GE(malloc_usable_size(o.s.str), 4u);
}

TEST(LenString, RefusedAppendsChangeNothing) {
    Owned o;
    ASSERT_TRUE(str_len_string_append(&o.s, "xyz", 3));
    char *before = o.s.str;
    EXPECT_FALSE(str_len_string_append(&o.s, "abc", 0));
    EXPECT_FALSE(str_len_string_append(&o.s, nullptr, 3));
    EXPECT_FALSE(str_len_string_append(nullptr, "abc", 3));
    EXPECT_EQ(3u, o.s.len);
    // The same pointer shows that a refused append did not even reallocate.
    EXPECT_EQ(before, o.s.str);
}

TEST(LenString, ZeroTerminateEmptyAndFilled) {
    Owned empty;
    ASSERT_TRUE(str_len_string_zero_terminate(&empty.s));
    // The terminator is never counted in len, so the next append writes over it: "abc" plus "d"
    // gives "abcd" with no zero byte between.
    EXPECT_EQ(0u, empty.s.len);
    ASSERT_NE(nullptr, empty.s.str);
    EXPECT_EQ('\0', empty.s.str[0]);

    Owned filled;
    ASSERT_TRUE(str_len_string_append(&filled.s, "abc", 3));
    ASSERT_TRUE(str_len_string_zero_terminate(&filled.s));
    EXPECT_EQ(3u, filled.s.len);
    EXPECT_STREQ("abc", filled.s.str);
    // A later append overwrites the terminator.
    ASSERT_TRUE(str_len_string_append(&filled.s, "d", 1));
    EXPECT_EQ(0, std::memcmp(filled.s.str, "abcd", 4));
    EXPECT_FALSE(str_len_string_zero_terminate(nullptr));
}

// Space (0x20) to '~' (0x7e) pass; control characters, 0x7f and the bytes of a UTF-8 letter are
// flagged. Null is not flagged.
TEST(StringChecks, NonPrintableCharacters) {
    const struct {
        const char *s;
        bool flagged;
    } cases[] = {
        {"abc", false}, {"", false},    {nullptr, false},      {" ", false},  {"~", false},
        {"a\tb", true}, {"a\nb", true}, {"a\rb", true},        {"\x7f", true}, {"caf\xc3\xa9", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.s == nullptr ? "null" : c.s);
        EXPECT_EQ(c.flagged, str_contains_non_ascii_char(c.s));
    }
}

TEST(StringChecks, LengthBetweenIsInclusive) {
    EXPECT_TRUE(str_length_between("abc", 3, 3));
    EXPECT_TRUE(str_length_between("", 0, 0));
    EXPECT_FALSE(str_length_between(nullptr, 0, 100));
    EXPECT_FALSE(str_length_between("abcd", 1, 3));
    EXPECT_FALSE(str_length_between("", 1, 3));
}

// The key matches regardless of case, and "123" needs 4 bytes with its null. In the row with a
// quote inside the key, that quote already counts as the opening one.
TEST(StringChecks, ExtractQuotedValue) {
    const struct {
        const char *text, *key;
        size_t out_size;
        bool ok;
        const char *value;  // expected out; "untouched" when refused
    } cases[] = {
        {"size=\"123\"", "SIZE", 4, true, "123"},
        {"size=\"123\"", "SIZE", 3, false, "untouched"},
        {"a: b \"c\"", "a", 16, true, "c"},
        {"\"key\" rest", "\"key", 16, true, "key"},
        {"k=\"\"", "k", 16, true, ""},
        {"k=\"open", "k", 16, false, "untouched"},
        {"no key here", "zz", 16, false, "untouched"},
        {"k=\"v\"", "", 16, false, "untouched"},
        {"", "k", 16, false, "untouched"},
        {"k=\"v\"", "k", 0, false, "untouched"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.key);
        // Filled anew for each row, so a refused call that wrote anything would show.
        char out[16] = "untouched";
        EXPECT_EQ(c.ok, str_extract_value(c.text, c.key, out, c.out_size));
        EXPECT_STREQ(c.value, out);
    }
    char out[4];
    EXPECT_FALSE(str_extract_value(nullptr, "k", out, sizeof out));
    EXPECT_FALSE(str_extract_value("k", nullptr, out, sizeof out));
    EXPECT_FALSE(str_extract_value("k=\"v\"", "k", nullptr, 4));
}

}  // namespace
