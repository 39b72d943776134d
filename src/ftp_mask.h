// SPDX-License-Identifier: Apache-2.0
// The password of the operation running on this thread, and its masking:
// whatever a server's replies quote, no line of the log and no message
// returned to the host shows it, as typed or percent-encoded the way a URL
// carries it (either case of hex digits).
#ifndef FTPD_FTP_MASK_H
#define FTPD_FTP_MASK_H

#include <cstddef>

// What stands in for the password: of fixed length, so that it tells nothing
// of the password's.
constexpr const char *kPasswordMask = "********";

// The password of the settings an entry point runs with, for as long as the
// scope lives on this thread; scopes nest. The text is borrowed.
class FtpMaskScope {
  public:
    explicit FtpMaskScope(const char *password);
    ~FtpMaskScope();
    FtpMaskScope(const FtpMaskScope &) = delete;
    FtpMaskScope &operator=(const FtpMaskScope &) = delete;

  private:
    const char *saved_;
};

// Replaces every occurrence of the thread's password in the zero-terminated
// text (size bytes of room) by the mask; a text that grows is cut to fit.
// A password of fewer than 4 characters is masked only where no letter or
// digit adjoins it. Nothing without a scope or for an empty password. For
// what the server said, where it is read.
void ftp_mask_password(char *text, size_t size);

// The same for a line or message as it goes out, the plug-in's own words in
// it: a password of letters alone may be one of them ("file" in libcurl's
// "Remote file not found") and is left there; what the server said in it was
// masked where it was read.
void ftp_mask_password_in_output(char *text, size_t size);

#endif
