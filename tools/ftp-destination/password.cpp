#include "password.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

namespace ftpd {

namespace {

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

}  // namespace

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

}  // namespace ftpd
