#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Load benchmark: many sessions at once against one vsftpd on 127.0.0.1 (files
# on tmpfs), plain and over explicit TLS (session reuse required, a throw-away
# CA that only the plug-in's mount namespace trusts), in one run. Each of
# THREADS sessions uploads, downloads (checked) and deletes files of 64 KiB to
# 8 MiB, ROUNDS times. Prints the operations per second of the plug-in and of
# as many curl runs side by side (curl with --cacert), and the plug-in host's
# resident memory before the sessions open, at the peak, and after they have
# closed and dtor_v2 has run, and how much of it malloc still has handed out.
#
# Usage (as root): bash bench/load.sh
#   LOAD_THREADS=N   sessions at once (default 32)
#   LOAD_ROUNDS=N    rounds per session, 3 operations per file each (default 4)
#   LOAD_PLUGIN=SO   another build of the plug-in to measure (default: this tree's)
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$bench_dir")
source "$bench_dir/prepare.sh"
threads=${LOAD_THREADS:-32}
rounds=${LOAD_ROUNDS:-4}
sizes_kib=(64 256 1024 4096 8192)
bundle=/etc/ssl/certs/ca-certificates.crt

bench_require_root "it installs packages, adds a PAM service file and bind-mounts a CA bundle"

work=""
pam_file=""
vs_pid=""
cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    bench_stop "$vs_pid"
    [ -z "$pam_file" ] || rm -f "$pam_file"
    [ -z "$work" ] || rm -rf "$work"
    exit "$rc"
}
bench_on_exit cleanup

say "packages"
bench_install vsftpd curl libpam-modules python3 openssl ca-certificates util-linux mount coreutils
bench_build
plugin=${LOAD_PLUGIN:-$build/libftp_destination.so}

bench_workdir ftpd-load 64
mkdir -p "$srv/empty" "$root/plugin" "$root/curl" "$local_dir" "$raw" "$work/ca"
locals=()
for k in "${sizes_kib[@]}"; do
    head -c $((k * 1024)) /dev/urandom >"$local_dir/f-${k}k.bin"
    locals+=("$local_dir/f-${k}k.bin")
done
bash "$repo/tests/support/with_test_ca.sh" --make-certs "$work/ca"
cat "$bundle" "$work/ca/ca.pem" >"$work/ca/bundle.pem"

say "vsftpd"
bench_vsftpd_users vsftpd-load
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
{
    bench_vsftpd_config 127.0.0.1 "$port" | grep -v '^ssl_enable='
    # TLS offered, not forced: the plain sessions stay plain.
    cat <<EOF
ssl_enable=YES
rsa_cert_file=$work/ca/server-cert.pem
rsa_private_key_file=$work/ca/server-key.pem
ssl_ciphers=HIGH
force_local_logins_ssl=NO
force_local_data_ssl=NO
require_ssl_reuse=YES
max_clients=0
max_per_ip=0
EOF
} >"$srv/vsftpd.conf"
/usr/sbin/vsftpd "$srv/vsftpd.conf" >"$srv/vsftpd.out" 2>&1 &
vs_pid=$!
for _ in $(seq 50); do
    curl -s --max-time 2 -u test:secret --list-only -o /dev/null "ftp://127.0.0.1:$port/" && break
    kill -0 "$vs_pid" 2>/dev/null || { cat "$srv/vsftpd.out" >&2; exit 1; }
    sleep 0.1
done
url="ftp://127.0.0.1:$port"

