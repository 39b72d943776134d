#!/bin/bash
# Benchmarks a retry after a cut: the scripted server (pyftpdlib) closes the
# data connection once 90% of a large file has moved, once; the plug-in (NA 1)
# continues where the attempt stopped, against the same with resuming turned
# off (FTPD_RESUME=0: today's full restart) and against lftp's reput and
# reget, all in one run, plus an uncut transfer of each side. Prints the
# seconds and the payload bytes that crossed the data connections (the
# server's own count), then the same table in markdown.
#
# Usage (as root): bash bench/resume.sh   (bench/run.sh runs it too)
#   BENCH_RUNS=N         repetitions, median reported (default 3)
#   BENCH_RESUME_MIB=N   size of the file in MiB (default 1024)
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$bench_dir")
source "$bench_dir/prepare.sh"
runs=${BENCH_RUNS:-3}
mib=${BENCH_RESUME_MIB:-1024}
bytes=$((mib * 1024 * 1024))
cut=$((bytes / 10 * 9))

bench_require_root "it installs packages"
work=""
srv_pid=""
cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    if [ -n "$srv_pid" ]; then
        kill "$srv_pid" 2>/dev/null || true
        wait "$srv_pid" 2>/dev/null || true
    fi
    [ -z "$work" ] || rm -rf "$work"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say "packages"
bench_install python3-pyftpdlib lftp coreutils
bench_build
bench_workdir ftpd-resume "$mib"
ctl="$work/ctl"
mkdir -p "$root" "$local_dir" "$raw" "$ctl"
big="$local_dir/big.bin"
say "test data: ${mib} MiB"
head -c "$bytes" /dev/urandom >"$big"

/usr/bin/python3 "$repo/tests/servers/scripted_ftpd.py" --root "$root" --control-dir "$ctl" \
    >"$work/ready" 2>"$work/server.log" &
srv_pid=$!
for _ in $(seq 100); do
    grep -q READY "$work/ready" 2>/dev/null && break
    sleep 0.1
done
port=$(awk '/READY/ { print $2 }' "$work/ready")
[ -n "$port" ] || { echo "resume.sh: the scripted server did not start:" >&2; cat "$work/server.log" >&2; exit 1; }
plug=("$host" --port "$port" --user test --password secret --dir / --retries 1)
# lftp_args LFTP-COMMAND: lftp retrying at once after a cut, as the plug-in does.
lftp_args() {
    lftp_argv=(lftp -u test,secret -p "$port"
        -e "set net:max-retries 3; set net:reconnect-interval-base 1; set net:reconnect-interval-multiplier 1; $1; quit"
        127.0.0.1)
}

# cut CMDS: the next transfer of CMDS is cut after 90%; "" = none.
cut() {
    local f="$ctl/faults.json"
    if [ -z "$1" ]; then
        : >"$f.new"
    else
        printf '{"drop_data_after": {"bytes": %d, "cmds": %s, "count": 1}}\n' "$cut" "$1" >"$f.new"
    fi
    mv "$f.new" "$f"
}
# measure KEY CMD...: wall time of CMD and the payload bytes it moved.
measure() {
    local key=$1
    shift
    : >"$ctl/commands.log"
    if ! "$host" --report "$work/one" exec "$@" >"$work/last.out" 2>&1; then
        echo "resume.sh: measurement $key failed:" >&2
        cat "$work/last.out" >&2
        exit 1
    fi
    sleep 0.2  # the server logs a data connection once it has closed
    local moved
    moved=$(awk '/^# DATA / { for (i = 1; i <= NF; i++) if ($i ~ /^(sent|received)=/) { split($i, a, "="); n += a[2] } }
                 END { print n + 0 }' "$ctl/commands.log")
    echo "$(tail -n 1 "$work/one") moved=$moved" >>"$raw/$key"
}
# check KEY FILE: whether FILE is the source, byte for byte; a plug-in copy
# that is not ends the run, another tool's is reported.
check() {
    if cmp -s "$big" "$2"; then
        echo whole >>"$raw/$1.check"
    else
        echo "differs" >>"$raw/$1.check"
        case $1 in *lftp) ;; *) echo "resume.sh: $1 left a copy that differs from the source" >&2; exit 1 ;; esac
    fi
    rm -f "$2"
}

