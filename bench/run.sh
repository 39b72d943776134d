#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Benchmarks the plug-in next to the curl command-line tool against the same
# vsftpd on 127.0.0.1, the server's files on tmpfs: large transfers, a
# download onto a disk file system (against curl, and against curl followed by
# sync, which is as durable as the plug-in's restore), many small uploads, and
# a listing of a big directory, a large download over several streams against one
# (FTPD_STREAMS=1), then (bench/resume.sh) a retry after a cut. Prints a table with PASS/MISS against the
# targets, then the same table in markdown.
#
# Usage (as root): bash bench/run.sh
#   BENCH_RUNS=N       repetitions per measurement, median reported (default 3)
#   BENCH_BIG_MIB=N    size of the large file in MiB (default 1024)
#   BENCH_DISK_DIR=D   where the disk downloads land (default: under build/); when it
#                      is not on a disk file system, an ext4 image is loop-mounted there
#   BENCH_RAW_DIR=DIR  keep every measurement's key=value line there
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$bench_dir")
source "$bench_dir/prepare.sh"
runs=${BENCH_RUNS:-3}
big_mib=${BENCH_BIG_MIB:-1024}
small_count=200
small_size=4096
list_count=100000

bench_require_root "it installs packages and adds a PAM service file"

work=""
pam_file=""
vs_pid=""
source "$bench_dir/disk_dir.sh"
cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    bench_stop "$vs_pid"
    [ -z "$pam_file" ] || rm -f "$pam_file"
    disk_dir_remove
    [ -z "$work" ] || rm -rf "$work"
    exit "$rc"
}
bench_on_exit cleanup


# --- packages and build -------------------------------------------------------

say "packages"
bench_install vsftpd curl libpam-modules python3 strace bsdextrautils e2fsprogs mount coreutils
bench_build

# --- files and server -------------------------------------------------------------

bench_workdir ftpd-bench "$big_mib"
mkdir -p "$root/big" "$root/small-plugin" "$root/small-curl-each" "$root/small-curl-one" "$root/many" \
    "$srv/empty" "$local_dir/small" "$raw"

say "test data: ${big_mib} MiB file, $small_count x $small_size B files, $list_count names"
big="$local_dir/big.bin"
if command -v openssl >/dev/null; then
    openssl rand -out "$big" $((big_mib * 1024 * 1024))
else
    head -c $((big_mib * 1024 * 1024)) /dev/urandom >"$big"
