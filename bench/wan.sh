#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Benchmarks the plug-in next to the curl tool and lftp across an emulated WAN:
# two network namespaces joined by a VDE hub and wirefilter (25 ms each way,
# 100 Mbit/s), vsftpd logging every FTP command in one, the clients in the
# other. For each scenario it prints the seconds, the ratio plug-in / other and
# the FTP commands per file that the server logged, then what a new directory
# costs each side. The large download lands on
# a disk file system, where the plug-in syncs it and the others do not. Last, a
# retry after a cut (resume_scenarios.sh) with the scripted server (pyftpdlib)
# in the server's namespace: seconds and payload bytes moved. Then long
# transfers from behind a NAT (a router namespace masquerading the clients,
# its conntrack forgetting established connections idle for 40 s): each
# side's time, result and the bytes the server moved.
# Everything it makes (namespaces, taps, processes, files) is removed at the
# end, also on failure.
#
# Usage (as root): bash bench/wan.sh
#   WAN_ONLY=resume    only the retry after a cut (no vsftpd, no small files)
#   WAN_ONLY=nat       only the long transfers through the NAT
#   WAN_NAT_TIMEOUT_S=N  the NAT's time-out for idle established connections (default 40)
#   WAN_NAT_MIB=N      size of the file sent through the NAT (default 24)
#   WAN_NAT_RATE_MBIT=N  link rate for those transfers (default 4: 24 MiB take 50 s)
#   WAN_NAT_BEFORE=SO  also upload through the NAT with this build of the plug-in (one more row)
#   WAN_RESUME_MIB=N   size of the file cut at 90% in MiB (default 256)
#   WAN_RESUME_DIGESTS=1  the scripted server offers checksum commands (mod_digest's)
#   WAN_ONLY=digest    only the checksum check's cost (digest_scenarios.sh): ProFTPD
#                      without and with mod_digest in the server's namespace
#   WAN_DIGEST_MIB=N   size of its file in MiB (default 1024)
#   WAN_ONLY=streams   only the large restore across a long fat path (streams_scenarios.sh):
#                      the plug-in's streams, curl, lftp get and pget -n 4, plain and TLS
#   WAN_STREAMS_MIB=N  its file in MiB (default 1024)
#   WAN_STREAMS_DELAYS_MS="A B"  its one-way delays (default "50 100": 100 and 200 ms round trips)
#   WAN_STREAMS_RATE_MBIT=N  its link rate (default 1000)
#   WAN_STREAMS_MODES="plain tls"  its modes; WAN_STREAMS_SIDES="plugin curl lftp pget" its clients
#   WAN_STREAMS_RUNS=N  runs of the plug-in and pget, in rotation; the median is shown (default 1;
#                      curl and lftp get run once)
#   WAN_STREAMS_CAPTURE=DIR  a packet log of each run's control connections there (needs tcpdump);
#                      WAN_STREAMS_CAPTURE_ALL=1: every packet's headers, as pcap files
#   WAN_DELAY_MS=N     one-way delay in ms (default 25)
#   WAN_RATE_MBIT=N    link rate in Mbit/s (default 100)
#   WAN_BIG_MIB=N      size of the large file in MiB (default 256)
#   WAN_SMALL_COUNT=N  small files per scenario, a multiple of 20 (default 200; downloads: up to 100)
#   WAN_LIMIT_S=N      the whole run is stopped after N seconds (default 2700)
#   BENCH_DISK_DIR=D   where the large download lands (default: under build/); when it
#                      is not on a disk file system, an ext4 image is loop-mounted there
#   BENCH_RAW_DIR=DIR  keep every measurement's figures and command log there
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$bench_dir")
source "$bench_dir/prepare.sh"
source "$bench_dir/resume_scenarios.sh"
source "$bench_dir/digest_scenarios.sh"
source "$bench_dir/streams_scenarios.sh"
only=${WAN_ONLY:-}
case $only in "" | resume | nat | digest | streams) ;; *) echo "wan.sh: WAN_ONLY is empty, resume, nat, digest or streams, not $only" >&2; exit 2 ;; esac
nat_timeout_s=${WAN_NAT_TIMEOUT_S:-40}
nat_mib=${WAN_NAT_MIB:-24}
nat_rate_mbit=${WAN_NAT_RATE_MBIT:-4}
resume_mib=${WAN_RESUME_MIB:-256}
resume_digests=${WAN_RESUME_DIGESTS:-0}
digest_mib=${WAN_DIGEST_MIB:-1024}
delay_ms=${WAN_DELAY_MS:-25}
rate_mbit=${WAN_RATE_MBIT:-100}
big_mib=${WAN_BIG_MIB:-256}
[ "$only" != streams ] || big_mib=${WAN_STREAMS_MIB:-1024}
limit_s=${WAN_LIMIT_S:-2700}
step_limit_s=240
small_count=${WAN_SMALL_COUNT:-200}
small_size=4096
tree_dirs=20
dl_count=$((small_count < 100 ? small_count : 100))
dl_dirs=10
list_count=10000

bench_require_root "it makes network namespaces and installs packages"

# Both ends live in namespaces of this run only: no address outside them is used.
ns_c="ftpwan-c-$$"
ns_s="ftpwan-s-$$"
tap_c="fw$$c"
tap_s="fw$$s"
ip_c=10.213.7.1
ip_s=10.213.7.2
# Behind the NAT: the clients' namespace and its link to the router (ns_c).
ns_n="ftpwan-n-$$"
veth_r="fw$$r"
veth_n="fw$$n"
ip_r=10.213.9.1
ip_n=10.213.9.2

