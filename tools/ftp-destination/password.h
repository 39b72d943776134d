// SPDX-License-Identifier: Apache-2.0
// Where the password and the --auth-file string come from: a file, standard
// input (without echo on a terminal) or the environment.
#ifndef FTPD_TOOL_PASSWORD_H
#define FTPD_TOOL_PASSWORD_H

#include <string>

#include "cli.h"

namespace ftpd {

// Drops one trailing "\n" or "\r\n".
void strip_one_newline(std::string &s);

// Reads a file that holds a secret. A regular file that its group or others
// may read or write is refused unread; a pipe (`<(command)`) is read as is.
bool read_secret_file(const std::string &path, std::string &out, std::string &error);

// The password from the source the options name; `error` says why not.
bool read_password(const Options &o, std::string &password, std::string &error);

}  // namespace ftpd

#endif
