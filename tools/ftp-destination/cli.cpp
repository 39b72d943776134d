#include "cli.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace ftpd {

namespace {

struct CommandInfo {
    Command command;
    const char *name;
    const char *synopsis;
    std::size_t min_args, max_args;
    const char *summary;
    const char *description;
};

const CommandInfo kCommands[] = {
    {Command::Upload, "upload", "upload LOCAL REMOTE", 2, 2,
     "upload a local file",
     "Uploads the local file LOCAL to REMOTE, a path under the backup directory.\n"
     "Missing remote directories are created by the plug-in.\n"},
    {Command::Download, "download", "download REMOTE LOCAL", 2, 2,
     "download a remote file",
     "Downloads REMOTE, a path under the backup directory, into the local file LOCAL.\n"},
    {Command::Delete, "delete", "delete [--verify] REMOTE", 1, 1,
     "delete a remote file",
     "Deletes REMOTE, a path under the backup directory.\n"
     "The plug-in reports success for a delete that reached the server whatever\n"
     "the server answered, so a plain 'delete: OK' does not prove the file is gone.\n"
     "--verify lists the parent directory afterwards and fails if the name is\n"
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
    {Command::GetAuth, "getauth", "getauth", 0, 0,
     "print the getAuth string for these settings (holds the password)",
     "Prints the getAuth settings string composed from the settings options, for\n"
     "hosts that take the string as configuration. The string holds the password in\n"
     "clear text: a warning saying so goes to standard error. Needs no plug-in.\n"},
};

const CommandInfo *find_command(const std::string &word) {
    for (const CommandInfo &c : kCommands)
        if (word == c.name)
            return &c;
    return nullptr;
}

const CommandInfo *info(Command c) {
    for (const CommandInfo &i : kCommands)
        if (i.command == c)
            return &i;
    return nullptr;
}

const char *const kSettingsHelp =
    "Settings (composed into the plug-in's getAuth string):\n"
    "  --host HOST          FTP server: host name, IPv4 or IPv6 literal (required, max 31)\n"
    "  --port N             TCP port, 1..65535 (default 21)\n"
    "  --user NAME          login name (required, max 31)\n"
    "  --dir DIR            backup directory on the server; remote paths are relative\n"
    "                       to it, '/' is the login root (default /)\n"
    "  --timeout S          connect time-out in seconds, 1..3600 (default 30)\n"
    "  --tls | --no-tls     require explicit TLS, with certificate checks (default --no-tls)\n"
    "  --passive | --active passive or active FTP mode (default --passive)\n"
    "  --retries N          extra attempts after a failed one, 0..10 (default 2)\n"
    "  --auth-file F        read a complete getAuth string from F instead (one trailing\n"
    "                       newline is ignored); none of the options above nor the\n"
    "                       password options may be given with it\n"
    "\n"
    "Password (never taken from the command line, never printed):\n"
    "  --password-file F    first line of F (one trailing newline is ignored)\n"
    "  --password-stdin     read it from standard input (no echo on a terminal)\n"
    "  --password-env NAME  take it from the environment variable NAME\n"
    "  With none of these, the variable FTP_DESTINATION_PASSWORD is used.\n";

const char *const kGeneralHelp =
    "General:\n"
    "  --plugin PATH        plug-in to load; else $FTP_DESTINATION_PLUGIN, else\n"
    "                       libftp_destination.so beside this program, else in the\n"
    "                       install libdir, else the dynamic loader's search path\n"
    "  --verbose, -v        also print the plug-in's log lines written during each\n"
    "                       operation (standard error, or \"log\" in JSON)\n"
    "  --json               print one JSON object on standard output instead of text\n"
    "  --help, -h           this help; 'ftp-destination COMMAND --help' for a command\n";

const char *const kTrailer =
    "\n"
    "Exit status: 0 success; 1 the operation failed (plug-in not loadable, settings\n"
    "refused by the plug-in, transfer failed); 2 usage or settings error found before\n"
    "the plug-in was called.\n"
    "The plug-in logs to /usr/local/kestrow/var/log/corvexa5/ftp/ftp.log; that directory\n"
    "must exist. TLS together with active mode is broken in libcurl 7.88: prefer\n"
    "--passive with --tls.\n";

bool parse_int(const std::string &text, long min, long max, int &out) {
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
    if (c == Command::Delete)
        out += "  --verify             confirm by a listing that REMOTE is gone\n";
    out += kTrailer;
    return out;
}

ParseResult parse_command_line(int argc, char **argv) {
    ParseResult r;
    Options &o = r.options;
    bool options_done = false;
    std::vector<std::string> positionals;
    int password_options = 0;

    for (int idx = 1; idx < argc; ++idx) {
        std::string arg = argv[idx];
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            if (positionals.empty())
                if (const CommandInfo *ci = find_command(arg))
                    o.command = ci->command;
            positionals.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        std::string name = arg, value;
        bool has_inline = false;
        std::size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            has_inline = true;
        }
        auto take_value = [&](std::string &out) -> bool {
            if (has_inline) {
                out = value;
                return true;
            }
            if (idx + 1 >= argc) {
                r.error = name + " needs a value";
                return false;
            }
            out = argv[++idx];
            return true;
        };
        auto no_value = [&]() -> bool {
            if (has_inline) {
                r.error = name + " takes no value";
                return false;
            }
            return true;
        };
        auto int_option = [&](long min, long max, int &field) -> bool {
            std::string text;
            if (!take_value(text))
                return false;
            if (!parse_int(text, min, max, field)) {
                r.error = name + " must be a whole number from " + std::to_string(min) + " to " +
                          std::to_string(max) + ", not '" + text + "'";
                return false;
            }
            o.settings_flags.push_back(name);
            return true;
        };
        auto text_option = [&](std::string &field) -> bool {
            if (!take_value(field))
                return false;
            o.settings_flags.push_back(name);
            return true;
        };
        auto flag_option = [&](bool &field, bool v) -> bool {
            if (!no_value())
                return false;
            field = v;
            o.settings_flags.push_back(name);
            return true;
        };

        bool ok = true;
        if (name == "--help" || name == "-h") {
            o.help = true;
        } else if (name == "--verbose" || name == "-v") {
            ok = no_value() && (o.verbose = true);
        } else if (name == "--json") {
            ok = no_value() && (o.json = true);
        } else if (name == "--verify") {
            ok = no_value() && (o.verify = true);
        } else if (name == "--plugin") {
            ok = take_value(o.plugin);
        } else if (name == "--host") {
            ok = text_option(o.settings.host) && (o.host_given = true);
        } else if (name == "--user") {
            ok = text_option(o.settings.user) && (o.user_given = true);
        } else if (name == "--dir") {
            ok = text_option(o.settings.dir);
        } else if (name == "--port") {
            ok = int_option(1, 65535, o.settings.port);
        } else if (name == "--timeout") {
            ok = int_option(1, 3600, o.settings.timeout);
        } else if (name == "--retries") {
            ok = int_option(0, 10, o.settings.retries);
        } else if (name == "--tls") {
            ok = flag_option(o.settings.tls, true);
        } else if (name == "--no-tls") {
            ok = flag_option(o.settings.tls, false);
        } else if (name == "--passive") {
            ok = flag_option(o.settings.passive, true);
        } else if (name == "--active") {
            ok = flag_option(o.settings.passive, false);
        } else if (name == "--auth-file") {
            ok = take_value(o.auth_file);
            if (ok && o.auth_file.empty())
                r.error = "--auth-file needs a file name", ok = false;
        } else if (name == "--password-file") {
            ok = take_value(o.password_file);
            o.password_source = PasswordSource::File;
            ++password_options;
        } else if (name == "--password-stdin") {
            ok = no_value();
            o.password_source = PasswordSource::Stdin;
            ++password_options;
        } else if (name == "--password-env") {
            ok = take_value(o.password_env);
            o.password_source = PasswordSource::Env;
            ++password_options;
            if (ok && o.password_env.empty())
                r.error = "--password-env needs a variable name", ok = false;
        } else if (name == "--password" || name == "--pass" || name == "--passwd" || name == "-p" ||
                   name == "--pw") {
            // Deliberately not echoing what followed: it may be the password.
            r.error = name + " is not accepted: the password is never taken from the command line "
                             "(it would show in the process list and the shell history); use "
                             "--password-file F, --password-stdin or --password-env NAME";
            ok = false;
        } else {
            r.error = "unknown option " + name;
            ok = false;
        }
        if (!ok) {
            if (r.error.empty())
                r.error = "bad option " + name;
            return r;
        }
    }

    if (!positionals.empty()) {
        o.command_word = positionals.front();
        const CommandInfo *ci = find_command(positionals.front());
        if (!ci) {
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
        o.args.assign(positionals.begin() + 1, positionals.end());
    }
    if (o.help)
        return r;
    if (o.command == Command::None) {
        r.error = "no command given";
        return r;
    }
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
    if (o.verify && o.command != Command::Delete) {
        r.error = "--verify applies to delete only";
        return r;
    }
    if (password_options > 1) {
        r.error = "give only one of --password-file, --password-stdin and --password-env";
        return r;
    }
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
        if (!o.host_given) {
            r.error = "--host is required (or --auth-file)";
            return r;
        }
        if (!o.user_given) {
            r.error = "--user is required (or --auth-file)";
            return r;
        }
    }
    return r;
}

}  // namespace ftpd
