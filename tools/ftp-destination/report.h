// SPDX-License-Identifier: Apache-2.0
// Meanings of the codes in a result block, and listing text split into names.
#ifndef FTPD_TOOL_REPORT_H
#define FTPD_TOOL_REPORT_H

#include <string>
#include <vector>

namespace ftpd {

// Short meaning of a result code: the plug-in's own codes, libcurl codes
// (1..99) and FTP reply codes (100..599); of a listing's when listing.
std::string code_meaning(int code, bool listing = false);

// "code 550 (FTP reply: ...) - Error response"; the message part is left
// out when empty.
std::string describe_code(int code, const std::string &message, bool listing = false);

// Splits listing text into names: one per line, CR dropped, empty lines skipped.
std::vector<std::string> split_names(const std::string &listing);

}  // namespace ftpd

#endif