for ((r = 1; r <= runs; r++)); do
    say "run $r/$runs: uploads"
    cut ""; measure up-uncut "${plug[@]}" upload "$big" up.bin; check up-uncut "$root/up.bin"
    cut '["STOR", "APPE"]'; measure up-resume "${plug[@]}" upload "$big" up.bin; check up-resume "$root/up.bin"
    cut '["STOR", "APPE"]'; measure up-restart env FTPD_RESUME=0 "${plug[@]}" upload "$big" up.bin; check up-restart "$root/up.bin"
    lftp_args "reput $big -o up.bin"
    cut '["STOR", "APPE"]'; measure up-lftp "${lftp_argv[@]}"; check up-lftp "$root/up.bin"
    say "run $r/$runs: downloads"
    cp "$big" "$root/src.bin"
    cut ""; measure down-uncut "${plug[@]}" download src.bin "$local_dir/down.bin"; check down-uncut "$local_dir/down.bin"
    cut '["RETR"]'; measure down-resume "${plug[@]}" download src.bin "$local_dir/down.bin"; check down-resume "$local_dir/down.bin"
    cut '["RETR"]'; measure down-restart env FTPD_RESUME=0 "${plug[@]}" download src.bin "$local_dir/down.bin"
    check down-restart "$local_dir/down.bin"
    lftp_args "reget src.bin -o $local_dir/down.bin"
    cut '["RETR"]'; measure down-lftp "${lftp_argv[@]}"; check down-lftp "$local_dir/down.bin"
    rm -f "$root/src.bin"
done

# --- figures -----------------------------------------------------------------------

median() {
    sort -g | awk '{ a[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print a[(NR + 1) / 2];
                                         else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}
field() { awk -v k="$2" '{ for (i = 1; i <= NF; i++) { n = index($i, "="); if (substr($i, 1, n - 1) == k) print substr($i, n + 1) } }' "$1"; }
verdict() { awk -v v="$1" -v lim="$2" 'BEGIN { print (v != "nan" && v <= lim) ? "PASS" : "MISS" }'; }

rows=()
add_row() { rows+=("$(IFS='|'; echo "$*")"); }
for dir in up down; do
    uncut=$(field "$raw/$dir-uncut" wall_s | median)
    for side in uncut resume restart lftp; do
        key=$dir-$side
        w=$(field "$raw/$key" wall_s | median)
        m=$(field "$raw/$key" moved | median)
        retry=$(awk -v m="$m" -v b="$bytes" 'BEGIN { printf "%.1f", (m - b) / 1048576 }')
        [ "$side" = uncut ] && retry="-"
        tr=$(awk -v a="$w" -v b="$uncut" 'BEGIN { printf "%.3f", a / b }')
        mr=$(awk -v a="$m" -v b="$bytes" 'BEGIN { printf "%.3f", a / b }')
        target=""
        if [ "$side" = resume ]; then
            # the missing 10% plus one buffer (256 KiB) at most, the whole at most 1.1x an uncut transfer
            extra=$(awk -v m="$m" -v b="$bytes" 'BEGIN { print (m - b) / (b / 10 + 262144) }')
            target="retry <= 10% + 1 buffer: $(verdict "$extra" 1.0); time <= 1.1x uncut: $(verdict "$tr" 1.1)"
        fi
        case $side in
            uncut) name="uncut, plug-in" ;; resume) name="cut at 90%, plug-in continuing" ;;
            restart) name="cut at 90%, plug-in restarting (FTPD_RESUME=0)" ;;
            lftp) [ "$dir" = up ] && name="cut at 90%, lftp reput" || name="cut at 90%, lftp reget" ;;
        esac
        [ "$dir" = up ] && what=upload || what=download
        whole=$(sort -u "$raw/$key.check" | paste -sd/)
        add_row "${mib} MiB $what, $name" "$whole" "$(awk -v v="$w" 'BEGIN { printf "%.2f", v }')" "$tr" \
            "$(awk -v v="$m" 'BEGIN { printf "%.0f", v / 1048576 }')" "$mr" "$retry" "$target"
    done
done

machine=$(bench_machine)
header=("scenario" "copy" "s" "time / uncut" "MiB moved" "moved / size" "MiB moved beyond the size" "targets")
echo
echo "Machine: $machine"
echo "Median of $runs runs; NA 1 for the plug-in; moved = payload bytes of every data connection, counted by the server."
echo
bench_table
echo
echo "Markdown:"
echo
bench_markdown_table
