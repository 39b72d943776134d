// SPDX-License-Identifier: Apache-2.0
#include "password.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>

#include "interrupt.h"

namespace ftpd {

namespace {

// The terminal's modes around the prompt, for the stop handler.
termios g_saved_modes{};
termios g_quiet_modes{};

// Ctrl-Z at the prompt: the shell gets the terminal back with its echo, and
// the prompt, continued, turns it off again.
void on_stop(int) {
    // The handler can interrupt code that is about to look at errno, so the value is put back at
    // the end.
    int saved_errno = errno;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_modes);
    (void)!::write(STDERR_FILENO, "\n", 1);
    struct sigaction dfl {};
    // With the default action in place, the raise below really stops the process; the handler now
    // installed is kept in `ours` and restored after the stop.
    dfl.sa_handler = SIG_DFL;
    struct sigaction ours {};
    ::sigaction(SIGTSTP, &dfl, &ours);
    // SIGTSTP is blocked while its own handler runs. Without the unblocking, the raised signal
    // would stay pending and the process would not stop at this point.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    ::raise(SIGTSTP);  // stopped here until SIGCONT
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    ::sigaction(SIGTSTP, &ours, nullptr);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_quiet_modes);
    // A plain write() is used because stdio is not safe in a signal handler. The array counts its
    // terminating zero, so 11 bytes minus 1 sends the 10 visible characters.
    const char prompt[] = "Password: ";
    (void)!::write(STDERR_FILENO, prompt, sizeof prompt - 1);
    errno = saved_errno;
}

// Turns terminal echo off while the password is typed. Ctrl-C, Ctrl-\ and
// the other ending signals give it back through the interrupt clean-up.
class NoEcho {
public:
    // Does nothing when standard input is not a terminal or its modes cannot be read; both flags
    // then stay false and the destructor has nothing to restore.
    NoEcho() {
        if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios quiet = saved_;
            // Only echo is cleared; line editing and the signal keys keep the modes the terminal
            // had.
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            // Both globals are filled before on_stop is installed, as the handler has no other way
            // to reach the modes.
            g_saved_modes = saved_;
            g_quiet_modes = quiet;
            struct sigaction stop {};
            stop.sa_handler = on_stop;
            // With SA_RESTART, the read that waits for the password resumes after a stop and
            // continue instead of failing with EINTR.
            stop.sa_flags = SA_RESTART;
            sigemptyset(&stop.sa_mask);
            stop_installed_ = ::sigaction(SIGTSTP, &stop, &previous_stop_) == 0;
            // The way back is in place before echo goes: a signal that comes
            // right after the echo is off must find it.
            on_interrupt_ = std::make_unique<OnInterrupt>([saved = saved_] {
                ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
                std::fputc('\n', stderr);
            });
            active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
            // Echo was not turned off, so an ending signal has nothing to give back.
            if (!active_) on_interrupt_.reset();
        }
    }
    ~NoEcho() {
        // The stop handler goes first: left in place, a Ctrl-Z after the echo is back would set
        // the quiet modes again on continuing.
        if (stop_installed_)
            ::sigaction(SIGTSTP, &previous_stop_, nullptr);
        if (active_) {
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
            // The Enter that ended the password was not echoed, so the cursor is still on the
            // prompt's line.
            std::fputc('\n', stderr);
        }
        // Only now: a signal before the echo was back still gives it back.
        on_interrupt_.reset();
    }
    NoEcho(const NoEcho &) = delete;
    NoEcho &operator=(const NoEcho &) = delete;

private:
    termios saved_{};
    bool active_ = false;
    bool stop_installed_ = false;
    struct sigaction previous_stop_ {};
    std::unique_ptr<OnInterrupt> on_interrupt_;
};

}  // namespace

// "pw\r\n" and "pw\n" both become "pw"; "pw\n\n" keeps one newline, and a "\r" without a "\n"
// after it stays.
void strip_one_newline(std::string &s) {
    if (!s.empty() && s.back() == '\n') {
        s.pop_back();
        if (!s.empty() && s.back() == '\r')
            s.pop_back();
    }
}

bool read_secret_file(const std::string &path, std::string &out, std::string &error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    // Closes the descriptor on each return path below, including the refusals.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // The check is made on the open descriptor, not the path, so the mode belongs to the very file
    // that is read even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        error = "cannot inspect " + path + ": " + std::strerror(errno);
        return false;
    }
    // 066 covers read and write for group and others: 0640 & 066 leaves 040 and is refused, while
    // 0600 and 0711 leave 0 and pass. Pipes and other non-regular files skip the test.
    if (S_ISREG(st.st_mode) && (st.st_mode & 066)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = path + " has mode " + mode + ", which lets others read or change it: refused unread "
                "(chmod 600 " + path + ")";
        return false;
    }
    // Cleared only after the checks, so a refused file leaves `out` as it was; a read error
    // further down can leave part of the content in it.
    out.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0)
            return true;
        if (n < 0) {
            // A signal handler interrupted the read before any data came; trying again loses
            // nothing.
            if (errno == EINTR)
                continue;
            error = "cannot read " + path + ": " + std::strerror(errno);
            return false;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

bool read_password(const Options &o, std::string &password, std::string &error) {
    switch (o.password_source) {
    case PasswordSource::File:
        if (!read_secret_file(o.password_file, password, error)) {
            error = "password file: " + error;
            return false;
        }
        strip_one_newline(password);
        return true;
    case PasswordSource::Stdin:
        if (::isatty(STDIN_FILENO)) {
            std::fputs("Password: ", stderr);
            std::fflush(stderr);
            // Lives until the end of this block, so echo returns as soon as getline() is done.
            // Turning echo off also discards anything typed ahead.
            NoEcho quiet;
            std::getline(std::cin, password);
        } else {
            // Piped input is taken whole, up to end of file, and loses only its last line end; the
            // terminal branch takes a single line.
            password.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
            strip_one_newline(password);
        }
        return true;
    case PasswordSource::Env:
    case PasswordSource::Default: {
        // Both sources look up the name in password_env and differ only in the error message. A
        // variable that is set but empty counts as given and yields an empty password.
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