# The plug-in trusts the system bundle; in its own mount namespace that bundle also holds the test CA.
with_ca() { unshare -m --propagation private sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' with_ca \
    "$work/ca/bundle.pem" "$bundle" "$@"; }

# plugin_load MODE: the load through the plug-in, MODE plain or tls.
plugin_load() {
    local tls=()
    [ "$1" = plain ] || tls=(--tls)
    if ! with_ca "$host" --plugin "$plugin" --port "$port" "${tls[@]}" --dir / --report "$raw/plugin-$1" \
        load "$threads" "$rounds" "plugin/$1" "${locals[@]}" >"$work/last.out" 2>&1; then
        echo "load.sh: plug-in load ($1) failed:" >&2
        tail -20 "$work/last.out" >&2
        exit 1
    fi
}

# curl_load MODE: one curl run per session, the same operations, all at once.
curl_load() {
    local cfg="" t r f name
    [ "$1" = plain ] || cfg=$'ssl-reqd\ncacert = "'"$work/ca/ca.pem"$'"\ntls-max = 1.2'
    for ((t = 0; t < threads; t++)); do
        for ((r = 0; r < rounds; r++)); do
            for f in "${locals[@]}"; do
                name=curl/$1/t$t/$(basename "$f")
                printf 'user = "test:secret"\n%s\nftp-create-dirs\nupload-file = "%s"\nurl = "%s/%s"\nnext\n' \
                    "$cfg" "$f" "$url" "$name"
                printf 'user = "test:secret"\n%s\noutput = "%s.c%d"\nurl = "%s/%s"\nnext\n' \
                    "$cfg" "$f" "$t" "$url" "$name"
                printf 'user = "test:secret"\n%s\nhead\nquote = "DELE /%s"\nurl = "%s/"\nnext\n' \
                    "$cfg" "$name" "$url"
            done
        done | sed '$d' >"$work/curl-$1-$t.cfg"  # no "next" after the last block
    done
    local ops=$((threads * rounds * ${#locals[@]} * 3))
    if ! "$host" --report "$raw/curl-$1" exec bash -c \
        'n=$1; pre=$2; pids=(); for ((t = 0; t < n; t++)); do curl -s -S -K "$pre-$t.cfg" & pids+=($!); done
         s=0; for p in "${pids[@]}"; do wait "$p" || s=1; done; exit $s' bash "$threads" "$work/curl-$1" \
        >"$work/last.out" 2>&1; then
        echo "load.sh: curl load ($1) failed:" >&2
        tail -20 "$work/last.out" >&2
        exit 1
    fi
    echo "ops=$ops" >>"$raw/curl-$1"
}

for mode in plain tls; do
    say "$threads sessions x $rounds rounds, $mode: plug-in"
    plugin_load "$mode"
    say "$threads sessions x $rounds rounds, $mode: curl"
    curl_load "$mode"
done

# --- figures ---------------------------------------------------------------------------

field() { grep -o "\\b$2=[^ ]*" "$raw/$1" | tail -1 | cut -d= -f2; }
curl_ops_s() { awk -v n="$(field "curl-$1" ops)" -v t="$(field "curl-$1" wall_s)" 'BEGIN { printf "%.1f", n / t }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "nan" }'; }
verdict() { awk -v v="$1" -v lim="$2" -v dir="$3" 'BEGIN { ok = dir == "min" ? v >= lim : v <= lim; print (v != "nan" && ok) ? "PASS" : "MISS" }'; }

header=("sessions" "plug-in ops/s" "curl ops/s" "plug-in/curl" "RSS before MiB" "RSS peak MiB" "RSS after MiB" \
    "after/before" "anon before MiB" "anon after MiB" "malloc in use before MiB" "malloc in use after MiB" "targets")
rows=()
plain_ops=$(field plugin-plain ops_s)
for mode in plain tls; do
    p=$(field "plugin-$mode" ops_s)
    c=$(curl_ops_s "$mode")
    back=$(ratio "$(field "plugin-$mode" rss_after_kib)" "$(field "plugin-$mode" rss_before_kib)")
    target="after/before <= 1.25: $(verdict "$back" 1.25 max)"
    if [ "$mode" = tls ]; then
        half=$(ratio "$p" "$plain_ops")
        target="TLS/plain $half >= 0.5: $(verdict "$half" 0.5 min); $target"
    fi
    rows+=("$threads $mode|$(awk -v v="$p" 'BEGIN { printf "%.1f", v }')|$c|$(ratio "$p" "$c")|$(mib "$(field "plugin-$mode" rss_before_kib)")|$(mib "$(field "plugin-$mode" rss_peak_kib)")|$(mib "$(field "plugin-$mode" rss_after_kib)")|$back|$(mib "$(field "plugin-$mode" anon_before_kib)")|$(mib "$(field "plugin-$mode" anon_after_kib)")|$(mib "$(field "plugin-$mode" heap_before_kib)")|$(mib "$(field "plugin-$mode" heap_after_kib)")|$target")
done

machine=$(bench_machine)
echo
echo "Machine: $machine"
echo "$threads sessions at once, $rounds rounds each of upload + download (compared) + delete of" \
    "${sizes_kib[*]} KiB files: $((threads * rounds * ${#locals[@]} * 3)) operations per line."
echo "curl: $threads curl runs at once, each one process for its session's operations (TLS: --cacert, TLS 1.2)."
echo "RSS of the plug-in's host: before the sessions open, peak, after they closed and dtor_v2 ran;"
echo "anon = its anonymous part (RssAnon); the rest is mostly the pages of the libraries' code, which TLS reads in;"
echo "malloc in use = what malloc has handed out and not had back (mallinfo2), the rest of anon being what it keeps."
echo
bench_tables
