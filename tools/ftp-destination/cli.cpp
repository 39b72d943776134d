// SPDX-License-Identifier: Apache-2.0
#include "cli.h"

#include <getopt.h>

#include <cstdlib>

namespace ftpd {

namespace {

// Holds the command line of the ftp-destination tool: the table of commands, the help texts, and
// the parser that turns argv into Options. The command table drives the lookup, the usage lines,
// the help and the check on the number of arguments. parse_command_line first reads all options
// through getopt_long, then checks the command, its arguments and the combinations of options, and
// splits the host value last, when any --port is known. Faults are not printed here: they come
// back as text in the result's error, which is empty on success.
struct CommandInfo {
    Command command;
    const char *name;
    const char *synopsis;
    std::size_t min_args, max_args;
    const char *summary;
    const char *description;
};

// The argument limits do not count the command word itself. The summary appears in the general
// command list, the description in the command's own help. Each Command value other than None
// needs a row, since the parser uses the row without testing for null.
const CommandInfo kCommands[] = {
    {Command::Upload, "upload", "upload LOCAL REMOTE", 2, 2,
     "upload a local file ('-': standard input)",
     "Uploads the local file LOCAL to REMOTE, a path under the backup directory.\n"
     "Missing remote directories are created by the plug-in. With LOCAL '-' the tool\n"
     "first logs in and lists REMOTE's directory (a wrong password or host fails at\n"
     "once), then reads standard input to its end into a temporary file (in $TMPDIR,\n"
     "else /tmp), so that the plug-in reads a regular file and can retry.\n"},
    {Command::Download, "download", "download REMOTE LOCAL", 2, 2,
     "download a remote file ('-': standard output)",
     "Downloads REMOTE, a path under the backup directory, into the local file LOCAL.\n"
     "With LOCAL '-' the file goes to standard output once it has arrived whole (it\n"
     "is held in a temporary file in $TMPDIR, else /tmp, until then), and every\n"
     "status line, the JSON object included, goes to standard error.\n"},
    {Command::Delete, "delete", "delete [--verify] REMOTE", 1, 1,
     "delete a remote file",
     "Deletes REMOTE, a path under the backup directory. A delete the server\n"
     "refuses fails (code 21) and the server's reply is shown.\n"
     "--verify also lists the parent directory afterwards and fails if the name is\n"
     "still there.\n"},
    {Command::List, "list", "list [DIR]", 0, 1,
     "list the names in a remote directory",
     "Prints the names in DIR (relative to the backup directory; default '.', the\n"
     "backup directory itself), one per line. A '/' is appended to DIR when it has\n"
     "none: without it libcurl would list the parent directory.\n"},
    {Command::Check, "check", "check [REMOTE_DIR]", 0, 1,
     "round trip with a probe file: upload, list, download, delete",
     "Round trip through the plug-in, as a backup host would drive it: uploads a\n"
     "probe file with random content into REMOTE_DIR (default: the backup directory),\n"
     "lists the directory and looks for it, downloads it and compares it byte for\n"
     "byte, deletes it and lists again to confirm it is gone. Upload, download and\n"
     "delete share one session. The first failing step is named with its reason;\n"
     "after a failure the probe is deleted again on a fresh session.\n"},
    {Command::GetAuth, "getauth", "getauth [--output FILE]", 0, 0,
     "print the getAuth string for these settings (holds the password)",
     "Prints the getAuth settings string composed from the settings options, for\n"
     "hosts that take the string as configuration. The string holds the password in\n"
     "clear text: a warning saying so goes to standard error. Needs no plug-in.\n"
     "--output FILE writes it to FILE instead, created with mode 0600; an existing\n"
     "FILE that others may read or write is refused and left as it is.\n"},
};

// Matches the whole word with its case; null means the word is no command. The pointer leads into
// the static table and stays valid for the whole run.
const CommandInfo *find_command(const std::string &word) {
    for (const CommandInfo &c : kCommands)
        if (word == c.name)
            return &c;
    return nullptr;
}

// Null for Command::None, which the callers take as "no command chosen" and answer with the
// general text.
const CommandInfo *info(Command c) {
    for (const CommandInfo &i : kCommands)
        if (i.command == c)
            return &i;
    return nullptr;
}

// The ranges and defaults here are plain text. The ranges must be kept in step with those passed
// to int_option in the parser: 1 to 65535, 1 to 3600 and 0 to 10.
const char *const kSettingsHelp =
    "Settings (composed into the plug-in's getAuth string):\n"
    "  --host HOST[:PORT]   FTP server: host name, IPv4 or IPv6 literal (required, max\n"
    "                       31); a port may follow: name:2121, [::1]:2121\n"
    "  --port N             TCP port, 1..65535 (default 21)\n"
    "  --user NAME          login name (required, max 31)\n"
    "  --dir DIR            backup directory on the server; remote paths are relative\n"
    "                       to it, '/' is the login root (default /)\n"
    "  --timeout S          connect time-out in seconds, 1..3600 (default 30)\n"
    "  --tls | --no-tls     require explicit TLS, with certificate checks (default --no-tls)\n"
    "  --passive | --active passive or active FTP mode (default --passive)\n"
    "  --retries N          extra attempts after a failed one, 0..10 (default 2)\n"
    "  --auth-file F        read a complete getAuth string from F instead (one trailing\n"
    "                       newline is ignored; it holds the password, so a file its\n"
    "                       group or others may read or write is refused); none of the\n"
    "                       options above nor the password options may be given with it\n"
    "\n"
    "Password (never taken from the command line, never printed):\n"
    "  --password-file F    first line of F (one trailing newline is ignored); a file\n"
    "                       its group or others may read or write is refused\n"
    "  --password-stdin     read it from standard input (no echo on a terminal)\n"
    "  --password-env NAME  take it from the environment variable NAME\n"
    "  With none of these, the variable FTP_DESTINATION_PASSWORD is used.\n";

// Used in both the general help and each command's help; options of a single command are added by
// help_text after it.
const char *const kGeneralHelp =
    "General:\n"
    "  --plugin PATH        plug-in to load; else $FTP_DESTINATION_PLUGIN, else\n"
    "                       libftp_destination.so.1 beside this program, else in the\n"
    "                       install libdir, else the dynamic loader's search path\n"
    "  --proxy URL          go through this proxy: socks5h://HOST:PORT (SOCKS5) or\n"
    "                       http://HOST:PORT (an HTTP proxy used as a CONNECT tunnel),\n"
    "                       passive mode only; sets the plug-in's FTPD_PROXY for this\n"
    "                       run ('' for none); without it, FTPD_PROXY is used as set\n"
    "  --verbose, -v        also print the plug-in's log lines written during each\n"
    "                       operation (standard error, or \"log\" in JSON)\n"
    "  --json               print exactly one JSON object on standard output instead\n"
    "                       of text, also for usage errors and --help\n"
    "  --no-progress        no live progress line (shown only when standard error is\n"
    "                       a terminal and --json is not given)\n"
    "  --version            the versions of this tool, the plug-in and libcurl\n"
    "  --help, -h           this help; 'ftp-destination COMMAND --help' for a command\n";

// Starts with a blank line of its own because it directly follows an option list, either the
// general one or the one extended by --verify or --output.
const char *const kTrailer =
    "\n"
    "Exit status (the same with --json, which also gives it as \"exit_status\"):\n"
    "  0 success            1 other failure (plug-in not loadable, settings refused by it)\n"
    "  2 usage or settings  3 login refused         4 certificate not trusted\n"
    "  5 remote file or directory missing           6 refused by the server\n"
    "  7 network or time-out                        8 local file problem\n"
    "  SIGINT, SIGTERM, SIGHUP or SIGQUIT remove the temporary files and end the run by that\n"
    "  signal (--json: exit_status 128 + its number, failure \"signal\").\n"
    "The plug-in logs to /usr/local/kestrow/var/log/corvexa5/ftp/ftp.log; the package makes that\n"
    "directory writable for the group ftp-destination, which the user running this must\n"
    "be in. TLS together with active mode is broken in libcurl 7.88: prefer --passive with --tls.\n"
    "\n"
    "Environment:\n"
    "  FTP_DESTINATION_PASSWORD  the password, when no password option is given\n"
    "  FTP_DESTINATION_PLUGIN    the plug-in to load, when --plugin is not given\n"
    "  FTPD_PROXY           the plug-in's proxy (see --proxy); the environment's other\n"
    "                       proxy variables (ALL_PROXY, ftp_proxy, ...) are never used\n"
    "  FTPD_RESUME          0: a retry never continues a cut transfer, it starts over\n"
    "  TMPDIR               where 'upload -' and 'download ... -' keep their temporary\n"
    "                       file (else /tmp)\n";

// Accepts plain decimal digits only, so signs and blanks, which strtol would take, are refused. On
// failure out keeps its old value.
bool parse_int(const std::string &text, long min, long max, int &out) {
    // At most nine digits, so the largest value, 999999999, fits a 32-bit long and strtol cannot
    // overflow. Leading zeros count towards the nine.
    if (text.empty() || text.size() > 9)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    long v = std::strtol(text.c_str(), nullptr, 10);
    if (v < min || v > max)
        return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

// Falls back to the program's name when no command is chosen, so the result is never null.
const char *command_name(Command c) {
    const CommandInfo *i = info(c);
    return i ? i->name : "ftp-destination";
}

std::string usage_line(Command c) {
    const CommandInfo *i = info(c);
    if (!i)
        return "usage: ftp-destination [OPTIONS] COMMAND [ARGS]  (try 'ftp-destination --help')";
    return std::string("usage: ftp-destination [OPTIONS] ") + i->synopsis +
           "  (try 'ftp-destination " + i->name + " --help')";
}

// Without a command this gives the general help with the list of commands, otherwise the help of
// that command. Both end with the same settings, general and trailer texts.
std::string help_text(Command c) {
    const CommandInfo *i = info(c);
    if (!i) {
        std::string out =
            "usage: ftp-destination [OPTIONS] COMMAND [ARGS]\n"
            "\n"
            "Operator's host for the FTP/FTPS backup-destination plug-in\n"
            "libftp_destination.so: loads it as a backup host does and runs one operation.\n"
            "Options may stand before or after the command; '--' ends the options.\n"
            "\n"
            "Commands:\n";
        for (const CommandInfo &ci : kCommands) {
            std::string line = std::string("  ") + ci.synopsis;
            // Pads the synopsis to 30 columns so that the summaries line up. resize would also
            // cut, so a synopsis of more than 28 characters would lose its end.
            line.resize(30, ' ');
            out += line + ci.summary + "\n";
        }
        out += "\n";
        out += kSettingsHelp;
        out += "\n";
        out += kGeneralHelp;
        out += kTrailer;
        return out;
    }
    std::string out = std::string("usage: ftp-destination [OPTIONS] ") + i->synopsis + "\n\n" +
                      i->description + "\n";
    if (c == Command::Check)
        out += "Steps: upload, list, download, compare, delete, confirm. Output names each\n"
               "step; with --json, \"steps\" holds one object per step.\n\n";
    if (c == Command::List)
        out += "With --json, \"names\" holds the names.\n\n";
    out += kSettingsHelp;
    out += "\n";
    out += kGeneralHelp;
    // Placed between the general options and the trailer, so the line reads as the last entry of
    // the option list.
    if (c == Command::Delete)
        out += "  --verify             confirm by a listing that REMOTE is gone\n";
    if (c == Command::GetAuth)
        out += "  --output FILE        write the string to FILE (mode 0600) instead of standard output\n";
    out += kTrailer;
    return out;
}

namespace {

// Long-only options get values above any character.
enum OptionId {
    // Starting at 256 lets option_name and the error branch of the parser tell a long-only option
    // from a short one by its number alone.
    kOptPlugin = 256, kOptHost, kOptUser, kOptDir, kOptPort, kOptTimeout, kOptRetries, kOptTls, kOptNoTls,
    kOptPassive, kOptActive, kOptAuthFile, kOptPasswordFile, kOptPasswordStdin, kOptPasswordEnv, kOptJson,
    kOptVerify, kOptOutput, kOptNoProgress, kOptVersion, kOptPasswordOnCommandLine, kOptProxy,
};

// With a null flag pointer getopt_long returns the last column, so --help and --verbose arrive as
// 'h' and 'v' just like the short forms. getopt_long also takes an unambiguous abbreviation, such
// as --verb for --verbose, so a new name can make a shortened one ambiguous. The row of zeros ends
// the table for getopt_long and for option_name.
const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"verbose", no_argument, nullptr, 'v'},
    {"json", no_argument, nullptr, kOptJson},
    {"verify", no_argument, nullptr, kOptVerify},
    {"no-progress", no_argument, nullptr, kOptNoProgress},
    {"version", no_argument, nullptr, kOptVersion},
    {"output", required_argument, nullptr, kOptOutput},
    {"plugin", required_argument, nullptr, kOptPlugin},
    {"proxy", required_argument, nullptr, kOptProxy},
    {"host", required_argument, nullptr, kOptHost},
    {"user", required_argument, nullptr, kOptUser},
    {"dir", required_argument, nullptr, kOptDir},
    {"port", required_argument, nullptr, kOptPort},
    {"timeout", required_argument, nullptr, kOptTimeout},
    {"retries", required_argument, nullptr, kOptRetries},
    {"tls", no_argument, nullptr, kOptTls},
    {"no-tls", no_argument, nullptr, kOptNoTls},
    {"passive", no_argument, nullptr, kOptPassive},
    {"active", no_argument, nullptr, kOptActive},
    {"auth-file", required_argument, nullptr, kOptAuthFile},
    {"password-file", required_argument, nullptr, kOptPasswordFile},
    {"password-stdin", no_argument, nullptr, kOptPasswordStdin},
    {"password-env", required_argument, nullptr, kOptPasswordEnv},
    // Taken so that the value after them is swallowed, never echoed.
    {"password", required_argument, nullptr, kOptPasswordOnCommandLine},
    {"pass", required_argument, nullptr, kOptPasswordOnCommandLine},
    {"passwd", required_argument, nullptr, kOptPasswordOnCommandLine},
    {"pw", required_argument, nullptr, kOptPasswordOnCommandLine},
    {nullptr, 0, nullptr, 0},
};

// Gives the option's name for messages, not the spelling used. Where several rows share an id the
// first one wins, so --pass and --pw both come out as --password.
std::string option_name(int id) {
    if (id < 256)
        return std::string("-") + static_cast<char>(id);
    for (const option *o = kLongOptions; o->name; ++o)
        if (o->val == id)
            return std::string("--") + o->name;
    return "?";
}

// The plug-in refuses a remote path with a ".." segment (between slashes or
// backslashes, which a server on Windows takes for separators) and a file
// path without a file name; said here, before anything is sent, as the usage
// errors they are.
std::string remote_path_problem(const Options &o) {
    // Index of the remote path among the arguments: upload has the local file first, the other
    // commands here have the remote path first.
    std::size_t at;
    switch (o.command) {
    case Command::Upload: at = 1; break;
    case Command::Download: case Command::Delete: case Command::List: at = 0; break;
    default: return {};
    }
    // List may come without a directory, and then there is nothing to check.
    if (o.args.size() <= at)
        return {};
    const std::string &path = o.args[at];
    // Walks the segments between separators. For "a/../b" it sees "a", then "..", and stops there;
    // "a..b" is a single segment and passes. The "<=" lets an empty last segment be visited once,
    // after which start lies past the end.
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(start, end - start, "..") == 0)
            return "the remote path '" + path + "' has a '..' segment" +
                   (path.find('\\') != std::string::npos ? " (a backslash separates too)" : "") +
                   "; remote paths stay below the backup directory (--dir)";
        start = end + 1;
    }
    // A listing names a directory, so the file name check below does not apply.
    if (o.command == Command::List)
        return {};
    // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is the name.
    std::string name = path.substr(path.rfind('/') + 1);
    // The suggestion keeps the directory part: both "dir/" and "dir/." lead to "dir/FILE".
    if (name.empty() || name == "." || name == "..")
        return "the remote path '" + path + "' names a directory, not a file (" +
               (name.empty() ? std::string("it ends with '/'") : "its file name is '" + name + "'") +
               "); give the file's name, e.g. '" + (name.empty() ? path : path.substr(0, path.size() - name.size())) +
               "FILE'";
    return {};
}