work=""
pam_file=""
vs_pid=""
watchdog_pid=""
netns_made=()
source "$bench_dir/disk_dir.sh"
cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    [ -z "$watchdog_pid" ] || kill "$watchdog_pid" 2>/dev/null || true
    local pid
    for pid in "$vs_pid" "$srv_pid" "$pro_pid"; do
        [ -n "$pid" ] || continue
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if [ -n "$work" ]; then
        # wirefilter runs in a session of its own: its group is the shell that started it.
        if [ -s "$work/wf.pid" ]; then kill -- "-$(cat "$work/wf.pid")" 2>/dev/null || true; fi
        if [ -s "$work/sw.pid" ]; then kill "$(cat "$work/sw.pid")" 2>/dev/null || true; fi
    fi
    local ns
    for ns in "${netns_made[@]}"; do
        ip -n "$ns" link del "$tap_c" 2>/dev/null || true
        ip -n "$ns" link del "$tap_s" 2>/dev/null || true
        ip -n "$ns" link del "$veth_r" 2>/dev/null || true
        ip netns del "$ns" 2>/dev/null || true
    done
    [ -z "$pam_file" ] || rm -f "$pam_file"
    [ -z "$work" ] || rm -rf "$work"
    disk_dir_remove
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'echo "wan.sh: stopped" >&2; exit 143' TERM

# The run ends by itself: after limit_s the watchdog stops it and the trap cleans up.
# Its sleep goes with it when the run ends first.
(
    trap '[ -z "${nap:-}" ] || kill "$nap" 2>/dev/null; exit 0' TERM
    sleep "$limit_s" &
    nap=$!
    wait "$nap" && echo "wan.sh: over ${limit_s}s, stopping" >&2 && kill -TERM $$
) </dev/null &
watchdog_pid=$!


# --- packages and build -------------------------------------------------------

say "packages"
bench_install vsftpd curl lftp vde-switch vde-wirefilter iproute2 iputils-ping libpam-modules python3 openssl coreutils \
    e2fsprogs mount python3-pyftpdlib nftables
bench_build

case $only in
    digest) bench_workdir ftpd-wan "$digest_mib" ;;
    *) bench_workdir ftpd-wan $((big_mib + resume_mib + 2 * nat_mib)) ;;
esac

# --- the link ---------------------------------------------------------------------

say "network: namespaces, taps, VDE hub, wirefilter ${delay_ms} ms each way, ${rate_mbit} Mbit/s"
ip netns add "$ns_c"
netns_made+=("$ns_c")
ip netns add "$ns_s"
netns_made+=("$ns_s")
ip -n "$ns_c" tuntap add dev "$tap_c" mode tap
ip -n "$ns_s" tuntap add dev "$tap_s" mode tap
for end in "$ns_c $tap_c $ip_c" "$ns_s $tap_s $ip_s"; do
    read -r ns tap addr <<<"$end"
    ip -n "$ns" link set lo up
    ip -n "$ns" addr add "$addr/24" dev "$tap"
    ip -n "$ns" link set "$tap" up
done
ip netns exec "$ns_c" vde_switch --daemon --hub --tap "$tap_c" --sock "$work/sw" --pidfile "$work/sw.pid" \
    </dev/null >"$work/sw.log" 2>&1
for _ in $(seq 50); do [ -S "$work/sw/ctl" ] && break; sleep 0.1; done
[ -S "$work/sw/ctl" ] || { echo "wan.sh: vde_switch did not start:" >&2; cat "$work/sw.log" >&2; exit 1; }
# wirefilter exits when its standard input ends, hence the endless pipe.
ip netns exec "$ns_s" setsid -f sh -c 'echo $$ >"$1/wf.pid"; sleep infinity | wirefilter -v "$1/sw:tap://$2" -d "$3" -M "$1/wf.mgmt"' \
    sh "$work" "$tap_s" "$delay_ms" </dev/null >"$work/wf.log" 2>&1
for _ in $(seq 50); do [ -S "$work/wf.mgmt" ] && break; sleep 0.1; done
[ -S "$work/wf.mgmt" ] || { echo "wan.sh: wirefilter did not start:" >&2; cat "$work/wf.log" >&2; exit 1; }

# wf_cmd CMD: one command through wirefilter's management socket; prints its answer.
wf_cmd() {
    /usr/bin/python3 - "$work/wf.mgmt" "$1" <<'EOF'
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.settimeout(0.5)
def read():
    out = b""
    try:
        while not out.endswith(b"$ "):
            d = s.recv(65536)
            if not d:
                break
            out += d
    except socket.timeout:
        pass
    return out.decode(errors="replace")
read()
s.sendall((sys.argv[2] + "\n").encode())
reply = read()
print(reply)
sys.exit(0 if "1000 Success" in reply else 1)
EOF
}
wf_cmd "bandwidth $((rate_mbit * 1000000 / 8))" >/dev/null
link_info=$(wf_cmd showinfo | grep -E '^(Delay|Bandw)' | tr -s ' ' | paste -sd ';' -)