fi
head -c $((small_count * small_size)) /dev/urandom >"$local_dir/small.all"
(cd "$local_dir/small" && split -b "$small_size" -a 3 -d --additional-suffix=.bin ../small.all f-)
rm -f "$local_dir/small.all"
small_files=("$local_dir"/small/f-*.bin)
[ ${#small_files[@]} -eq "$small_count" ] || { echo "run.sh: expected $small_count small files" >&2; exit 1; }
(cd "$root/many" && seq -f 'object-%06.0f.bak' 0 $((list_count - 1)) | xargs touch)

disk_dir_make "${BENCH_DISK_DIR:-$repo/build}" $((big_mib * 2 + 100))

say "vsftpd"
bench_vsftpd_users vsftpd-bench

free_port() {
    /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

port=""
for attempt in 1 2 3 4 5; do
    try_port=$(free_port)
    # No pasv port range: the kernel picks each data port.
    bench_vsftpd_config 127.0.0.1 "$try_port" >"$srv/vsftpd.conf"
    /usr/sbin/vsftpd "$srv/vsftpd.conf" >"$srv/vsftpd.out" 2>&1 &
    vs_pid=$!
    for _ in $(seq 50); do
        # The banner tells this server from another one that took the port.
        greeting=$(curl -sv --max-time 2 -u test:secret --list-only -o /dev/null "ftp://127.0.0.1:$try_port/" 2>&1 ||
            true)
        if grep -q "^< 220 $service" <<<"$greeting"; then
            port=$try_port
            break
        fi
        kill -0 "$vs_pid" 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$port" ] && break
    kill "$vs_pid" 2>/dev/null || true
    wait "$vs_pid" 2>/dev/null || true
    vs_pid=""
done
if [ -z "$port" ]; then
    echo "run.sh: vsftpd did not start:" >&2
    cat "$srv/vsftpd.out" >&2
    exit 1
fi
url="ftp://127.0.0.1:$port"
curl_opts=(-s -S -u test:secret)
plug=("$host" --port "$port" --user test --password secret --dir /)

# --- measuring --------------------------------------------------------------------

# measure KEY CMD... : runs CMD under the host's exec wrapper (fork to wait4),
# appending its figures to $raw/KEY; any failure ends the run.
measure() {
    local key=$1
    shift
    if ! "$host" --report "$raw/$key" exec "$@" >"$work/last.out" 2>&1; then
        echo "run.sh: measurement $key failed:" >&2
        cat "$work/last.out" >&2
        exit 1
    fi
}

plugin_up() { rm -f "$root/big/plugin.bin"; measure plugin-up "${plug[@]}" upload "$big" big/plugin.bin; }
curl_up() { rm -f "$root/big/curl.bin"; measure curl-up curl "${curl_opts[@]}" -T "$big" "$url/big/curl.bin"; }
for ((r = 1; r <= runs; r++)); do
    say "run $r/$runs: ${big_mib} MiB upload"
    in_rotation $((r - 1)) plugin_up curl_up
done
rm -f "$root/big/curl.bin"

plugin_down() {
    rm -f "$local_dir/plugin-dl.bin"
    measure plugin-down "${plug[@]}" download big/plugin.bin "$local_dir/plugin-dl.bin"
}
curl_down() {
    rm -f "$local_dir/curl-dl.bin"
    measure curl-down curl "${curl_opts[@]}" -o "$local_dir/curl-dl.bin" "$url/big/plugin.bin"
}
# The same with one stream: several must never be slower, also on loopback.
plugin_down_one() {
    rm -f "$local_dir/plugin-dl-one.bin"
    measure plugin-down-one env FTPD_STREAMS=1 "${plug[@]}" download big/plugin.bin "$local_dir/plugin-dl-one.bin"
}
for ((r = 1; r <= runs; r++)); do
    say "run $r/$runs: ${big_mib} MiB download"
    in_rotation $((r - 1)) plugin_down curl_down plugin_down_one
done
say "round trip check (cmp)"
cmp "$big" "$root/big/plugin.bin"
cmp "$big" "$local_dir/plugin-dl.bin"
roundtrip="byte-exact (cmp: local -> server -> local)"
cmp "$big" "$local_dir/plugin-dl-one.bin"
rm -f "$local_dir/curl-dl.bin" "$local_dir/plugin-dl.bin" "$local_dir/plugin-dl-one.bin"

# Onto the disk: the plug-in syncs the file before it takes its name; curl
# alone leaves it in the page cache, curl + sync FILE makes it as durable.
# Each measurement starts with the file system's earlier writes flushed.
plugin_disk() {
    disk_clean
    measure plugin-disk "${plug[@]}" download big/plugin.bin "$disk/plugin-dl.bin"
    cmp "$big" "$disk/plugin-dl.bin"
}
curl_disk() {
    disk_clean
    measure curl-disk curl "${curl_opts[@]}" -o "$disk/curl-dl.bin" "$url/big/plugin.bin"
}
curl_disk_sync() {
    disk_clean
    measure curl-disk-sync sh -c 'curl -s -S -u test:secret -o "$1" "$2" && sync "$1"' sh \
        "$disk/curl-sync-dl.bin" "$url/big/plugin.bin"
}
for ((r = 1; r <= runs; r++)); do
    say "run $r/$runs: ${big_mib} MiB download to disk ($disk_fs)"
    in_rotation $((r - 1)) plugin_disk curl_disk curl_disk_sync
done
disk_clean

glob=$(IFS=,; echo "{${small_files[*]}}")
plugin_small() { measure plugin-small "${plug[@]}" uploads small-plugin "${small_files[@]}"; }
curl_small() {
    measure curl-each bash -c 'u=$1; shift; for f in "$@"; do curl -s -S -u test:secret -T "$f" "$u" || exit 1; done' \
        bash "$url/small-curl-each/" "${small_files[@]}"
    measure curl-one curl "${curl_opts[@]}" -T "$glob" "$url/small-curl-one/"
}
for ((r = 1; r <= runs; r++)); do
    say "run $r/$runs: $small_count small uploads"
    rm -f "$root"/small-plugin/* "$root"/small-curl-each/* "$root"/small-curl-one/*
    in_rotation $((r - 1)) plugin_small curl_small
done
for d in small-plugin small-curl-each small-curl-one; do
    n=$(find "$root/$d" -type f | wc -l)
    [ "$n" -eq "$small_count" ] || { echo "run.sh: $d holds $n files, not $small_count" >&2; exit 1; }
done

# connect() calls to the control port: one per login. The seccomp filter stops
# only at connect(); stopping at every call delays libcurl by up to 1 s per transfer.
say "connection reuse check (strace)"
logins() {
    strace -f --seccomp-bpf -qq -e trace=connect -o "$work/connect.trace" "$@" >/dev/null 2>&1
    grep -c "sin_port=htons($port)" "$work/connect.trace" || true
}
plugin_logins=$(logins "${plug[@]}" uploads small-plugin "${small_files[@]}")
curl_one_logins=$(logins curl "${curl_opts[@]}" -T "$glob" "$url/small-curl-one/")

plugin_list() { measure plugin-list "${plug[@]}" --report "$raw/plugin-list-inner" list many; }
curl_list() {
    rm -f "$local_dir/curl-list.txt"
    measure curl-list curl "${curl_opts[@]}" --list-only -o "$local_dir/curl-list.txt" "$url/many/"
}
# The first listing of the fresh directory is slower for either side: not timed.
curl "${curl_opts[@]}" --list-only -o /dev/null "$url/many/"
for ((r = 1; r <= runs; r++)); do
    say "run $r/$runs: listing of $list_count names"
    in_rotation $((r - 1)) plugin_list curl_list
done
curl_list_bytes=$(stat -c %s "$local_dir/curl-list.txt")
curl_list_names=$(wc -l <"$local_dir/curl-list.txt")

# --- figures -----------------------------------------------------------------------

# median of the numbers on stdin
median() {
    sort -g | awk '{ a[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print a[(NR + 1) / 2];
                                         else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}
# field FILE KEY: the values of KEY, one per line
field() { awk -v k="$2" '{ for (i = 1; i <= NF; i++) { n = index($i, "="); if (substr($i, 1, n - 1) == k) print substr($i, n + 1) } }' "$1"; }
wall() { field "$raw/$1" wall_s | median; }
cpu() { paste <(field "$raw/$1" user_s) <(field "$raw/$1" sys_s) | awk '{ print $1 + $2 }' | median; }
rss_mib() { field "$raw/$1" maxrss_kib | median | awk '{ printf "%.1f", $1 / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "nan" }'; }
verdict() { awk -v v="$1" -v lim="$2" 'BEGIN { print (v != "nan" && v <= lim) ? "PASS" : "MISS" }'; }
secs() { awk -v v="$1" 'BEGIN { printf "%.3f", v }'; }

rows=()  # scenario|plug-in s|curl s|ratio|plug-in CPU|curl CPU|CPU ratio|plug-in RSS|curl RSS|targets
add_row() { rows+=("$(IFS='|'; echo "$*")"); }

for dir in up down disk; do
    pw=$(wall plugin-$dir); cw=$(wall curl-$dir); pc=$(cpu plugin-$dir); cc=$(cpu curl-$dir)
    tr=$(ratio "$pw" "$cw"); cr=$(ratio "$pc" "$cc")
    mibs=$(awk -v m="$big_mib" -v t="$pw" 'BEGIN { printf "%.0f", m / t }')
    case $dir in
        up) name=upload; target="time <= 1.0: $(verdict "$tr" 1.0); CPU <= 1.0: $(verdict "$cr" 1.0)" ;;
        down) name="download to tmpfs"; target="time <= 1.0: $(verdict "$tr" 1.0); CPU <= 1.0: $(verdict "$cr" 1.0)" ;;
        disk) name="download to disk, synced, vs curl not syncing"; target="time <= 1.02: $(verdict "$tr" 1.02)" ;;
    esac
    add_row "${big_mib} MiB $name (plug-in ${mibs} MiB/s)" "$(secs "$pw")" "$(secs "$cw")" "$tr" \
        "$(secs "$pc")" "$(secs "$cc")" "$cr" "$(rss_mib plugin-$dir)" "$(rss_mib curl-$dir)" "$target"
done
pw=$(wall plugin-down); cw=$(wall plugin-down-one); pc=$(cpu plugin-down); cc=$(cpu plugin-down-one)
tr=$(ratio "$pw" "$cw")
add_row "${big_mib} MiB download to tmpfs, ${FTPD_STREAMS:-4} streams vs one (FTPD_STREAMS=1, in the curl columns)" \
    "$(secs "$pw")" "$(secs "$cw")" "$tr" "$(secs "$pc")" "$(secs "$cc")" "$(ratio "$pc" "$cc")" \
    "$(rss_mib plugin-down)" "$(rss_mib plugin-down-one)" "time <= 1.0: $(verdict "$tr" 1.0)"
pw=$(wall plugin-disk); cw=$(wall curl-disk-sync); pc=$(cpu plugin-disk); cc=$(cpu curl-disk-sync)
tr=$(ratio "$pw" "$cw")
add_row "${big_mib} MiB download to disk, synced, vs curl + sync" "$(secs "$pw")" "$(secs "$cw")" "$tr" \
    "$(secs "$pc")" "$(secs "$cc")" "$(ratio "$pc" "$cc")" "$(rss_mib plugin-disk)" "$(rss_mib curl-disk-sync)" \
    "time <= 1.0: $(verdict "$tr" 1.0)"

pw=$(wall plugin-small); pc=$(cpu plugin-small)
cw=$(wall curl-each); cc=$(cpu curl-each); tr=$(ratio "$pw" "$cw")
speedup=$(awk -v a="$cw" -v b="$pw" 'BEGIN { printf "%.1f", a / b }')
add_row "$small_count x 4 KiB, one session vs $small_count curl runs" "$(secs "$pw")" "$(secs "$cw")" "$tr" \
    "$(secs "$pc")" "$(secs "$cc")" "$(ratio "$pc" "$cc")" "$(rss_mib plugin-small)" "$(rss_mib curl-each)" \
    "${speedup}x faster, >= 20x: $(verdict "$tr" 0.05)"
cw=$(wall curl-one); cc=$(cpu curl-one); tr=$(ratio "$pw" "$cw")
add_row "$small_count x 4 KiB, one session vs one curl run" "$(secs "$pw")" "$(secs "$cw")" "$tr" \
    "$(secs "$pc")" "$(secs "$cc")" "$(ratio "$pc" "$cc")" "$(rss_mib plugin-small)" "$(rss_mib curl-one)" \
    "time <= 1.0: $(verdict "$tr" 1.0)"

pw=$(wall plugin-list); cw=$(wall curl-list); pc=$(cpu plugin-list); cc=$(cpu curl-list)
tr=$(ratio "$pw" "$cw")
list_bytes=$(field "$raw/plugin-list-inner" listing_bytes | median)
list_names=$(field "$raw/plugin-list-inner" names | median)
baseline_kib=$(field "$raw/plugin-list-inner" baseline_rss_kib | median)
above_kib=$(field "$raw/plugin-list-inner" peak_above_baseline_kib | median)
mem_ratio=$(awk -v a="$above_kib" -v b="$list_bytes" 'BEGIN { if (b > 0) printf "%.2f", a * 1024 / b; else print "nan" }')
add_row "NLST of $list_count names" "$(secs "$pw")" "$(secs "$cw")" "$tr" \
    "$(secs "$pc")" "$(secs "$cc")" "$(ratio "$pc" "$cc")" "$(rss_mib plugin-list)" "$(rss_mib curl-list)" \
    "time <= 1.0: $(verdict "$tr" 1.0); peak $above_kib KiB above baseline = ${mem_ratio}x the $list_bytes B listing, <= 2x: $(verdict "$mem_ratio" 2.0)"

# --- report -------------------------------------------------------------------------

machine=$(bench_machine)
header=("scenario" "plug-in s" "curl s" "ratio" "plug-in CPU s" "curl CPU s" "CPU ratio" \
    "plug-in RSS MiB" "curl RSS MiB" "targets")

echo
echo "Machine: $machine"
echo "Median of $runs runs; wall and CPU (user+sys) of the whole process, fork to exit, for both sides;"
echo "RSS = peak resident set. ratio = plug-in / curl."
echo
bench_table
echo
echo "Large file: $roundtrip."
echo "Disk downloads: $disk on $disk_dev, $disk_fs; each run starts with its earlier writes flushed (sync -f)."
echo "Logins (connect() to the control port) for $small_count uploads: plug-in session $plugin_logins," \
    "one curl run $curl_one_logins."
echo "Listing: plug-in $list_bytes bytes, $list_names names; curl $curl_list_bytes bytes, $curl_list_names names."
echo "Plug-in RSS right before list_v2 $((baseline_kib / 1024)) MiB; peak during it $above_kib KiB above that" \
    "(${mem_ratio}x the listing)."

echo
echo "Wall time of each run, in run order (s):"
for key in plugin-up curl-up plugin-down curl-down plugin-down-one plugin-disk curl-disk curl-disk-sync plugin-small curl-each curl-one plugin-list curl-list; do
    printf '  %-15s %s\n' "$key" "$(field "$raw/$key" wall_s | awk '{ printf "%.3f ", $1 }')"
done
if [ -n "${BENCH_RAW_DIR:-}" ]; then
    mkdir -p "$BENCH_RAW_DIR"
    cp "$raw"/* "$BENCH_RAW_DIR"/
    echo "Raw figures copied to $BENCH_RAW_DIR."
fi

echo
echo "Markdown:"
echo
echo "Machine: $machine. Median of $runs runs; ratio = plug-in / curl."
echo
bench_markdown_table

# A retry after a cut, against the scripted server (its own table).
echo
bash "$bench_dir/resume.sh"