// The option word as typed, without any "=value" (which may be a password).
std::string typed_option(const char *word) {
    std::string w = word ? word : "";
    std::size_t eq = w.find('=');
    return eq == std::string::npos ? w : w.substr(0, eq);
}

}  // namespace

// Returns an empty string on success, otherwise the message. Accepts "name", "name:2121", "[::1]",
// "[::1]:2121" and a bare "::1". port is written only together with port_found, so the caller's
// value survives when no port is given; host is overwritten in any case, also before a refusal.
std::string split_host_port(const std::string &value, std::string &host, int &port, bool &port_found) {
    port_found = false;
    host = value;
    std::size_t scheme = value.find("://");
    if (scheme != std::string::npos) {
        // Suggest the options that say the same thing.
        std::string rest = value.substr(scheme + 3);
        std::string path;
        // The path is cut off first, so that what remains is at most login, host and port.
        std::size_t slash = rest.find('/');
        if (slash != std::string::npos) {
            path = rest.substr(slash);
            rest = rest.substr(0, slash);
        }
        // Drops a login before the host. The last '@' is used because a password may contain one
        // itself.
        std::size_t at = rest.rfind('@');
        if (at != std::string::npos)
            rest = rest.substr(at + 1);
        std::string h;
        int p = 0;
        bool has_port = false;
        std::string suggestion;
        // The rest holds no '/' any more, so it cannot look like a URL again and the recursion
        // goes one level deep. Host h with port 2121 and path /data leads to "--host h --port 2121
        // --dir /data"; if the rest is not valid either, the message carries no suggestion.
        if (!rest.empty() && split_host_port(rest, h, p, has_port).empty()) {
            suggestion = " --host " + h;
            if (has_port)
                suggestion += " --port " + std::to_string(p);
            // A path of "/" alone adds nothing.
            if (path.size() > 1)
                suggestion += " --dir " + path;
        }
        return "--host takes a host name or address, not a URL: use --host and --port" +
               (suggestion.empty() ? std::string() : " (here:" + suggestion + ")");
    }
    // Writes port and port_found only when the text is a valid port. The limit of five characters
    // and the digit test come before the conversion, so strtol sees at most 99999.
    auto parse_port = [&](const std::string &text) {
        if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
            return false;
        long v = std::strtol(text.c_str(), nullptr, 10);
        if (v < 1 || v > 65535)
            return false;
        port = static_cast<int>(v);
        port_found = true;
        return true;
    };
    const char *port_error = "the port after the host must be a whole number from 1 to 65535";
    // For "[::1]:2121" the bracket closes at index 4, the host is "::1" and the tail is ":2121".
    // The tail must be empty or a colon with a valid port; "[]" is refused because close is then
    // 1.
    if (!value.empty() && value[0] == '[') {
        std::size_t close = value.find(']');
        if (close == std::string::npos || close == 1)
            return "--host '" + value + "': an IPv6 address in brackets needs its closing ']'";
        host = value.substr(1, close - 1);
        std::string tail = value.substr(close + 1);
        if (tail.empty())
            return {};
        if (tail[0] != ':' || !parse_port(tail.substr(1)))
            return std::string("--host '") + value + "': " + port_error;
        return {};
    }
    // Not echoed: "user:password@host" would put the password on the screen.
    if (value.find('@') != std::string::npos)
        return "--host takes no user name: use --user (and one of the password options)";
    if (value.find_first_of("/ \t") != std::string::npos)
        return "--host '" + value + "' is not a host name or address (no '/' or blanks)";
    // Exactly one colon separates host and port. "name:" fails for its empty port and ":21" for
    // its empty host.
    std::size_t colon = value.find(':');
    if (colon != std::string::npos && value.find(':', colon + 1) == std::string::npos) {
        host = value.substr(0, colon);
        if (host.empty())
            return "--host '" + value + "' names no host before the port";
        if (!parse_port(value.substr(colon + 1)))
            return std::string("--host '") + value + "': " + port_error;
    }
    // Two or more colons: an IPv6 address without a port.
    return {};
}