mac() { ip -n "$1" -o link show "$2" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p'; }
ip -n "$ns_c" neigh replace "$ip_s" lladdr "$(mac "$ns_s" "$tap_s")" dev "$tap_c" nud permanent
ip -n "$ns_s" neigh replace "$ip_c" lladdr "$(mac "$ns_c" "$tap_c")" dev "$tap_s" nud permanent

say "round trip (ping)"
ping_out=$(ip netns exec "$ns_c" ping -n -q -c 10 -i 0.2 -W 2 "$ip_s")
rtt=$(sed -n 's/^rtt min\/avg\/max\/mdev = \([^ ]*\) ms.*/\1/p' <<<"$ping_out")
[ -n "$rtt" ] || { echo "wan.sh: no ping through the link:" >&2; echo "$ping_out" >&2; exit 1; }
IFS=/ read -r rtt_min rtt_avg rtt_max rtt_mdev <<<"$rtt"
loss=$(sed -n 's/.* \([0-9.]*%\) packet loss.*/\1/p' <<<"$ping_out")
link="wirefilter ${delay_ms} ms each way, ${rate_mbit} Mbit/s ($link_info); ping round trip min/avg/max/mdev $rtt_min/$rtt_avg/$rtt_max/$rtt_mdev ms, loss $loss"
lftp_version=$(dpkg-query -W -f='${Version}' lftp 2>/dev/null || echo unknown)
machine="$(bench_machine); lftp $lftp_version"

# --- a retry after a cut ------------------------------------------------------------

# The scripted server listens in the server's namespace, the clients run in theirs; one run.
resume_bench() {
    # its own names: the main scenarios use big, plug and raw too
    local root="$srv/scripted" raw="$work/raw-resume" big plug mib bytes cut ctl port pyftpdlib_version
    say "retry after a cut: ${resume_mib} MiB file, scripted server in $ns_s"
    resume_setup "$resume_mib"
    resume_client=(ip netns exec "$ns_c" timeout "$step_limit_s")
    resume_server "$ip_s" ip netns exec "$ns_s"
    resume_run "retry after a cut"
    kill "$srv_pid"
    wait "$srv_pid" 2>/dev/null || true
    srv_pid=""
    rm -f "$big"
    resume_rows
    pyftpdlib_version=$(dpkg-query -W -f='${Version}' python3-pyftpdlib 2>/dev/null || echo unknown)
    echo
    echo "A retry after a cut: ${resume_mib} MiB file, the data connection closed by the server once 90% has moved, once."
    echo "Machine: $machine; pyftpdlib $pyftpdlib_version"
    echo "Link: $link"
    echo "One run; NA 1 for the plug-in; moved = payload bytes of every data connection, counted by the server."
    echo
    bench_tables
}
if [ "$only" = resume ]; then
    resume_bench
    say "done"
    exit 0
fi

# --- the checksum check's cost ------------------------------------------------------

if [ "$only" = digest ]; then
    say "checksum check: ${digest_mib} MiB file, ProFTPD in $ns_s"
    digest_setup "$digest_mib"
    digest_client=(ip netns exec "$ns_c" timeout "$step_limit_s")
    digest_run "$ip_s" ip netns exec "$ns_s"
    digest_rows
    echo
    echo "The checksum check after a transfer: ${digest_mib} MiB file, ProFTPD without and with mod_digest."
    echo "Machine: $machine; ProFTPD $("$proftpd_dir/usr/sbin/proftpd" -v 2>&1 | awk '{ print $NF }')"
    echo "Link: $link"
    echo "Median of $digest_runs runs; NA 0."
    echo
    bench_tables
    say "done"
    exit 0
fi

# --- test data ------------------------------------------------------------------

sides=(plugin curl lftp)
mkdir -p "$srv/empty" "$local_dir/small" "$raw" "$root/big" "$root/many"
for s in "${sides[@]}"; do mkdir -p "$root/$s/one" "$local_dir/dl-$s"; done

mkdir -p "$work/ca"
bash "$repo/tests/support/with_test_ca.sh" --make-certs "$work/ca" "$ip_s"
cat /etc/ssl/certs/ca-certificates.crt "$work/ca/ca.pem" >"$work/ca/bundle.pem"
if [ "$only" != nat ]; then
say "test data: ${big_mib} MiB file, $small_count x $small_size B files, $list_count names"
big="$local_dir/big.bin"
openssl rand -out "$big" $((big_mib * 1024 * 1024))
head -c $((small_count * small_size)) /dev/urandom >"$local_dir/small.all"
(cd "$local_dir/small" && split -b "$small_size" -a 3 -d --additional-suffix=.bin ../small.all f-)
rm -f "$local_dir/small.all"
small_files=("$local_dir"/small/f-*.bin)
[ ${#small_files[@]} -eq "$small_count" ] || { echo "wan.sh: expected $small_count small files" >&2; exit 1; }
(cd "$root/many" && seq -f 'object-%06.0f.bak' 0 $((list_count - 1)) | xargs touch)
disk_dir_make "${BENCH_DISK_DIR:-$repo/build}" $((big_mib + 100))

day() { printf 'daily/2026-12-%02d' $(($1 + 1)); }
# File i of the tree goes to day i / (count / dirs): the directory changes dirs times.
tree_path() { echo "$(day $(($1 / (small_count / tree_dirs))))/$(basename "${small_files[$1]}")"; }
dl_path() { echo "$(day $(($1 / (dl_count / dl_dirs))))/$(basename "${small_files[$1]}")"; }
for ((i = 0; i < dl_count; i++)); do
    mkdir -p "$(dirname "$root/dl/$(dl_path $i)")"
    cp "${small_files[$i]}" "$root/dl/$(dl_path $i)"
done
fi

# --- server -------------------------------------------------------------------------

say "vsftpd in $ns_s"
bench_vsftpd_users vsftpd-wan
vs_log="$srv/vsftpd.log"
{
    bench_vsftpd_config "$ip_s" 21 | grep -v '^ssl_enable='
    cat <<EOF
xferlog_enable=YES
xferlog_std_format=NO
log_ftp_protocol=YES
vsftpd_log_file=$vs_log
ssl_enable=YES
rsa_cert_file=$work/ca/server-cert.pem
rsa_private_key_file=$work/ca/server-key.pem
ssl_ciphers=HIGH
force_local_logins_ssl=NO
force_local_data_ssl=NO
require_ssl_reuse=YES
EOF
} >"$srv/vsftpd.conf"
ip netns exec "$ns_s" /usr/sbin/vsftpd "$srv/vsftpd.conf" >"$srv/vsftpd.out" 2>&1 &
vs_pid=$!
url="ftp://$ip_s"
up=""
for _ in $(seq 50); do
    if ip netns exec "$ns_c" curl -sS --max-time 5 -u test:secret --list-only -o /dev/null "$url/" 2>>"$srv/probe.err"; then
        up=1
        break
    fi
    kill -0 "$vs_pid" 2>/dev/null || break
    sleep 0.2
done
[ -n "$up" ] || { echo "wan.sh: vsftpd did not answer:" >&2; cat "$srv/vsftpd.out" "$srv/probe.err" >&2; exit 1; }

# --- measuring ------------------------------------------------------------------------

# lftp at its fastest: no time stamps read (MDTM) or set (SITE UTIME), which the others do not do either.
lftp_head() {
    printf '%s\n' "set cmd:fail-exit yes" "set ftp:ssl-allow no" "set net:max-retries 2" "set net:timeout 60" \
        "set xfer:clobber on" "set ftp:use-mdtm no" "set ftp:use-site-utime no" "set ftp:use-site-utime2 no" \
        "open -u test,secret $url"
}
plug=("$host" --server "$ip_s" --port 21 --user test --password secret)
curl_opts=(-s -S -u test:secret)

# measure KEY FILES CMD...: runs CMD in the client namespace, keeps its figures
# in $raw/KEY and the FTP commands the server logged meanwhile in $raw/KEY.cmds.
measure() {
    local key=$1 files=$2
    shift 2
    local before
    before=$(wc -l <"$vs_log")
    if ! ip netns exec "$ns_c" timeout "$step_limit_s" "$@" >"$work/last.out" 2>&1; then
        echo "wan.sh: measurement $key failed:" >&2
        tail -20 "$work/last.out" >&2
        exit 1
    fi
    # The last lines of a session may still be on their way to the log.
    sleep 0.3
    tail -n +$((before + 1)) "$vs_log" | grep 'FTP command:' |
        sed 's/.*FTP command: Client "[^"]*", "\([A-Za-z]*\).*/\1/' >"$raw/$key.cmds" || true
    grep -o 'wall_s=[0-9.e+-]*' "$work/last.out" | tail -1 | cut -d= -f2 >"$raw/$key.wall"
    echo "$files" >"$raw/$key.files"
}
measure_plugin() { local key=$1 files=$2; shift 2; measure "$key" "$files" "${plug[@]}" "$@"; }
measure_exec() { local key=$1 files=$2; shift 2; measure "$key" "$files" "$host" exec "$@"; }

# --- long transfers behind a NAT ----------------------------------------------------

# The router (ns_c) masquerades a namespace of clients behind it and forgets an
# established connection idle for nat_timeout_s, as NATs, stateful firewalls and
# cloud NAT gateways do; the link runs at nat_rate_mbit so that each transfer
# outlasts that time-out. A 226 sent after the NAT forgot the control connection
# never reaches the client.
nat_setup() {
    say "NAT: $ns_n behind $ns_c (masquerade, established connections forgotten after ${nat_timeout_s}s idle)"
    ip netns add "$ns_n"
    netns_made+=("$ns_n")
    ip -n "$ns_c" link add "$veth_r" type veth peer name "$veth_n" netns "$ns_n"
    ip -n "$ns_c" addr add "$ip_r/24" dev "$veth_r"
    ip -n "$ns_c" link set "$veth_r" up
    ip -n "$ns_n" link set lo up
    ip -n "$ns_n" addr add "$ip_n/24" dev "$veth_n"
    ip -n "$ns_n" link set "$veth_n" up
    ip -n "$ns_n" route add default via "$ip_r"
    ip netns exec "$ns_c" sysctl -qw net.ipv4.ip_forward=1
    ip netns exec "$ns_c" nft "table ip ftpwan_nat { chain post { type nat hook postrouting priority 100; ip saddr $ip_n/24 oifname \"$tap_c\" masquerade; }; }"
    # Per namespace: the host's own time-out is left alone.
    ip netns exec "$ns_c" sysctl -qw "net.netfilter.nf_conntrack_tcp_timeout_established=$nat_timeout_s"
    wf_cmd "bandwidth $((nat_rate_mbit * 1000000 / 8))" >/dev/null
    nat_file="$local_dir/nat.bin"
    mkdir -p "$root/nat" "$local_dir/nat"
    openssl rand -out "$nat_file" $((nat_mib * 1024 * 1024))
    cp "$nat_file" "$root/nat/down.bin"
}

# nat_measure KEY CMD...: runs CMD behind the NAT (in nat_from, default the
# clients' namespace behind it) and keeps its time, result, the transfer
# commands and the bytes the server moved (vsftpd's transfer log lines).
nat_measure() {
    local key=$1 before t0 t1 rc=0
    shift
    before=$(wc -l <"$vs_log")
    t0=$(date +%s.%N)
    # A build without keep-alive waits out each lost reply (over two minutes) and sends the file again.
    ip netns exec "${nat_from:-$ns_n}" timeout 600 "$@" >"$raw/$key.out" 2>&1 || rc=$?
    t1=$(date +%s.%N)
    sleep 0.3
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }' >"$raw/$key.wall"
    echo "$rc" >"$raw/$key.rc"
    tail -n +$((before + 1)) "$vs_log" >"$raw/$key.log"
    grep -cE 'FTP command: Client "[^"]*", "(STOR|APPE|RETR)' "$raw/$key.log" >"$raw/$key.transfers" || true
    sed -n 's/.*\(OK\|FAIL\) \(UPLOAD\|DOWNLOAD\): .*, \([0-9]*\) bytes,.*/\3/p' "$raw/$key.log" |
        awk '{ s += $1 } END { printf "%.1f", s / 1048576 }' >"$raw/$key.moved"
}

nat_bench() {
    nat_setup
    local nat_plug=("$host" --server "$ip_s" --port 21 --user test --password secret --retries 2)
    local d="$local_dir/nat"
    { lftp_head; echo "put \"$nat_file\" -o nat/lftp.bin"; } >"$work/nat-up.lftp"
    { lftp_head; echo "get nat/down.bin -o \"$d/lftp.bin\""; } >"$work/nat-down.lftp"
    say "NAT: $nat_mib MiB upload at $nat_rate_mbit Mbit/s, each side"
    # The transfer time itself: the plug-in from the router, past no NAT.
    nat_from=$ns_c nat_measure up-direct "${nat_plug[@]}" --dir /nat upload "$nat_file" direct.bin
    nat_measure up-plugin "${nat_plug[@]}" --dir /nat upload "$nat_file" plugin.bin
    nat_measure up-curl curl "${curl_opts[@]}" -T "$nat_file" "$url/nat/curl.bin"
    nat_measure up-lftp lftp --norc -f "$work/nat-up.lftp"
    nat_sides=(direct plugin curl lftp)
    if [ -n "${WAN_NAT_BEFORE:-}" ]; then
        nat_measure up-before "${nat_plug[@]}" --plugin "$WAN_NAT_BEFORE" --dir /nat upload "$nat_file" before.bin
        nat_sides+=(before)
    fi
    say "NAT: $nat_mib MiB download at $nat_rate_mbit Mbit/s, each side"
    nat_from=$ns_c nat_measure down-direct "${nat_plug[@]}" --dir /nat download down.bin "$d/direct.bin"
    nat_measure down-plugin "${nat_plug[@]}" --dir /nat download down.bin "$d/plugin.bin"
    nat_measure down-curl curl "${curl_opts[@]}" -o "$d/curl.bin" "$url/nat/down.bin"
    nat_measure down-lftp lftp --norc -f "$work/nat-down.lftp"
    wf_cmd "bandwidth $((rate_mbit * 1000000 / 8))" >/dev/null

    local link_s key dir side copy result code
    local -A labels=([direct]="plug-in, no NAT" [plugin]=plug-in [curl]=curl [lftp]=lftp [before]="plug-in, build before")
    link_s=$(awk -v m="$nat_mib" -v r="$nat_rate_mbit" 'BEGIN { printf "%.0f", m * 8 * 1.048576 / r }')
    header=("scenario" "side" "s" "time / link time" "result" "copy" "transfers" "MiB moved")
    rows=()
    for dir in up down; do
        for side in "${nat_sides[@]}"; do
            key=$dir-$side
            [ -f "$raw/$key.rc" ] || continue
            if [ "$dir" = up ]; then
                cmp -s "$nat_file" "$root/nat/$side.bin" && copy=whole || copy=differs
            else
                cmp -s "$nat_file" "$d/$side.bin" && copy=whole || copy=differs
            fi
            result="exit $(cat "$raw/$key.rc")"
            # The plug-in's code; none printed with a 0 exit is a 0, else the exit (124: stopped at 600 s).
            case $side in
                direct | plugin | before)
                    code=$(grep -o 'code [0-9]*' "$raw/$key.out" | tail -1 || true)
                    if [ -n "$code" ]; then result=$code; elif [ "$(cat "$raw/$key.rc")" = 0 ]; then result="code 0"; fi
                    ;;
            esac
            rows+=("$nat_mib MiB $( [ "$dir" = up ] && echo upload || echo download )|${labels[$side]}|$(cat "$raw/$key.wall")|$(awk -v t="$(cat "$raw/$key.wall")" -v l="$link_s" 'BEGIN { printf "%.2f", t / l }')|$result|$copy|$(cat "$raw/$key.transfers")|$(cat "$raw/$key.moved")")
        done
    done
    echo
    echo "Long transfers behind a NAT: $nat_mib MiB at $nat_rate_mbit Mbit/s (${link_s} s at the link's rate), the NAT forgetting"
    echo "established connections idle for ${nat_timeout_s} s. Plug-in with NA 2; curl with its defaults; lftp: net:timeout 60, net:max-retries 2."
    [ -z "${WAN_NAT_BEFORE:-}" ] || echo "Build before: $WAN_NAT_BEFORE"
    echo "Machine: $machine"
    echo "Link: $link"
    echo "One run each; transfers = STOR/RETR the server logged; MiB moved = bytes of its transfer log lines."
    echo
    bench_tables
}
if [ "$only" = streams ]; then
    wall() { cat "$raw/$1.wall"; }
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "nan" }'; }
    secs() { awk -v v="$1" 'BEGIN { printf "%.2f", v }'; }
    streams_bench
    say "done"
    exit 0
