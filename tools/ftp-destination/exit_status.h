// SPDX-License-Identifier: Apache-2.0
// The tool's exit statuses: one per kind of failure an operator scripts
// against, the same with --json and without. The man page and the README
// list them.
#ifndef FTPD_TOOL_EXIT_STATUS_H
#define FTPD_TOOL_EXIT_STATUS_H

namespace ftpd {

enum ExitStatus : int {
    kExitOk = 0,
    kExitFailed = 1,         // anything no other status describes
    kExitUsage = 2,          // command line or settings; nothing was sent
    kExitLogin = 3,          // login refused
    kExitCertificate = 4,    // the server's certificate is not trusted
    kExitRemoteMissing = 5,  // remote file or directory missing
    kExitRefused = 6,        // refused by the server after login
    kExitNetwork = 7,        // resolution, connection, time-out, broken transfer
    kExitLocal = 8,          // local file, standard input or output
};

// The kind of failure a result code stands for. Code 1000 (a refused path
// or local file) needs the caller's look at the local side: kExitFailed here.
ExitStatus exit_status_for_code(int code);

// "login", "certificate", ...: the JSON "failure" field; null for 0.
const char *exit_status_name(int status);

}  // namespace ftpd

#endif
