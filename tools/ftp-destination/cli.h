// SPDX-License-Identifier: Apache-2.0
// Command line of ftp-destination: subcommands, options and help texts.
#ifndef FTPD_TOOL_CLI_H
#define FTPD_TOOL_CLI_H

#include <string>
#include <vector>

#include "getauth.h"

namespace ftpd {

enum class Command { None, Upload, Download, Delete, List, Check, GetAuth };

enum class PasswordSource { Default, File, Stdin, Env };

constexpr const char *kDefaultPasswordEnv = "FTP_DESTINATION_PASSWORD";
// The local path that stands for standard input (upload) or output (download).
constexpr const char *kStdioPath = "-";

struct Options {
    Command command = Command::None;
    std::string command_word;        // as typed, for messages
    std::vector<std::string> args;   // positional arguments after the command
    std::string plugin;
    ConnectionSettings settings;     // password filled in later
    std::vector<std::string> settings_flags;  // settings flags seen, for --auth-file conflicts
    bool host_given = false;
    bool port_given = false;
    bool user_given = false;
    std::string auth_file;
    PasswordSource password_source = PasswordSource::Default;
    std::string password_file;
    std::string password_env = kDefaultPasswordEnv;
    std::string output_file;         // getauth --output
    std::string proxy;               // --proxy: FTPD_PROXY for this run
    bool proxy_given = false;
    bool verbose = false;
    bool json = false;
    bool help = false;
    bool version = false;
    bool verify = false;
    bool no_progress = false;
};

struct ParseResult {
    Options options;
    std::string error;  // non-empty: a usage error
};

ParseResult parse_command_line(int argc, char **argv);

// Splits a --host value into host and port: "name", "name:2121", "::1",
// "[::1]", "[::1]:2121". Empty on success; otherwise a message for the
// operator (a URL, for one, is refused with the options to use instead).
std::string split_host_port(const std::string &value, std::string &host, int &port, bool &port_found);

const char *command_name(Command c);
// Full help for a command, or the global help for Command::None.
std::string help_text(Command c);
// One-line synopsis for usage errors.
std::string usage_line(Command c);

}  // namespace ftpd

#endif