fi
if [ "$only" = nat ]; then
    nat_bench
    if [ -n "${BENCH_RAW_DIR:-}" ]; then
        mkdir -p "$BENCH_RAW_DIR"
        cp "$raw"/* "$vs_log" "$BENCH_RAW_DIR"/
    fi
    say "done"
    exit 0
fi

count_files() { find "$1" -type f 2>/dev/null | wc -l; }
expect_files() {
    local n
    n=$(count_files "$1")
    [ "$n" -eq "$2" ] || { echo "wan.sh: $1 holds $n files, not $2" >&2; exit 1; }
}
same_tree() {
    local i
    for ((i = 0; i < small_count; i++)); do cmp -s "${small_files[$i]}" "$1/$(tree_path $i)" ||
        { echo "wan.sh: $1/$(tree_path $i) differs" >&2; exit 1; }; done
}

scenarios=()  # key|title
scenario=0

# 1: small uploads into one directory.
scenarios+=("one|$small_count uploads of 4 KiB into one directory")
one_plugin() {
    for f in "${small_files[@]}"; do printf 'upload\t%s\t%s\n' "$f" "one/$(basename "$f")"; done >"$work/one.batch"
    measure_plugin one-plugin "$small_count" --dir /plugin batch "$work/one.batch"
}
one_curl() {
    local glob
    glob=$(IFS=,; echo "{${small_files[*]}}")
    measure_exec one-curl "$small_count" curl "${curl_opts[@]}" -T "$glob" "$url/curl/one/"
}
one_lftp() {
    { lftp_head; for f in "${small_files[@]}"; do echo "put \"$f\" -o lftp/one/$(basename "$f")"; done; } >"$work/one.lftp"
    measure_exec one-lftp "$small_count" lftp --norc -f "$work/one.lftp"
}
say "$small_count uploads into one directory"
in_rotation $((scenario++)) one_plugin one_curl one_lftp
for s in "${sides[@]}"; do expect_files "$root/$s/one" "$small_count"; done

# 2: small uploads over new directories daily/2026-12-DD/.
scenarios+=("tree|$small_count uploads of 4 KiB over $tree_dirs new directories")
tree_plugin() {
    for ((i = 0; i < small_count; i++)); do printf 'upload\t%s\t%s\n' "${small_files[$i]}" "$(tree_path $i)"; done \
        >"$work/tree.batch"
    measure_plugin tree-plugin "$small_count" --dir /plugin batch "$work/tree.batch"
}
tree_curl() {
    # The walk with create-missing-dirs is curl's one form that makes new directories in the same run.
    for ((i = 0; i < small_count; i++)); do
        printf 'upload-file = "%s"\nurl = "%s"\n' "${small_files[$i]}" "$url/curl/$(tree_path $i)"
    done >"$work/tree.curl"
    measure_exec tree-curl "$small_count" curl "${curl_opts[@]}" --ftp-create-dirs -K "$work/tree.curl"
}
tree_lftp() {
    {
        lftp_head
        # One MKD for each level that does not exist yet ("mkdir -p" would send one for every level).
        local -A made=()
        for ((i = 0; i < small_count; i++)); do
            local p d sub="lftp" part
            p=$(tree_path $i)
            d=$(dirname "$p")
            for part in ${d//\// }; do
                sub="$sub/$part"
                [ -n "${made[$sub]:-}" ] || echo "mkdir -f $sub"
                made[$sub]=1
            done
            echo "put \"${small_files[$i]}\" -o lftp/$p"
        done
    } >"$work/tree.lftp"
    measure_exec tree-lftp "$small_count" lftp --norc -f "$work/tree.lftp"
}
say "$small_count uploads over $tree_dirs directories"
in_rotation $((scenario++)) tree_plugin tree_curl tree_lftp
for s in "${sides[@]}"; do expect_files "$root/$s/daily" "$small_count"; same_tree "$root/$s"; done

# 3: deletes of those files, over the same directories.
scenarios+=("del|$small_count deletes over $tree_dirs directories")
del_plugin() {
    for ((i = 0; i < small_count; i++)); do printf 'delete\t%s\n' "$(tree_path $i)"; done >"$work/del.batch"
    measure_plugin del-plugin "$small_count" --dir /plugin batch "$work/del.batch"
}
del_curl() {
    # DELE with the whole path, no CWD, and no listing afterwards (-I).
    for ((i = 0; i < small_count; i++)); do printf 'quote = "DELE curl/%s"\n' "$(tree_path $i)"; done \
        >"$work/del.curl"
    measure_exec del-curl "$small_count" curl "${curl_opts[@]}" -I -K "$work/del.curl" "$url/"
}
del_lftp() {
    { lftp_head; for ((i = 0; i < small_count; i++)); do echo "rm lftp/$(tree_path $i)"; done; } >"$work/del.lftp"
    measure_exec del-lftp "$small_count" lftp --norc -f "$work/del.lftp"
}
say "$small_count deletes over $tree_dirs directories"
in_rotation $((scenario++)) del_plugin del_curl del_lftp
for s in "${sides[@]}"; do expect_files "$root/$s/daily" 0; done

# 4: small downloads over directories.
scenarios+=("dl|$dl_count downloads of 4 KiB over $dl_dirs directories")
dl_plugin() {
    for ((i = 0; i < dl_count; i++)); do
        printf 'download\t%s\t%s\n' "$(dl_path $i)" "$local_dir/dl-plugin/$(basename "${small_files[$i]}")"
    done >"$work/dl.batch"
    measure_plugin dl-plugin "$dl_count" --dir /dl batch "$work/dl.batch"
}
dl_curl() {
    # RETR with the whole path: no CWD at all.
    for ((i = 0; i < dl_count; i++)); do
        printf 'output = "%s"\nurl = "%s"\n' "$local_dir/dl-curl/$(basename "${small_files[$i]}")" "$url/dl/$(dl_path $i)"
    done >"$work/dl.curl"
    measure_exec dl-curl "$dl_count" curl "${curl_opts[@]}" --ftp-method nocwd -K "$work/dl.curl"
}
dl_lftp() {
    { lftp_head; for ((i = 0; i < dl_count; i++)); do
        echo "get dl/$(dl_path $i) -o \"$local_dir/dl-lftp/$(basename "${small_files[$i]}")\""; done; } >"$work/dl.lftp"
    measure_exec dl-lftp "$dl_count" lftp --norc -f "$work/dl.lftp"
}
say "$dl_count downloads over $dl_dirs directories"
in_rotation $((scenario++)) dl_plugin dl_curl dl_lftp
for s in "${sides[@]}"; do
    for ((i = 0; i < dl_count; i++)); do
        cmp -s "${small_files[$i]}" "$local_dir/dl-$s/$(basename "${small_files[$i]}")" ||
            { echo "wan.sh: $s download $i differs" >&2; exit 1; }
    done
done

# 5 and 6: the large file, up and down.
scenarios+=("bigup|$big_mib MiB upload")
bigup_plugin() { measure_plugin bigup-plugin 1 --dir /big upload "$big" plugin.bin; }
bigup_curl() { measure_exec bigup-curl 1 curl "${curl_opts[@]}" -T "$big" "$url/big/curl.bin"; }
bigup_lftp() {
    { lftp_head; echo "put \"$big\" -o big/lftp.bin"; } >"$work/bigup.lftp"
    measure_exec bigup-lftp 1 lftp --norc -f "$work/bigup.lftp"
}
say "$big_mib MiB upload"
in_rotation $((scenario++)) bigup_plugin bigup_curl bigup_lftp
for s in "${sides[@]}"; do cmp "$big" "$root/big/$s.bin"; done
rm -f "$root/big/curl.bin" "$root/big/lftp.bin"

scenarios+=("bigdown|$big_mib MiB download to disk")
# Each side's copy is checked and removed at once; each starts with the disk's earlier writes flushed.
bigdown_check() { cmp "$big" "$disk/big-$1.bin"; disk_clean; }
bigdown_plugin() {
    disk_clean
    measure_plugin bigdown-plugin 1 --dir /big download plugin.bin "$disk/big-plugin.bin"
    bigdown_check plugin
}
bigdown_curl() {
    disk_clean
    measure_exec bigdown-curl 1 curl "${curl_opts[@]}" -o "$disk/big-curl.bin" "$url/big/plugin.bin"
    bigdown_check curl
}
bigdown_lftp() {
    disk_clean
    { lftp_head; echo "get big/plugin.bin -o \"$disk/big-lftp.bin\""; } >"$work/bigdown.lftp"
    measure_exec bigdown-lftp 1 lftp --norc -f "$work/bigdown.lftp"
    bigdown_check lftp
}
say "$big_mib MiB download to $disk ($disk_fs on $disk_dev)"
in_rotation $((scenario++)) bigdown_plugin bigdown_curl bigdown_lftp

# 7: a listing of many names.
scenarios+=("list|listing of $list_count names")
list_plugin() { measure_plugin list-plugin 1 --dir / --report "$raw/list-plugin.inner" list many; }
list_curl() { measure_exec list-curl 1 curl "${curl_opts[@]}" --list-only -o "$local_dir/list-curl.txt" "$url/many/"; }
list_lftp() {
    { lftp_head; echo "nlist many > \"$local_dir/list-lftp.txt\""; } >"$work/list.lftp"
    measure_exec list-lftp 1 lftp --norc -f "$work/list.lftp"
}
say "listing of $list_count names"
in_rotation $((scenario++)) list_plugin list_curl list_lftp
list_names_plugin=$(grep -o ' names=[0-9]*' "$raw/list-plugin.inner" | cut -d= -f2)
for n in "$list_names_plugin" "$(wc -l <"$local_dir/list-curl.txt")" "$(wc -l <"$local_dir/list-lftp.txt")"; do
    [ "$n" -eq "$list_count" ] || { echo "wan.sh: a listing held $n names, not $list_count" >&2; exit 1; }
done

# --- the same over TLS ------------------------------------------------------------------

# The plug-in trusts the system bundle: in the clients' own mount namespace it also holds the test CA.
trusting=(unshare -m --propagation private sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' trusting \
    "$work/ca/bundle.pem" /etc/ssl/certs/ca-certificates.crt)
# TLS 1.2: vsftpd refuses every second data connection of curl's TLS 1.3 for want of session reuse.
curl_tls=(--ssl-reqd --cacert "$work/ca/ca.pem" --tls-max 1.2)
measure_plugin_tls() { local key=$1 files=$2; shift 2; measure "$key" "$files" "${trusting[@]}" "${plug[@]}" --tls "$@"; }
# tls_lftp SCRIPT: the plain scenario's lftp script with TLS required and its paths under tls-lftp/.
tls_lftp() {
    printf '%s\n' "set ftp:ssl-force yes" "set ftp:ssl-protect-data yes" "set ssl:ca-file $work/ca/ca.pem"
    grep -v '^set ftp:ssl-allow ' "$1" | sed 's| lftp/| tls-lftp/|g'
}
for s in "${sides[@]}"; do mkdir -p "$root/tls-$s/one"; done

scenarios+=("tls-one|TLS: $small_count uploads of 4 KiB into one directory")
tls_one_plugin() { measure_plugin_tls tls-one-plugin "$small_count" --dir /tls-plugin batch "$work/one.batch"; }
tls_one_curl() {
    local glob
    glob=$(IFS=,; echo "{${small_files[*]}}")
    measure_exec tls-one-curl "$small_count" curl "${curl_opts[@]}" "${curl_tls[@]}" -T "$glob" "$url/tls-curl/one/"
}
tls_one_lftp() { tls_lftp "$work/one.lftp" >"$work/tls-one.lftp"; measure_exec tls-one-lftp "$small_count" lftp --norc -f "$work/tls-one.lftp"; }
say "TLS: $small_count uploads into one directory"
in_rotation $((scenario++)) tls_one_plugin tls_one_curl tls_one_lftp
for s in "${sides[@]}"; do expect_files "$root/tls-$s/one" "$small_count"; done

scenarios+=("tls-tree|TLS: $small_count uploads of 4 KiB over $tree_dirs new directories")
tls_tree_plugin() { measure_plugin_tls tls-tree-plugin "$small_count" --dir /tls-plugin batch "$work/tree.batch"; }
tls_tree_curl() {
    sed 's|/curl/|/tls-curl/|' "$work/tree.curl" >"$work/tls-tree.curl"
    measure_exec tls-tree-curl "$small_count" curl "${curl_opts[@]}" "${curl_tls[@]}" --ftp-create-dirs -K "$work/tls-tree.curl"
}
tls_tree_lftp() { tls_lftp "$work/tree.lftp" >"$work/tls-tree.lftp"; measure_exec tls-tree-lftp "$small_count" lftp --norc -f "$work/tls-tree.lftp"; }
say "TLS: $small_count uploads over $tree_dirs directories"
in_rotation $((scenario++)) tls_tree_plugin tls_tree_curl tls_tree_lftp
for s in "${sides[@]}"; do expect_files "$root/tls-$s/daily" "$small_count"; same_tree "$root/tls-$s"; done

scenarios+=("tls-del|TLS: $small_count deletes over $tree_dirs directories")
tls_del_plugin() { measure_plugin_tls tls-del-plugin "$small_count" --dir /tls-plugin batch "$work/del.batch"; }
tls_del_curl() {
    sed 's|DELE curl/|DELE tls-curl/|' "$work/del.curl" >"$work/tls-del.curl"
    measure_exec tls-del-curl "$small_count" curl "${curl_opts[@]}" "${curl_tls[@]}" -I -K "$work/tls-del.curl" "$url/"
}
tls_del_lftp() { tls_lftp "$work/del.lftp" >"$work/tls-del.lftp"; measure_exec tls-del-lftp "$small_count" lftp --norc -f "$work/tls-del.lftp"; }
say "TLS: $small_count deletes over $tree_dirs directories"
in_rotation $((scenario++)) tls_del_plugin tls_del_curl tls_del_lftp
for s in "${sides[@]}"; do expect_files "$root/tls-$s/daily" 0; done

scenarios+=("tls-dl|TLS: $dl_count downloads of 4 KiB over $dl_dirs directories")
tls_dl_plugin() { measure_plugin_tls tls-dl-plugin "$dl_count" --dir /dl batch "$work/dl.batch"; }
tls_dl_curl() {
    measure_exec tls-dl-curl "$dl_count" curl "${curl_opts[@]}" "${curl_tls[@]}" --ftp-method nocwd -K "$work/dl.curl"
}
tls_dl_lftp() { tls_lftp "$work/dl.lftp" >"$work/tls-dl.lftp"; measure_exec tls-dl-lftp "$dl_count" lftp --norc -f "$work/tls-dl.lftp"; }
say "TLS: $dl_count downloads over $dl_dirs directories"
for s in "${sides[@]}"; do rm -f "$local_dir/dl-$s"/*; done
in_rotation $((scenario++)) tls_dl_plugin tls_dl_curl tls_dl_lftp
for s in "${sides[@]}"; do
    for ((i = 0; i < dl_count; i++)); do
        cmp -s "${small_files[$i]}" "$local_dir/dl-$s/$(basename "${small_files[$i]}")" ||
            { echo "wan.sh: $s download $i over TLS differs" >&2; exit 1; }
    done
done

# The large file up and down over TLS: the commands a transfer sends before its data
# connection (the name's MDTM before a large upload's STOR, a large download's validator)
# cost one round trip each there, where a pre-transfer command would wait a second.
mkdir -p "$root/tls-big"
scenarios+=("tls-bigup|TLS: $big_mib MiB upload")
tls_bigup_plugin() { measure_plugin_tls tls-bigup-plugin 1 --dir /tls-big upload "$big" plugin.bin; }
tls_bigup_curl() { measure_exec tls-bigup-curl 1 curl "${curl_opts[@]}" "${curl_tls[@]}" -T "$big" "$url/tls-big/curl.bin"; }
tls_bigup_lftp() {
    { lftp_head; echo "put \"$big\" -o tls-big/lftp.bin"; } >"$work/tls-bigup-plain.lftp"
    tls_lftp "$work/tls-bigup-plain.lftp" >"$work/tls-bigup.lftp"
    measure_exec tls-bigup-lftp 1 lftp --norc -f "$work/tls-bigup.lftp"
}
say "TLS: $big_mib MiB upload"
in_rotation $((scenario++)) tls_bigup_plugin tls_bigup_curl tls_bigup_lftp
for s in "${sides[@]}"; do cmp "$big" "$root/tls-big/$s.bin"; done
rm -f "$root/tls-big/curl.bin" "$root/tls-big/lftp.bin"

scenarios+=("tls-bigdown|TLS: $big_mib MiB download to disk")
tls_bigdown_plugin() {
    disk_clean
    measure_plugin_tls tls-bigdown-plugin 1 --dir /tls-big download plugin.bin "$disk/big-plugin.bin"
    bigdown_check plugin
}
tls_bigdown_curl() {
    disk_clean
    measure_exec tls-bigdown-curl 1 curl "${curl_opts[@]}" "${curl_tls[@]}" -o "$disk/big-curl.bin" "$url/tls-big/plugin.bin"
    bigdown_check curl
}
tls_bigdown_lftp() {
    disk_clean
    { lftp_head; echo "get tls-big/plugin.bin -o \"$disk/big-lftp.bin\""; } >"$work/tls-bigdown-plain.lftp"
    tls_lftp "$work/tls-bigdown-plain.lftp" >"$work/tls-bigdown.lftp"
    measure_exec tls-bigdown-lftp 1 lftp --norc -f "$work/tls-bigdown.lftp"
    bigdown_check lftp
}
say "TLS: $big_mib MiB download to $disk"
in_rotation $((scenario++)) tls_bigdown_plugin tls_bigdown_curl tls_bigdown_lftp

# --- figures ---------------------------------------------------------------------------

wall() { cat "$raw/$1.wall"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "nan" }'; }
secs() { awk -v v="$1" 'BEGIN { printf "%.2f", v }'; }
per_file() {
    awk -v n="$(wc -l <"$raw/$1.cmds")" -v f="$(cat "$raw/$1.files")" 'BEGIN { printf "%.2f", n / f }'
}
# new_dir_ms PREFIX SIDE: what each new directory added, in ms: the uploads over new
# directories less as many into one, per directory (the first refused upload included).
new_dir_ms() {
    awk -v t="$(wall "${1}tree-$2")" -v o="$(wall "${1}one-$2")" -v d="$tree_dirs" 'BEGIN { printf "%.0f", (t - o) * 1000 / d }'
}
new_dirs() {
    echo "A new directory (the uploads over $tree_dirs new directories less as many into one, per directory):"
    for s in "${sides[@]}"; do printf '  %-7s plain %s ms, TLS %s ms\n' "$s" "$(new_dir_ms "" "$s")" "$(new_dir_ms tls- "$s")"; done
}
# verbs KEY: the commands the server logged, most frequent first ("STOR 200, EPSV 200, ...").
verbs() { sort "$raw/$1.cmds" | uniq -c | sort -k1,1nr -k2 | awk '{ printf "%s%s %d", (NR > 1 ? ", " : ""), $2, $1 }'; }

header=("scenario" "plug-in s" "curl s" "lftp s" "plug-in/curl" "plug-in/lftp" \
    "cmds/file plug-in" "cmds/file curl" "cmds/file lftp")
rows=()
for sc in "${scenarios[@]}"; do
    key=${sc%%|*}
    title=${sc#*|}
    pw=$(wall "$key-plugin"); cw=$(wall "$key-curl"); lw=$(wall "$key-lftp")
    case $key in
        bigup | bigdown)
            title="$title ($(awk -v m="$big_mib" -v t="$pw" 'BEGIN { printf "%.0f", m * 8 * 1.048576 / t }') Mbit/s)" ;;
    esac
    rows+=("$title|$(secs "$pw")|$(secs "$cw")|$(secs "$lw")|$(ratio "$pw" "$cw")|$(ratio "$pw" "$lw")|$(per_file "$key-plugin")|$(per_file "$key-curl")|$(per_file "$key-lftp")")
done

disk_note="large download onto $disk_fs ($disk_dev): the plug-in syncs the file, curl and lftp do not"

echo
echo "Machine: $machine"
echo "Link: $link"
echo "One run each; wall time of the whole process, fork to exit. ratio = plug-in / other (below 1: plug-in faster)."
echo "cmds/file: FTP commands the server logged (login included), divided by the files of the scenario."
echo "Disk: $disk_note."
echo
bench_table
echo
new_dirs
echo
echo "Commands logged by the server, per scenario and side:"
for sc in "${scenarios[@]}"; do
    key=${sc%%|*}
    echo "  ${sc#*|}:"
    for s in "${sides[@]}"; do printf '    %-7s %s\n' "$s" "$(verbs "$key-$s")"; done
done
if [ -n "${BENCH_RAW_DIR:-}" ]; then
    mkdir -p "$BENCH_RAW_DIR"
    cp "$raw"/* "$vs_log" "$work"/*.batch "$work"/*.curl "$work"/*.lftp "$BENCH_RAW_DIR"/
    echo "Raw figures copied to $BENCH_RAW_DIR."
fi

echo
echo "Markdown:"
echo
echo "Machine: $machine. Link: $link. Disk: $disk_note. One run; ratio = plug-in / other."
echo
bench_markdown_table
echo
new_dirs
resume_bench
nat_bench
say "done"
