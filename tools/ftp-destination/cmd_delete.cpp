// SPDX-License-Identifier: Apache-2.0
// delete [--verify]: the plug-in's delete, optionally confirmed by a listing.
#include "commands.h"
#include "hints.h"

namespace ftpd {

// Deletes one remote path inside a session whose scope ends before anything else is sent. Without
// --verify, or when the delete failed, the result is reported as it stands. Otherwise the parent
// directory is listed and the name looked for: a failed listing and a name still present both turn
// the plug-in's OK into kExitFailed.
int run_delete(RunContext &ctx, const Plugin &p, void *settings) {
    const std::string &remote = ctx.options.args[0];
    Output &out = ctx.out;
    out.fields()["remote"] = remote;
    OpResult r;
    {
        Session session(p);
        if (!session.get())
            return out.fail("session", "session_init_v2 returned no session", kExitFailed);
        r = watched(out, delete_plan("delete " + remote, remote),
                    [&] { return p.delete_v2(remote.c_str(), settings, session.get()); });
    }
    if (!r.ok() || !ctx.options.verify)
        return report_single(ctx, Command::Delete, r, {}, remote);

    add_result_fields(out.fields(), r);
    // The delete has already succeeded here. A remote of "a/b/" splits into "a/b/" and an empty
    // name, so only the confirmation fails.
    auto [dir, name] = split_remote(remote);
    if (name.empty())
        return out.fail("verify", "cannot verify: " + in_quotes(remote) + " names no file", kExitFailed);
    ListOutcome lo = list_names(out, p, settings, dir, "delete: listing " + dir);
    if (!lo.result.ok()) {
        // A failed listing proves neither outcome, hence UNCONFIRMED in the text, while JSON still
        // says false.
        out.fields()["verified"] = false;
        out.fail_line("delete: UNCONFIRMED - delete_v2 reported OK, but listing " + in_quotes(dir) +
                      " failed: " + failure_text(lo.result));
        return out.finish(false, kExitFailed);
    }
    if (listed(lo.names, name)) {
        out.fields()["verified"] = false;
        out.fail_line("delete: FAILED - delete_v2 reported OK, but " + in_quotes(name) + " is still listed in " +
                      in_quotes(dir));
        return out.finish(false, kExitFailed);
    }
    out.fields()["verified"] = true;
    out.ok_line("delete: OK - " + in_quotes(name) + " is no longer listed in " + in_quotes(dir));
    return out.finish(true, kExitOk);
}

}  // namespace ftpd
