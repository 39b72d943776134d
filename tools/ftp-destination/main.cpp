// ftp-destination: the operator's command-line host for libftp_destination.so.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>

#include "cli.h"
#include "commands.h"
#include "getauth.h"

namespace ftpd {
namespace {

void strip_one_newline(std::string &s) {
    if (!s.empty() && s.back() == '\n') {
        s.pop_back();
        if (!s.empty() && s.back() == '\r')
            s.pop_back();
    }
}

bool read_whole_file(const std::string &path, std::string &out, std::string &error) {
    errno = 0;
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = "cannot read " + path + ": " + std::strerror(errno ? errno : ENOENT);
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (f.bad()) {
        error = "cannot read " + path;
        return false;
    }
    return true;
}

// Turns terminal echo off while the password is typed.
class NoEcho {
public:
    NoEcho() {
        if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~NoEcho() {
        if (active_) {
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
            std::fputc('\n', stderr);
        }
    }
    NoEcho(const NoEcho &) = delete;
    NoEcho &operator=(const NoEcho &) = delete;

private:
    termios saved_{};
    bool active_ = false;
};

bool read_password(const Options &o, std::string &password, std::string &error) {
    switch (o.password_source) {
    case PasswordSource::File:
        if (!read_whole_file(o.password_file, password, error)) {
            error = "password file: " + error;
            return false;
        }
        strip_one_newline(password);
        return true;
    case PasswordSource::Stdin:
        if (::isatty(STDIN_FILENO)) {
            std::fputs("Password: ", stderr);
            std::fflush(stderr);
            NoEcho quiet;
            std::getline(std::cin, password);
        } else {
            password.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
            strip_one_newline(password);
        }
        return true;
    case PasswordSource::Env:
    case PasswordSource::Default: {
        const char *v = std::getenv(o.password_env.c_str());
        if (!v) {
            error = o.password_source == PasswordSource::Env
                        ? "the environment variable " + o.password_env + " is not set"
                        : std::string("no password given: use --password-file F, --password-stdin or "
                                      "--password-env NAME, or set ") + kDefaultPasswordEnv;
            return false;
        }
        password = v;
        return true;
    }
    }
    return false;
}

int run(int argc, char **argv) {
    ParseResult parsed = parse_command_line(argc, argv);
    Options &o = parsed.options;
    std::string op = o.command == Command::None ? std::string() : command_name(o.command);
    Output out(o.json, o.verbose, op);

    if (!parsed.error.empty()) {
        std::fprintf(stderr, "ftp-destination: %s\n%s\n", parsed.error.c_str(), usage_line(o.command).c_str());
        if (o.json)
            return out.fail("usage", parsed.error, 2);
        return 2;
    }
    if (o.help) {
        std::fputs(help_text(o.command).c_str(), stdout);
        return 0;
    }

    RunContext ctx{o, {}, {}, out};
    std::string error;
    if (!o.auth_file.empty()) {
        if (!read_whole_file(o.auth_file, ctx.getauth, error))
            return out.fail("settings", "--auth-file: " + error, 2);
        strip_one_newline(ctx.getauth);
        ParsedGetAuth entries = parse_getauth(ctx.getauth);
        ctx.settings = settings_from_getauth(entries);
        out.set_secret(ctx.settings.password);
        std::string bad = check_getauth_text(ctx.getauth);
        if (!bad.empty())
            return out.fail("settings", o.auth_file + ": " + bad, 2);
        // The plug-in judges the entries itself; its log lines explain a refusal.
    } else {
        ctx.settings = o.settings;
        if (!read_password(o, ctx.settings.password, error))
            return out.fail("settings", error, 2);
        out.set_secret(ctx.settings.password);
        std::string bad = check_settings(ctx.settings);
        if (!bad.empty())
            return out.fail("settings", bad, 2);
        ctx.getauth = compose_getauth(ctx.settings);
    }

    if (ctx.settings.tls && !ctx.settings.passive)
        out.warn("TLS in active mode is broken in libcurl 7.88 (curl issue 10666): transfers can fail "
                 "(code 56) or hang until the server gives up; prefer --passive");

    if (o.command == Command::GetAuth) {
        out.warn("the getAuth string holds the password in clear text; keep it out of logs, "
                 "shell history and world-readable files");
        if (o.json) {
            out.fields().str("getauth", ctx.getauth);
        } else {
            std::fprintf(stdout, "%s\n", ctx.getauth.c_str());
            std::fflush(stdout);
        }
        return out.finish(true, 0);
    }
    return run_plugin_command(ctx);
}

}  // namespace
}  // namespace ftpd

int main(int argc, char **argv) {
    try {
        return ftpd::run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ftp-destination: internal error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "ftp-destination: internal error\n");
    }
    return 1;
}
