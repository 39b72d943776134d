# SPDX-License-Identifier: Apache-2.0
# Sourced by resume.sh and wan.sh: a retry after a cut. The scripted server
# (pyftpdlib) closes the data connection once 90% of a file has moved, once;
# the plug-in (NA 1) continues, the same with FTPD_RESUME=0 restarts, lftp's
# reput and reget, and an uncut transfer of each side; with resume_digests=1
# the server offers checksum commands (XSHA256 and others, answered as
# ProFTPD's mod_digest does). The payload bytes come
# from the server's own count.
#
#   resume_setup MIB             sets mib, bytes, cut, ctl and big and makes the
#                                file (needs host, work, root, local_dir, raw)
#   resume_server ADDR [CMD...]  starts the server on ADDR, through CMD when
#                                given (e.g. ip netns exec NS); sets srv_pid, port
#   resume_run LABEL             one run of every scenario, up and down; a
#                                client command prefix may be set in
#                                resume_client (e.g. ip netns exec NS timeout N)
#   resume_rows                  sets header and rows (medians) for bench_table
#
# The caller's cleanup kills srv_pid.

resume_client=()
srv_pid=""

resume_setup() {
    mib=$1
    bytes=$((mib * 1024 * 1024))
    cut=$((bytes / 10 * 9))
    ctl="$work/ctl"
    mkdir -p "$root" "$local_dir" "$raw" "$ctl"
    big="$local_dir/resume.bin"
    head -c "$bytes" /dev/urandom >"$big"
}

resume_server() {
    local addr=$1
    shift
    "$@" /usr/bin/python3 "$repo/tests/servers/scripted_ftpd.py" --address "$addr" --root "$root" \
        --control-dir "$ctl" >"$work/ready" 2>"$work/server.log" &
    srv_pid=$!
    for _ in $(seq 100); do
        grep -q READY "$work/ready" 2>/dev/null && break
        sleep 0.1
    done
    port=$(awk '/READY/ { print $2 }' "$work/ready")
    [ -n "$port" ] || { echo "$(basename "$0"): the scripted server did not start:" >&2; cat "$work/server.log" >&2; exit 1; }
    plug=("$host" --server "$addr" --port "$port" --user test --password secret --dir / --retries 1)
    resume_addr=$addr
}

# lftp_args LFTP-COMMAND: lftp retrying at once after a cut, as the plug-in does.
lftp_args() {
    lftp_argv=(lftp -u test,secret -p "$port"
        -e "set net:max-retries 3; set net:reconnect-interval-base 1; set net:reconnect-interval-multiplier 1; $1; quit"
        "$resume_addr")
}

# cut_next CMDS [silent]: the next transfer of CMDS is cut after 90%; "" = none;
# silent: the server then says nothing (a reset whose reply libcurl never reads).
# With resume_digests=1 the server offers checksum commands (as ProFTPD's
# mod_digest does), which prove a continuation and check the end.
cut_next() {
    local f="$ctl/faults.json" emulate=""
    [ "${resume_digests:-0}" = 1 ] && emulate='"emulate": ["digests"]'
    if [ -z "$1" ]; then
        printf '{%s}\n' "$emulate" >"$f.new"
    else
        local reply=""
        [ "${2:-}" = silent ] && reply=', "reply": null'
        printf '{"drop_data_after": {"bytes": %d, "cmds": %s, "count": 1%s}%s}\n' "$cut" "$1" "$reply" "${emulate:+, $emulate}" >"$f.new"
    fi
    mv "$f.new" "$f"
}
# measure_moved KEY CMD...: wall time of CMD and the payload bytes it moved.
measure_moved() {
    local key=$1
    shift
    : >"$ctl/commands.log"
    if ! "${resume_client[@]}" "$host" --report "$work/one" exec "$@" >"$work/last.out" 2>&1; then
        echo "$(basename "$0"): measurement $key failed:" >&2
        cat "$work/last.out" >&2
        exit 1
    fi
    sleep 0.3  # the server logs a data connection once it has closed
    local moved
    moved=$(awk '/^# DATA / { for (i = 1; i <= NF; i++) if ($i ~ /^(sent|received)=/) { split($i, a, "="); n += a[2] } }
                 END { print n + 0 }' "$ctl/commands.log")
    echo "$(tail -n 1 "$work/one") moved=$moved" >>"$raw/$key"
}
# check_copy KEY FILE: whether FILE is the source, byte for byte; a plug-in copy
# that is not ends the run, another tool's is reported.
check_copy() {
    if cmp -s "$big" "$2"; then
        echo whole >>"$raw/$1.check"
    else
        echo "differs" >>"$raw/$1.check"
        case $1 in *lftp) ;; *) echo "$(basename "$0"): $1 left a copy that differs from the source" >&2; exit 1 ;; esac
    fi
    rm -f "$2"
}

