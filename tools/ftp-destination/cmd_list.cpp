// SPDX-License-Identifier: Apache-2.0
// list [DIR]: the names in a remote directory, one per line.
#include <cstdio>

#include "commands.h"
#include "hints.h"
#include "terminal_text.h"

namespace ftpd {

// Lists one directory through list_names and hands a failure to report_single. On success the
// names go into the JSON fields or, in text mode, to standard output; an argument left out becomes
// "." and then "./".
int run_list(RunContext &ctx, const Plugin &p, void *settings) {
    std::string dir = list_dir_arg(ctx.options.args.empty() ? std::string(".") : ctx.options.args[0]);
    Output &out = ctx.out;
    out.fields()["dir"] = dir;
    ListOutcome lo = list_names(out, p, settings, dir, "list " + dir);
    if (!lo.result.ok())
        return report_single(ctx, Command::List, lo.result, {}, dir);
    add_result_fields(out.fields(), lo.result);
    out.fields()["names"] = lo.names;
    if (!out.json()) {
        for (const std::string &n : lo.names)
            std::fprintf(stdout, "%s\n", for_stream(stdout, n).c_str());
        std::fflush(stdout);
        // An empty directory is a success: the line tells it from output that went missing.
        if (lo.names.empty())
            out.info_line("list: OK - no names in " + in_quotes(dir));
    }
    return out.finish(true, kExitOk);
}

}  // namespace ftpd
