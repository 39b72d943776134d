// SPDX-License-Identifier: Apache-2.0
// Digests of transferred bytes, computed as they pass (an upload's source as
// it is read for sending, a download's data as it arrives) and compared with
// what the server's own checksum commands answer for the same bytes. Which
// command a server offers is read from its FEAT reply; the digests are
// OpenSSL's, CRC32 zlib's.
#ifndef FTPD_FTP_DIGEST_H
#define FTPD_FTP_DIGEST_H

#include <cstddef>

// The server's checksum commands, strongest first; the value is the order of
// preference. Each takes "NAME [START END]" (END exclusive) and answers
// "250 HEX" (ProFTPD's mod_digest).
enum class DigestAlg : unsigned char { None = 0, Sha256, Sha512, Sha1, Md5, Crc32 };

// 128 hex digits of SHA-512 and the terminator.
constexpr size_t kDigestHexSize = 129;

// The command's verb ("XSHA256"), the algorithm's name for messages
// ("SHA-256"); "" for None.
const char *ftp_digest_command(DigestAlg alg);
const char *ftp_digest_name(DigestAlg alg);

// The algorithm a FEAT line names (" XSHA256"), None for any other line.
DigestAlg ftp_digest_from_feature(const char *line);

// One running digest; nothing allocated until start(), released on every
// path out.
class FtpDigest {
  public:
    FtpDigest() = default;
    ~FtpDigest();
    FtpDigest(const FtpDigest &) = delete;
    FtpDigest &operator=(const FtpDigest &) = delete;

    // Starts afresh; false (no digest) when the library cannot.
    bool start(DigestAlg alg);
    void stop();
    bool running() const { return alg_ != DigestAlg::None; }
    DigestAlg alg() const { return alg_; }
    // Bytes added since start().
    unsigned long long length() const { return length_; }
    void add(const void *data, size_t size);
    // The digest of the bytes so far, lower-case hex, into out (kDigestHexSize);
    // the digest goes on. False when none is running or the library failed.
    bool hex(char *out) const;

  private:
    DigestAlg alg_ = DigestAlg::None;
    void *ctx_ = nullptr;  // EVP_MD_CTX
    unsigned long crc_ = 0;
    unsigned long long length_ = 0;
    bool failed_ = false;
};

// Adds bytes [0, end) of the open file fd to digest (which must be running);
// false when they cannot all be read.
bool ftp_digest_file_prefix(FtpDigest *digest, int fd, long long end);

// True when the server's answer (hex in either case) names the same digest,
// read as a number: a CRC printed without its leading zeros is the same.
bool ftp_digest_equal(const char *ours, const char *theirs);

// True when theirs (hex) has the form of alg's digest: its length, or for a
// CRC, up to its length. Another form is no answer to compare with.
bool ftp_digest_form_fits(DigestAlg alg, const char *theirs);

#endif
