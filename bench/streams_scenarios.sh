# SPDX-License-Identifier: Apache-2.0
# The large restore across a long fat path, sourced by wan.sh (WAN_ONLY=streams):
# at each round trip (WAN_STREAMS_DELAYS_MS, one-way) and WAN_STREAMS_RATE_MBIT,
# the plug-in (4 streams: its default) beside curl, lftp's get and lftp's
# pget -n 4, plain and over TLS, downloading one file of big_mib onto the disk.
# Each copy is compared with the source. Uses wan.sh's link, vsftpd, measure,
# lftp_head and disk.

streams_bench() {
    local delays=${WAN_STREAMS_DELAYS_MS:-50 100} rate=${WAN_STREAMS_RATE_MBIT:-1000} d mode side key pw
    local trusting=(unshare -m --propagation private sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' trusting
        "$work/ca/bundle.pem" /etc/ssl/certs/ca-certificates.crt)
    local curl_tls=(--ssl-reqd --cacert "$work/ca/ca.pem" --tls-max 1.2)
    local sides=(${WAN_STREAMS_SIDES:-plugin curl lftp pget}) runs=${WAN_STREAMS_RUNS:-1}
    # The median of a side's runs (0: it did not run).
    median_wall() {
        [ -s "$raw/$1.walls" ] || { echo 0; return; }
        sort -g "$raw/$1.walls" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
    }
    cp "$big" "$root/big/streams.bin"
    wf_cmd "bandwidth $((rate * 1000000 / 8))" >/dev/null
    header=("scenario" "plug-in s" "curl s" "lftp get s" "lftp pget -n 4 s" "plug-in Mbit/s" "plug-in/curl" \
        "plug-in/lftp get" "plug-in/pget" "RETR plug-in" "RETR pget")
    rows=()
    for d in $delays; do
        wf_cmd "delay $d" >/dev/null
        local rtt
        rtt=$(ip netns exec "$ns_c" ping -n -q -c 5 -i 0.2 -W 2 "$ip_s" | sed -n 's/^rtt [^=]*= [^/]*\/\([^/]*\)\/.*/\1/p')
        for mode in ${WAN_STREAMS_MODES:-plain tls}; do
            local tls_plug=() tls_curl=() tls_lftp=() wrap=()
            if [ "$mode" = tls ]; then
                wrap=("${trusting[@]}")
                tls_plug=(--tls)
                tls_curl=("${curl_tls[@]}")
                tls_lftp=("set ftp:ssl-force yes" "set ftp:ssl-protect-data yes" "set ssl:ca-file $work/ca/ca.pem")
            fi
            s_plugin() { measure "streams-$d-$mode-plugin" 1 "${wrap[@]}" "${plug[@]}" "${tls_plug[@]}" --dir /big \
                download streams.bin "$disk/s-plugin.bin"; }
            s_curl() { measure_exec "streams-$d-$mode-curl" 1 curl "${curl_opts[@]}" "${tls_curl[@]}" \
                -o "$disk/s-curl.bin" "$url/big/streams.bin"; }
            s_lftp_script() {
                { printf '%s\n' "${tls_lftp[@]}"; lftp_head | { [ "$mode" = tls ] && grep -v '^set ftp:ssl-allow ' || cat; }
                  echo "$1 big/streams.bin -o \"$disk/s-$2.bin\""; } >"$work/streams-$2.lftp"
            }
            s_lftp() { s_lftp_script get lftp; measure_exec "streams-$d-$mode-lftp" 1 lftp --norc -f "$work/streams-lftp.lftp"; }
            s_pget() { s_lftp_script "pget -n 4" pget; measure_exec "streams-$d-$mode-pget" 1 lftp --norc -f "$work/streams-pget.lftp"; }
            say "streams: ${big_mib} MiB download, ${d} ms each way, ${rate} Mbit/s, $mode"
            local run_no side_i
            for ((run_no = 1; run_no <= runs; run_no++)); do
                for ((side_i = 0; side_i < ${#sides[@]}; side_i++)); do
                    side=${sides[$(((side_i + run_no - 1) % ${#sides[@]}))]}
                    # One stream varies little and takes long: once.
                    case $run_no:$side in 1:*) ;; *:curl | *:lftp) continue ;; esac
                    disk_clean
                    local cap=
                    if [ -n "${WAN_STREAMS_CAPTURE:-}" ]; then
                        mkdir -p "$WAN_STREAMS_CAPTURE"
                        local what=(-A "tcp port 21")
                        [ -z "${WAN_STREAMS_CAPTURE_ALL:-}" ] || what=(-w "$WAN_STREAMS_CAPTURE/$d-$mode-$side-$run_no.pcap" tcp)
                        ip netns exec "$ns_c" tcpdump -i any -n -tt -s 200 -l "${what[@]}" \
                            >"$WAN_STREAMS_CAPTURE/$d-$mode-$side-$run_no.txt" 2>/dev/null &
                        cap=$!
                        sleep 0.5
                    fi
                    "s_$side"
                    [ -z "$cap" ] || { sleep 0.5; kill "$cap"; wait "$cap" 2>/dev/null || true; }
                    cmp "$big" "$disk/s-$side.bin"
                    rm -f "$disk/s-$side.bin"
                    cat "$raw/streams-$d-$mode-$side.wall" >>"$raw/streams-$d-$mode-$side.walls"
                done
            done
            key="streams-$d-$mode"
            pw=$(median_wall "$key-plugin")
            local cw lw gw
            cw=$(median_wall "$key-curl"); lw=$(median_wall "$key-lftp"); gw=$(median_wall "$key-pget")
            rows+=("$([ "$mode" = tls ] && echo "TLS: ")${big_mib} MiB download, round trip ${rtt} ms|$(secs "$pw")|$(secs "$cw")|$(secs "$lw")|$(secs "$gw")|$(awk -v m="$big_mib" -v t="$pw" 'BEGIN { printf "%.0f", m * 8 * 1.048576 / t }')|$(ratio "$pw" "$cw")|$(ratio "$pw" "$lw")|$(ratio "$pw" "$gw")|$(grep -c '^RETR$' "$raw/$key-plugin.cmds" || true)|$(grep -c '^RETR$' "$raw/$key-pget.cmds" || true)")
        done
    done
    wf_cmd "delay $delay_ms" >/dev/null
    wf_cmd "bandwidth $((rate_mbit * 1000000 / 8))" >/dev/null
    rm -f "$root/big/streams.bin"
    echo
    echo "A large restore across a long fat path: ${big_mib} MiB, vsftpd (require_ssl_reuse=YES), the link at ${rate} Mbit/s;"
    echo "the server's send buffer at the kernel's default (net.ipv4.tcp_wmem max $(cat /proc/sys/net/ipv4/tcp_wmem | awk '{ print $3 }'))."
    echo "Machine: $machine. $runs run(s) of each in rotation, the median shown; the copies land on $disk_fs ($disk_dev); the plug-in syncs its copy, the others do not."
    echo
    bench_tables
    local k
    for k in "$raw"/streams-*.walls; do echo "$(basename "$k" .walls): $(tr '\n' ' ' <"$k")"; done
}