// Sets host and port from the --host value, checked against --port.
static std::string apply_host(Options &o, const std::string &value) {
    int port = 0;
    bool port_in_host = false;
    // Writes the host straight into the settings, even when a message comes back.
    std::string bad = split_host_port(value, o.settings.host, port, port_in_host);
    // Without a port in the host value, the one from --port or the default stays in place.
    if (!bad.empty() || !port_in_host)
        return bad;
    // Giving the same port in both places is accepted; only a contradiction is refused.
    if (o.port_given && port != o.settings.port)
        return "two ports given: " + std::to_string(port) + " in --host and --port " + std::to_string(o.settings.port);
    o.settings.port = port;
    return {};
}

// The options are filled in as far as they were read even when error is set, so a caller can still
// honour --json in reporting the fault. getopt keeps its position and results in global variables,
// so two calls must not run at the same time.
ParseResult parse_command_line(int argc, char **argv) {
    ParseResult r;
    Options &o = r.options;
    std::vector<std::string> positionals;
    int password_options = 0;
    std::string host_value;
    // r.error is overwritten by each further fault, so the first message is kept apart and put
    // back after the loop.
    std::string first_error;

    // Reads the number from getopt's optarg and names the option and its range on failure. The
    // option is noted as given only when its value was accepted.
    auto int_option = [&](int id, long min, long max, int &field) {
        if (!parse_int(optarg, min, max, field)) {
            r.error = option_name(id) + " must be a whole number from " + std::to_string(min) + " to " +
                      std::to_string(max) + ", not '" + optarg + "'";
            return false;
        }
        o.settings_flags.push_back(option_name(id));
        return true;
    };
    // Notes that a settings option was used, which later rules out --auth-file. It always returns
    // true, so a case can set a flag and note the option in one statement, with "!" for the
    // negative form.
    auto settings_flag = [&](int id) {
        o.settings_flags.push_back(option_name(id));
        return true;
    };

    // Leading '-': operands come back in order as 1; ':': a missing value is ':'.
    opterr = 0;
    optind = 1;
    for (;;) {
        // getopt_long sets the index only for long options; a value still at -1 is what later
        // tells -p from --password.
        int index = -1;
        int id = getopt_long(argc, argv, "-:hvp:", kLongOptions, &index);
        if (id == -1)
            break;
        bool ok = true;
        switch (id) {
        case 1:
            // The first operand already sets the command here, so that it is known even if a
            // faulty option makes the function return before the full check below.
            if (positionals.empty())
                if (const CommandInfo *ci = find_command(optarg))
                    o.command = ci->command;
            positionals.push_back(optarg);
            break;
        case 'h': o.help = true; break;
        case 'v': o.verbose = true; break;
        case kOptJson: o.json = true; break;
        case kOptVerify: o.verify = true; break;
        case kOptNoProgress: o.no_progress = true; break;
        case kOptVersion: o.version = true; break;
        case kOptOutput:
            o.output_file = optarg;
            if (o.output_file.empty())
                r.error = "--output needs a file name", ok = false;
            break;
        case kOptPlugin: o.plugin = optarg; break;
        case kOptProxy:
            o.proxy = optarg;
            o.proxy_given = true;
            break;
        case kOptHost:
            // Only stored for now: --port may still follow, and the two are compared after the
            // loop.
            host_value = optarg;
            o.host_given = settings_flag(id);
            break;
        case kOptUser:
            o.settings.user = optarg;
            o.user_given = settings_flag(id);
            break;
        case kOptDir:
            o.settings.dir = optarg;
            settings_flag(id);
            break;
        // A refused number leaves port_given false as well as marking the fault.
        case kOptPort: ok = o.port_given = int_option(id, 1, 65535, o.settings.port); break;
        case kOptTimeout: ok = int_option(id, 1, 3600, o.settings.timeout); break;
        case kOptRetries: ok = int_option(id, 0, 10, o.settings.retries); break;
        case kOptTls: o.settings.tls = settings_flag(id); break;
        case kOptNoTls: o.settings.tls = !settings_flag(id); break;
        case kOptPassive: o.settings.passive = settings_flag(id); break;
        case kOptActive: o.settings.passive = !settings_flag(id); break;
        case kOptAuthFile:
            o.auth_file = optarg;
            if (o.auth_file.empty())
                r.error = "--auth-file needs a file name", ok = false;
            break;
        case kOptPasswordFile:
            o.password_file = optarg;
            // A later password option replaces the source of an earlier one. The count reveals
            // this and leads to a refusal below, also when the same option is given twice.
            o.password_source = PasswordSource::File;
            ++password_options;
            break;
        case kOptPasswordStdin:
            o.password_source = PasswordSource::Stdin;
            ++password_options;
            break;
        case kOptPasswordEnv:
            o.password_env = optarg;
            o.password_source = PasswordSource::Env;
            ++password_options;
            if (o.password_env.empty())
                r.error = "--password-env needs a variable name", ok = false;
            break;
        case 'p':
        case kOptPasswordOnCommandLine:
            // Deliberately not echoing what followed: it may be the password.
            r.error = (index >= 0 ? std::string("--") + kLongOptions[index].name : std::string("-p")) +
                      " is not accepted: the password is never taken from the command line "
                      "(it would show in the process list and the shell history); use "
                      "--password-file F, --password-stdin or --password-env NAME";
            ok = false;
            break;
        case ':':
            r.error = option_name(optopt) + " needs a value";
            ok = false;
            break;
        default:  // '?'
            // getopt_long leaves the option's id in optopt when a value was attached to an option
            // that takes none, as in --json=1. For an unknown short option it holds the character,
            // and for an unknown long one it is 0, so the word is taken from argv.
            if (optopt >= 256)
                r.error = option_name(optopt) + " takes no value";
            else if (optopt > 0)
                r.error = "unknown option -" + std::string(1, static_cast<char>(optopt));
            else
                r.error = "unknown option " + typed_option(argv[optind - 1]);
            ok = false;
            break;
        }
        // Read on to the end, so that a --json after the fault still counts.
        if (!ok && first_error.empty())
            first_error = r.error;
    }
    if (!first_error.empty()) {
        // Later checks are skipped, as the options may be incomplete after a fault.
        r.error = first_error;
        return r;
    }

    if (!positionals.empty()) {
        o.command_word = positionals.front();
        const CommandInfo *ci = find_command(positionals.front());
        if (!ci) {
            // "help" is not in the command table, so it is handled here: "help upload" selects
            // upload's help, while "help" alone or with an unknown word leads to the general one.
            if (o.command_word == "help") {
                o.help = true;
                if (positionals.size() > 1)
                    if (const CommandInfo *h = find_command(positionals[1]))
                        o.command = h->command;
                return r;
            }
            r.error = "unknown command '" + o.command_word + "'";
            return r;
        }
        o.command = ci->command;
        // From here on args holds the operands without the command word, as the table's limits
        // expect.
        o.args.assign(positionals.begin() + 1, positionals.end());
    }
    // Help and version need no further input, so "upload --help" works without paths, host or
    // user. An unknown command has been refused before this point.
    if (o.help || o.version)
        return r;
    if (o.command == Command::None) {
        r.error = "no command given";
        return r;
    }
    // Cannot be null: Command::None was turned away just above, and the other commands come from
    // the table.
    const CommandInfo *ci = info(o.command);
    if (o.args.size() < ci->min_args || o.args.size() > ci->max_args) {
        r.error = std::string(ci->name) + " takes " +
                  (ci->min_args == ci->max_args ? std::to_string(ci->min_args)
                                                : std::to_string(ci->min_args) + " or " +
                                                      std::to_string(ci->max_args)) +
                  " argument(s), got " + std::to_string(o.args.size());
        return r;
    }
    for (const std::string &a : o.args)
        if (a.empty()) {
            r.error = std::string(ci->name) + ": an empty path is not accepted";
            return r;
        }
    // Runs after the count and the test for empty paths, so the path it looks at is not empty.
    if (std::string bad = remote_path_problem(o); !bad.empty()) {
        r.error = std::string(ci->name) + ": " + bad;
        return r;
    }
    if (o.verify && o.command != Command::Delete) {
        r.error = "--verify applies to delete only";
        return r;
    }
    if (!o.output_file.empty() && o.command != Command::GetAuth) {
        r.error = "--output applies to getauth only";
        return r;
    }
    // args[0] exists because upload was checked to have exactly two arguments. Both the password
    // and the file would be read from the same stream.
    if (o.password_source == PasswordSource::Stdin && o.command == Command::Upload && o.args[0] == kStdioPath) {
        r.error = "--password-stdin and an upload from standard input ('-') cannot share standard input";
        return r;
    }
    if (password_options > 1) {
        r.error = "give only one of --password-file, --password-stdin and --password-env";
        return r;
    }
    // The settings come either complete from the file or from the single options, never mixed. The
    // message names the first settings option given.
    if (!o.auth_file.empty()) {
        if (!o.settings_flags.empty()) {
            r.error = "--auth-file holds all settings; " + o.settings_flags.front() +
                      " cannot be given with it";
            return r;
        }
        if (password_options) {
            r.error = "--auth-file holds the password; the password options cannot be given with it";
            return r;
        }
    } else {
        // Only host and user are demanded here; the other settings have defaults.
        if (!o.host_given) {
            r.error = "--host is required (or --auth-file)";
            return r;
        }
        if (!o.user_given) {
            r.error = "--user is required (or --auth-file)";
            return r;
        }
        // Done last, when --port is known wherever it stood on the command line. An empty result
        // means that the whole command line was accepted.
        r.error = apply_host(o, host_value);
    }
    return r;
}

}  // namespace ftpd
