# SPDX-License-Identifier: Apache-2.0
# Sourced by digest.sh and wan.sh: what the server's checksum check after a
# transfer costs. ProFTPD (unpacked, as the tests run it) once without and
# once with mod_digest: without, the plug-in checks an upload by SIZE; with,
# by the server's SHA-256 of the file (XSHA256), and a download by it before
# the file takes the target's place. The curl tool beside each, on the same
# server.
#
#   digest_setup MIB               sets dmib and dbig and makes the file (needs
#                                  work, local_dir, raw)
#   digest_run ADDR [CMD...]       both servers in turn on ADDR, started through
#                                  CMD when given (e.g. ip netns exec NS); a client
#                                  prefix may be set in digest_client
#   digest_rows                    sets header and rows (medians) for bench_table
#
# The caller's cleanup kills pro_pid.

digest_client=()
pro_pid=""
digest_runs=${digest_runs:-1}
proftpd_dir=${FTPD_TEST_SERVERS:-/opt/ftpd-test-servers}/proftpd

digest_setup() {
    dmib=$1
    mkdir -p "$local_dir" "$raw"
    dbig="$local_dir/digest.bin"
    head -c $((dmib * 1024 * 1024)) /dev/urandom >"$dbig"
    [ -x "$proftpd_dir/usr/sbin/proftpd" ] ||
        { echo "$(basename "$0"): no ProFTPD under $proftpd_dir (scripts/install-deps.sh test unpacks it)" >&2; exit 2; }
}

# proftpd_start ADDR DIGEST [CMD...]: ProFTPD on ADDR:2187 serving $work/pro, with
# mod_digest when DIGEST is 1; sets pro_pid.
proftpd_start() {
    local addr=$1 digest=$2 d="$work/proftpd"
    shift 2
    mkdir -p "$d" "$work/pro"
    chown nobody:nogroup "$work/pro"
    echo "test:$(openssl passwd -6 secret):65534:65534::$work/pro:/bin/false" >"$d/ftpd.passwd"
    echo "nogroup:x:65534:test" >"$d/ftpd.group"
    chmod 600 "$d/ftpd.passwd" "$d/ftpd.group"
    cat >"$d/proftpd.conf" <<EOF
ServerType standalone
DefaultServer on
Port 2187
DefaultAddress $addr
SocketBindTight on
UseIPv6 off
User nobody
Group nogroup
Umask 022
PidFile $d/proftpd.pid
ScoreboardFile $d/proftpd.scoreboard
SystemLog $d/proftpd.log
TransferLog none
WtmpLog off
DelayEngine off
UseReverseDNS off
UseFtpUsers off
AuthOrder mod_auth_file.c
AuthUserFile $d/ftpd.passwd
AuthGroupFile $d/ftpd.group
RequireValidShell off
DefaultRoot ~
AllowOverwrite on
ModulePath $proftpd_dir/usr/lib/proftpd
EOF
    [ "$digest" = 1 ] && echo "LoadModule mod_digest.c" >>"$d/proftpd.conf"
    "$@" "$proftpd_dir/usr/sbin/proftpd" --nodaemon -c "$d/proftpd.conf" >"$d/out" 2>&1 &
    pro_pid=$!
    for _ in $(seq 50); do
        "${digest_client[@]}" curl -s --max-time 2 -u test:secret --list-only -o /dev/null "ftp://$addr:2187/" && return 0
        sleep 0.2
    done
    echo "$(basename "$0"): ProFTPD did not start:" >&2
    cat "$d/out" "$d/proftpd.log" >&2
    exit 1
}

# dmeasure KEY CMD...: wall time of CMD.
dmeasure() {
    local key=$1
    shift
    if ! "${digest_client[@]}" "$host" --report "$raw/$key" exec "$@" >"$work/last.out" 2>&1; then
        echo "$(basename "$0"): measurement $key failed:" >&2
        cat "$work/last.out" >&2
        exit 1
    fi
}

digest_run() {
    local addr=$1 digest r tag url
    shift
    for digest in 0 1; do
        [ "$digest" = 1 ] && tag=sha256 || tag=size
        proftpd_start "$addr" "$digest" "$@"
        url="ftp://$addr:2187"
        for ((r = 1; r <= digest_runs; r++)); do
            say "ProFTPD $([ "$digest" = 1 ] && echo with || echo without) mod_digest: run $r/$digest_runs"
            dmeasure "up-$tag-plugin" "$host" --server "$addr" --port 2187 --user test --password secret --dir / \
                --retries 0 upload "$dbig" d.bin
            cmp -s "$dbig" "$work/pro/d.bin" || { echo "$(basename "$0"): the upload differs" >&2; exit 1; }
            rm -f "$work/pro/d.bin"
            dmeasure "up-$tag-curl" curl -s -S -u test:secret -T "$dbig" "$url/d.bin"
            cp "$dbig" "$work/pro/s.bin"
            dmeasure "down-$tag-plugin" "$host" --server "$addr" --port 2187 --user test --password secret --dir / \
                --retries 0 download s.bin "$local_dir/s.bin"
            cmp -s "$dbig" "$local_dir/s.bin" || { echo "$(basename "$0"): the download differs" >&2; exit 1; }
            rm -f "$local_dir/s.bin"
            dmeasure "down-$tag-curl" curl -s -S -u test:secret -o "$local_dir/s.bin" "$url/s.bin"
            rm -f "$local_dir/s.bin" "$work/pro/s.bin" "$work/pro/d.bin"
        done
        bench_stop "$pro_pid"
        pro_pid=""
    done
}

digest_rows() {
    median() {
        sort -g | awk '{ a[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print a[(NR + 1) / 2];
                                             else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
    }
    wall() { awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^wall_s=/) { split($i, a, "="); print a[2] } }' "$raw/$1" | median; }
    local dir tag p c size_p size_c what check
    header=("scenario" "plug-in s" "curl s" "plug-in / curl" "check cost s (plug-in with check - without, less curl's difference)")
    rows=()
    for dir in up down; do
        [ "$dir" = up ] && what=upload || what=download
        for tag in size sha256; do
            p=$(wall "$dir-$tag-plugin" | awk '{ printf "%.2f", $1 }')
            c=$(wall "$dir-$tag-curl" | awk '{ printf "%.2f", $1 }')
            if [ "$tag" = size ]; then
                size_p=$p size_c=$c
                [ "$dir" = up ] && check="SIZE after the 226" || check="SIZE before RETR only"
                rows+=("${dmib} MiB $what, ProFTPD without mod_digest ($check)|$p|$c|$(awk -v a="$p" -v b="$c" 'BEGIN { printf "%.3f", a / b }')|-")
            else
                rows+=("${dmib} MiB $what, ProFTPD with mod_digest (XSHA256 after the 226)|$p|$c|$(awk -v a="$p" -v b="$c" 'BEGIN { printf "%.3f", a / b }')|$(awk -v p="$p" -v sp="$size_p" -v c="$c" -v sc="$size_c" 'BEGIN { printf "%.2f", (p - sp) - (c - sc) }')")
            fi
        done
    done
}