resume_run() {
    say "$1: uploads"
    cut_next ""; measure_moved up-uncut "${plug[@]}" upload "$big" up.bin; check_copy up-uncut "$root/up.bin"
    cut_next '["STOR", "APPE"]'; measure_moved up-resume "${plug[@]}" upload "$big" up.bin; check_copy up-resume "$root/up.bin"
    cut_next '["STOR", "APPE"]'; measure_moved up-restart env FTPD_RESUME=0 "${plug[@]}" upload "$big" up.bin
    check_copy up-restart "$root/up.bin"
    # Under a backup directory the session has not met, the reply to the cut unread.
    mkdir -p "$root/backups"
    local in_dir=() a
    for a in "${plug[@]}"; do [ "$a" = / ] && in_dir+=(/backups) || in_dir+=("$a"); done
    cut_next '["STOR", "APPE"]' silent; measure_moved up-resume-dir "${in_dir[@]}" upload "$big" up.bin
    check_copy up-resume-dir "$root/backups/up.bin"
    lftp_args "reput $big -o up.bin"
    cut_next '["STOR", "APPE"]'; measure_moved up-lftp "${lftp_argv[@]}"; check_copy up-lftp "$root/up.bin"
    say "$1: downloads"
    cp "$big" "$root/src.bin"
    cut_next ""; measure_moved down-uncut "${plug[@]}" download src.bin "$local_dir/down.bin"; check_copy down-uncut "$local_dir/down.bin"
    cut_next '["RETR"]'; measure_moved down-resume "${plug[@]}" download src.bin "$local_dir/down.bin"
    check_copy down-resume "$local_dir/down.bin"
    cut_next '["RETR"]'; measure_moved down-restart env FTPD_RESUME=0 "${plug[@]}" download src.bin "$local_dir/down.bin"
    check_copy down-restart "$local_dir/down.bin"
    lftp_args "reget src.bin -o $local_dir/down.bin"
    cut_next '["RETR"]'; measure_moved down-lftp "${lftp_argv[@]}"; check_copy down-lftp "$local_dir/down.bin"
    rm -f "$root/src.bin"
}

resume_rows() {
    median() {
        sort -g | awk '{ a[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print a[(NR + 1) / 2];
                                             else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
    }
    field() { awk -v k="$2" '{ for (i = 1; i <= NF; i++) { n = index($i, "="); if (substr($i, 1, n - 1) == k) print substr($i, n + 1) } }' "$1"; }
    verdict() { awk -v v="$1" -v lim="$2" 'BEGIN { print (v != "nan" && v <= lim) ? "PASS" : "MISS" }'; }
    local dir side key uncut w m retry tr mr target extra name what whole
    header=("scenario" "copy" "s" "time / uncut" "MiB moved" "moved / size" "MiB moved beyond the size" "targets")
    rows=()
    for dir in up down; do
        uncut=$(field "$raw/$dir-uncut" wall_s | median)
        for side in uncut resume resume-dir restart lftp; do
            [ "$dir-$side" = down-resume-dir ] && continue
            key=$dir-$side
            w=$(field "$raw/$key" wall_s | median)
            m=$(field "$raw/$key" moved | median)
            retry=$(awk -v m="$m" -v b="$bytes" 'BEGIN { printf "%.1f", (m - b) / 1048576 }')
            [ "$side" = uncut ] && retry="-"
            tr=$(awk -v a="$w" -v b="$uncut" 'BEGIN { printf "%.3f", a / b }')
            mr=$(awk -v a="$m" -v b="$bytes" 'BEGIN { printf "%.3f", a / b }')
            target=""
            if [ "$side" = resume ] || [ "$side" = resume-dir ]; then
                # the missing 10% plus one buffer (256 KiB) at most, the whole at most 1.1x an uncut transfer
                extra=$(awk -v m="$m" -v b="$bytes" 'BEGIN { print (m - b) / (b / 10 + 262144) }')
                target="retry <= 10% + 1 buffer: $(verdict "$extra" 1.0); time <= 1.1x uncut: $(verdict "$tr" 1.1)"
            fi
            case $side in
                uncut) name="uncut, plug-in" ;; resume) name="cut at 90%, plug-in continuing" ;;
                resume-dir) name="cut at 90% under a backup directory, reply unread, plug-in continuing" ;;
                restart) name="cut at 90%, plug-in restarting (FTPD_RESUME=0)" ;;
                lftp) [ "$dir" = up ] && name="cut at 90%, lftp reput" || name="cut at 90%, lftp reget" ;;
            esac
            [ "$dir" = up ] && what=upload || what=download
            whole=$(sort -u "$raw/$key.check" | paste -sd/)
            [ "${resume_digests:-0}" = 1 ] && name="$name, checksums offered"
            rows+=("${mib} MiB $what, $name|$whole|$(awk -v v="$w" 'BEGIN { printf "%.2f", v }')|$tr|$(awk -v v="$m" 'BEGIN { printf "%.0f", v / 1048576 }')|$mr|$retry|$target")
        done
    done
}
