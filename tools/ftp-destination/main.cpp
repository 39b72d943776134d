// SPDX-License-Identifier: Apache-2.0
// ftp-destination: the operator's command-line host for libftp_destination.so.
// Reads the command line and the settings, then hands over to a command.
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "cli.h"
#include "commands.h"
#include "getauth.h"
#include "interrupt.h"
#include "password.h"
#include "proxy.h"

namespace ftpd {
namespace {

// The settings string and the effective settings, from --auth-file or the
// settings options; a non-empty result is a settings error.
std::string settings_of(const Options &o, RunContext &ctx) {
    std::string error;
    if (!o.auth_file.empty()) {
        if (!read_secret_file(o.auth_file, ctx.getauth, error))
            return "--auth-file: " + error;
        strip_one_newline(ctx.getauth);
        ctx.settings = settings_from_getauth(parse_getauth(ctx.getauth));
        std::string bad = check_getauth_text(ctx.getauth);
        // The plug-in judges the entries itself; its log lines explain a refusal.
        return bad.empty() ? bad : o.auth_file + ": " + bad;
    }
    ctx.settings = o.settings;
    if (!read_password(o, ctx.settings.password, error))
        return error;
    std::string bad = check_settings(ctx.settings);
    if (bad.empty())
        ctx.getauth = compose_getauth(ctx.settings);
    return bad;
}

// Sets FTPD_PROXY from --proxy and checks it as the plug-in would; a
// non-empty result is a settings error, said before anything is sent.
std::string proxy_of_run(const Options &o, const ConnectionSettings &s) {
    if (o.proxy_given && o.proxy.empty())
        ::unsetenv(kProxyEnv);
    else if (o.proxy_given)
        ::setenv(kProxyEnv, o.proxy.c_str(), 1);
    std::string url = current_proxy();
    if (url.empty())
        return {};
    const std::string source = o.proxy_given ? "--proxy" : kProxyEnv;
    ProxyTarget target;
    if (std::string bad = proxy_problem(url, target); !bad.empty())
        return source + ": " + bad;
    if (!s.passive)
        return std::string("active mode (") + (o.auth_file.empty() ? "--active" : "PF 0 in the settings") +
               ") cannot go through the proxy that " + source + " names: the server would connect to this "
               "host past it; use passive mode (--passive)";
    return {};
}

int run_parsed(const ParseResult &parsed, Output &out);

int run(int argc, char **argv) {
    ParseResult parsed = parse_command_line(argc, argv);
    const Options &o = parsed.options;
    std::string op = o.version ? std::string("version")
                               : o.command == Command::None ? std::string() : command_name(o.command);
    Output out(o.json, o.verbose, op);
    if (o.command == Command::Download && o.args.size() == 2 && o.args[1] == kStdioPath)
        out.set_data_on_stdout();
    out.set_progress(!o.json && !o.no_progress && ::isatty(STDERR_FILENO));
    // Runs last, after the other clean-ups: a run ended by a signal prints its object too.
    OnInterrupt object_on_signal([&out] { out.interrupted(ending_signal()); });

    try {
        return run_parsed(parsed, out);
    } catch (const std::exception &e) {
        return out.fail("internal", std::string("internal error: ") + e.what(), kExitFailed);
    }
}

int run_parsed(const ParseResult &parsed, Output &out) {
    const Options &o = parsed.options;
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "ftp-destination: %s\n%s\n", parsed.error.c_str(), usage_line(o.command).c_str());
        if (o.json)
            return out.fail("usage", parsed.error, kExitUsage);
        return kExitUsage;
    }
    if (o.help) {
        if (!o.json) {
            std::fputs(help_text(o.command).c_str(), stdout);
            return kExitOk;
        }
        out.fields()["help"] = help_text(o.command);
        return out.finish(true, kExitOk);
    }
    if (o.version)
        return run_version(o, out);

    RunContext ctx{o, {}, {}, out};
    std::string bad = settings_of(o, ctx);
    if (!bad.empty())
        return out.fail("settings", bad, kExitUsage);
    if (ctx.settings.tls && !ctx.settings.passive)
        out.warn("TLS in active mode is broken in libcurl 7.88 (curl issue 10666): transfers can fail "
                 "(code 56) or hang until the server gives up; prefer --passive");
    if (o.command == Command::GetAuth)
        return run_getauth(ctx);
    if (std::string why = proxy_of_run(o, ctx.settings); !why.empty())
        return out.fail("settings", why, kExitUsage);
    return run_plugin_command(ctx);
}

}  // namespace
}  // namespace ftpd

int main(int argc, char **argv) {
    // No core dump or ptrace by the same user: the memory holds the password.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    ftpd::install_interrupt_handling();
    try {
        return ftpd::run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ftp-destination: internal error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "ftp-destination: internal error\n");
    }
    return 1;
}
