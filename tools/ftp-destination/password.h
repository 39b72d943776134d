// Where the password and the --auth-file string come from: a file, standard
// input (without echo on a terminal) or the environment.
#ifndef FTPD_TOOL_PASSWORD_H
#define FTPD_TOOL_PASSWORD_H

#include <string>

#include "cli.h"

namespace ftpd {

// Drops one trailing "\n" or "\r\n".
void strip_one_newline(std::string &s);

bool read_whole_file(const std::string &path, std::string &out, std::string &error);

// The password from the source the options name; `error` says why not.
bool read_password(const Options &o, std::string &password, std::string &error);

}  // namespace ftpd

#endif
