// SPDX-License-Identifier: Apache-2.0
// Text from the server (names, replies) shown on a terminal: its control
// characters written as escapes, as ls does, so that a name cannot set the
// window title, clear the screen or reorder what is shown. Pipes and JSON
// get the bytes as they are.
#ifndef FTPD_TOOL_TERMINAL_TEXT_H
#define FTPD_TOOL_TERMINAL_TEXT_H

#include <cstdio>
#include <string>

namespace ftpd {

// C0 controls, DEL and bytes that are no UTF-8 as \xHH; C1 controls and the
// bidirectional formatting characters (U+202E and the like) as \uHHHH; the
// line feed stays when keep_newlines.
std::string escape_for_terminal(const std::string &text, bool keep_newlines = false);

// The text as it is for a pipe or a file, escaped for a terminal.
std::string for_stream(std::FILE *stream, const std::string &text, bool keep_newlines = false);

}  // namespace ftpd

#endif
