// SPDX-License-Identifier: Apache-2.0
#include "ftp_digest.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// Each algorithm against its published value for "123456789", fed in two
// pieces and read half-way: a running digest goes on after hex().
TEST(Digest, KnownValuesInPieces) {
    const struct {
        DigestAlg alg;
        const char *first_half;  // of "1234"
        const char *whole;
    } kCases[] = {
        {DigestAlg::Crc32, "9be3e0a3", "cbf43926"},
        {DigestAlg::Md5, "81dc9bdb52d04dc20036dbd8313ed055", "25f9e794323b453885f5181f1b624d0b"},
        {DigestAlg::Sha1, "7110eda4d09e062aa5e4a390b0a572ac0d2c0220", "f7c3bc1d808e04732adf679965ccc34ca7ae3441"},
        {DigestAlg::Sha256, "03ac674216f3e15c761ee1a5e255f067953623c8b388b4459e13f978d7c846f4",
         "15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225"},
        {DigestAlg::Sha512,
         "d404559f602eab6fd602ac7680dacbfaadd13630335e951f097af3900e9de176b6db28512f2e000b9d04fba5133e8b1c6e8df59db3a8ab9d60be4b97cc9e81db",
         "d9e6762dd1c8eaf6d61b3c6192fc408d4d6d5f1176d0c29169bc24e71c3f274ad27fcd5811b313d681f7e55ec02d73d499c95455b6b5bb503acf574fba8ffe85"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(ftp_digest_name(c.alg));
        FtpDigest d;
        ASSERT_TRUE(d.start(c.alg));
        char hex[kDigestHexSize];
        d.add("1234", 4);
        ASSERT_TRUE(d.hex(hex));
        EXPECT_STREQ(c.first_half, hex);
        d.add("56789", 5);
        ASSERT_TRUE(d.hex(hex));
        EXPECT_STREQ(c.whole, hex);
        EXPECT_EQ(9u, d.length());
        // Servers answer in upper case.
        std::string upper = c.whole;
        for (auto &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_TRUE(ftp_digest_equal(hex, upper.c_str()));
        EXPECT_FALSE(ftp_digest_equal(hex, upper.substr(1).c_str()));
        EXPECT_FALSE(ftp_digest_equal("", ""));
    }
}

// A server's answer is compared as a number (a CRC printed without its
// leading zeros is the same one); its form must be the algorithm's to be
// compared at all.
TEST(Digest, AnswersComparedAsNumbersOfTheirForm) {
    EXPECT_TRUE(ftp_digest_equal("0abc1234", "ABC1234"));
    EXPECT_TRUE(ftp_digest_equal("00000000", "0"));
    EXPECT_FALSE(ftp_digest_equal("0abc1234", "ABC1235"));
    EXPECT_FALSE(ftp_digest_equal("0abc1234", ""));
    const struct {
        DigestAlg alg;
        std::string answer;
        bool fits;
    } kCases[] = {
        {DigestAlg::Crc32, "CBF43926", true},      {DigestAlg::Crc32, "BF43926", true},
        {DigestAlg::Crc32, "1CBF43926", false},    {DigestAlg::Crc32, "", false},
        {DigestAlg::Md5, std::string(32, 'a'), true}, {DigestAlg::Md5, std::string(31, 'a'), false},
        {DigestAlg::Sha256, std::string(64, 'F'), true}, {DigestAlg::Sha256, std::string(40, 'F'), false},
        {DigestAlg::Sha256, std::string(63, 'F') + "g", false}, {DigestAlg::Sha512, std::string(128, '0'), true},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(ftp_digest_name(c.alg) + (" " + c.answer));
        EXPECT_EQ(c.fits, ftp_digest_form_fits(c.alg, c.answer.c_str()));
    }
}

}  // namespace
