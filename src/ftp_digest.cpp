// SPDX-License-Identifier: Apache-2.0
#include "ftp_digest.h"

#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// Maps each checksum algorithm to its FTP verb and message name, and runs one digest at a time
// over bytes handed in piece by piece. start() clears the old state, add() feeds either zlib's CRC
// or an OpenSSL context, and hex() prints the value so far without ending it.
// ftp_digest_file_prefix feeds the same digest from a file. A server's answer can be checked for
// its form and then compared as hex text.
struct AlgName {
    DigestAlg alg;
    const char *command;
    const char *name;
};

constexpr AlgName kAlgs[] = {
    {DigestAlg::Sha256, "XSHA256", "SHA-256"}, {DigestAlg::Sha512, "XSHA512", "SHA-512"},
    {DigestAlg::Sha1, "XSHA1", "SHA-1"},       {DigestAlg::Md5, "XMD5", "MD5"},
    {DigestAlg::Crc32, "XCRC", "CRC32"},
};

const AlgName *find(DigestAlg alg) {
    for (const auto &a : kAlgs) {
        if (a.alg == alg) return &a;
    }
    return nullptr;
}

// Null for Crc32 and None, which have no OpenSSL digest here; start() returns before asking for
// either.
const EVP_MD *evp_of(DigestAlg alg) {
    switch (alg) {
        case DigestAlg::Sha256: return EVP_sha256();
        case DigestAlg::Sha512: return EVP_sha512();
        case DigestAlg::Sha1: return EVP_sha1();
        case DigestAlg::Md5: return EVP_md5();
        default: return nullptr;
    }
}

}  // namespace

const char *ftp_digest_command(DigestAlg alg) {
    const AlgName *a = find(alg);
    return a == nullptr ? "" : a->command;
}

const char *ftp_digest_name(DigestAlg alg) {
    const AlgName *a = find(alg);
    return a == nullptr ? "" : a->name;
}

DigestAlg ftp_digest_from_feature(const char *line) {
    while (*line == ' ') ++line;
    size_t n = 0;
    while (line[n] != '\0' && line[n] != ' ' && line[n] != '\r' && line[n] != '\n') ++n;
    // Only the line's first word counts, in either case and at its full length: "xcrc file" gives
    // Crc32, "XSHA2567" gives None.
    for (const auto &a : kAlgs) {
        if (std::strlen(a.command) == n && strncasecmp(line, a.command, n) == 0) return a.alg;
    }
    return DigestAlg::None;
}

FtpDigest::~FtpDigest() { stop(); }

void FtpDigest::stop() {
    // Freeing null does nothing, so stop() may run repeatedly, as it does from start() and then
    // the destructor.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(ctx_));
    ctx_ = nullptr;
    alg_ = DigestAlg::None;
    length_ = 0;
    failed_ = false;
}

bool FtpDigest::start(DigestAlg alg) {
    stop();
    if (alg == DigestAlg::None) return false;
    if (alg == DigestAlg::Crc32) {
        crc_ = crc32(0L, Z_NULL, 0);
        alg_ = alg;
        return true;
    }
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, evp_of(alg), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return false;
    }
    ctx_ = ctx;
    alg_ = alg;
    return true;
}

void FtpDigest::add(const void *data, size_t size) {
    if (alg_ == DigestAlg::None || size == 0) return;
    length_ += size;
    if (alg_ == DigestAlg::Crc32) {
        const auto *p = static_cast<const Bytef *>(data);
        // zlib takes at most a uInt at a time.
        while (size > 0) {
            // At most 1 GiB a call, so the cast cannot cut the size: 2.5 GiB takes three calls, of
            // 1, 1 and 0.5 GiB.
            uInt n = size > 0x40000000u ? 0x40000000u : static_cast<uInt>(size);
            crc_ = crc32(crc_, p, n);
            p += n;
            size -= n;
        }
        return;
    }
    // One failed update leaves a gap in the digest, so hex() refuses it until start() or stop()
    // clears the flag.
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(ctx_), data, size) != 1) failed_ = true;
}

bool FtpDigest::hex(char *out) const {
    out[0] = '\0';
    if (alg_ == DigestAlg::None || failed_) return false;
    if (alg_ == DigestAlg::Crc32) {
        std::snprintf(out, kDigestHexSize, "%08lx", crc_ & 0xFFFFFFFFUL);
        return true;
    }
    // The running digest goes on: the value is taken from a copy.
    EVP_MD_CTX *copy = EVP_MD_CTX_new();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The strict bound leaves room for the terminator: SHA-512's 64 bytes make 128 digits, below
    // 129.
    bool ok = copy != nullptr && EVP_MD_CTX_copy_ex(copy, static_cast<const EVP_MD_CTX *>(ctx_)) == 1 &&
              EVP_DigestFinal_ex(copy, md, &len) == 1 && len * 2 < kDigestHexSize;
    EVP_MD_CTX_free(copy);
    if (!ok) return false;
    for (unsigned int i = 0; i < len; ++i) std::snprintf(out + 2 * i, 3, "%02x", md[i]);
    return true;
}

bool ftp_digest_file_prefix(FtpDigest *digest, int fd, long long end) {
    unsigned char buf[32 * 1024];
    long long at = 0;
    while (at < end) {
        size_t want = end - at < static_cast<long long>(sizeof buf) ? static_cast<size_t>(end - at) : sizeof buf;
        // pread leaves the descriptor's own offset where it was, so other reads or writes through
        // it are not moved.
        ssize_t n = pread(fd, buf, want, static_cast<off_t>(at));
        // A short read just loops again, but the file's end before end is a failure. The digest
        // then holds part of the prefix and must be started again before other use.
        if (n <= 0) return false;
        digest->add(buf, static_cast<size_t>(n));
        at += n;
    }
    return true;
}

bool ftp_digest_equal(const char *ours, const char *theirs) {
    if (ours[0] == '\0' || theirs[0] == '\0') return false;
    while (ours[0] == '0' && ours[1] != '\0') ++ours;
    while (theirs[0] == '0' && theirs[1] != '\0') ++theirs;
    // Leading zeros are gone by now except a last lone digit: "0000ab12" equals "AB12", and
    // "00000000" equals "0".
    if (std::strlen(ours) != std::strlen(theirs)) return false;
    for (size_t i = 0; ours[i] != '\0'; ++i) {
        if (std::tolower(static_cast<unsigned char>(ours[i])) != std::tolower(static_cast<unsigned char>(theirs[i]))) {
            return false;
        }
    }
    return true;
}

bool ftp_digest_form_fits(DigestAlg alg, const char *theirs) {
    size_t n = std::strlen(theirs);
    for (size_t i = 0; i < n; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(theirs[i]))) return false;
    }
    if (alg == DigestAlg::Crc32) return n >= 1 && n <= 8;
    const EVP_MD *md = evp_of(alg);
    // Two digits a byte, so SHA-256's 32 bytes need exactly 64. An empty answer passes the digit
    // loop but fails here, as it does in the CRC range above.
    return md != nullptr && n == 2 * static_cast<size_t>(EVP_MD_get_size(md));
}
