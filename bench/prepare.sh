# SPDX-License-Identifier: Apache-2.0
# Sourced by the benchmarks right after they set bench_dir and repo: where
# they build and what each does before it measures.
#
#   bench_require_root WHY     exits 2 unless run as root
#   bench_install PACKAGE...   installs the Debian packages that are missing
#   bench_build                builds the plug-in and the benchmark host in
#                              Release; sets host to the host's path
#   bench_workdir PREFIX MIB   makes the work directory on /dev/shm (exits 2
#                              without room for 5 copies of a MIB file) and
#                              sets work, srv, root, local_dir and raw
#   bench_vsftpd_users NAME    the virtual user test/secret in a PAM service of
#                              its own; sets service and pam_file
#   bench_vsftpd_config ADDR PORT
#                              prints the vsftpd.conf lines both benchmarks use
#   in_rotation N F...         runs the functions F rotated by N (N = 0: in the
#                              order given), so that no side always goes first
#                              after a pause or a cache-cold step
#   bench_machine              prints CPU, kernel, libcurl and vsftpd versions
#   bench_table                prints header and rows ('|'-separated) aligned;
#   bench_markdown_table       ... or as a markdown table
#   bench_tables               both, the markdown one below "Markdown:"

log_dir=/usr/local/kestrow/var/log/corvexa5/ftp
build="$repo/build/bench-release"
host_build="$build/bench-host"

bench_require_root() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "$(basename "$0"): must run as root ($1)" >&2
        exit 2
    fi
}

# Stops a background process of the bench, if it was started.
bench_stop() {
    [ -n "$1" ] || return 0
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# Runs the function named $1 on every way out; an interrupted run ends with the
# signal's status, so the function still cleans up.
bench_on_exit() {
    trap "$1" EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

say() { printf '== %s  [%ss]\n' "$*" "$SECONDS" >&2; }

bench_install() {
    bash "$repo/scripts/install-deps.sh" build
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
}

bench_build() {
    say "build (Release)"
    local jobs
    jobs=$(nproc)
    [ "$jobs" -gt 8 ] && jobs=8
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFTPD_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" -j "$jobs" >/dev/null
    cmake -S "$bench_dir" -B "$host_build" -DCMAKE_BUILD_TYPE=Release -DFTPD_BUILD_DIR="$build" >/dev/null
    cmake --build "$host_build" -j "$jobs" >/dev/null
    host="$host_build/bench_host"
    mkdir -p "$log_dir"
}

bench_workdir() {
    local need_kib avail_kib
    need_kib=$(( ($2 * 5 + 200) * 1024 ))
    avail_kib=$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')
    if [ "$avail_kib" -lt "$need_kib" ]; then
        echo "$(basename "$0"): /dev/shm has $((avail_kib / 1024)) MiB free, needs $((need_kib / 1024)) MiB" >&2
        exit 2
    fi
    work=$(mktemp -d "/dev/shm/$1.XXXXXX")
    chmod 755 "$work"
    srv="$work/srv"
    root="$srv/root"
    local_dir="$work/local"
    raw="$work/raw"
}

bench_vsftpd_users() {
    /usr/bin/python3 -c 'import dbm.ndbm, sys; d = dbm.ndbm.open(sys.argv[1], "n", 0o600); d[b"test"] = b"secret"' \
        "$srv/users"
    service="$1-$$"
    pam_file="/etc/pam.d/$service"
    printf 'auth required pam_userdb.so db=%s\naccount required pam_userdb.so db=%s\n' "$srv/users" "$srv/users" \
        >"$pam_file"
}

bench_vsftpd_config() {
    cat <<EOF
listen=YES
listen_address=$1
listen_port=$2
anonymous_enable=NO
local_enable=YES
write_enable=YES
guest_enable=YES
guest_username=root
virtual_use_local_privs=YES
pam_service_name=$service
local_root=$root
chroot_local_user=YES
allow_writeable_chroot=YES
secure_chroot_dir=$srv/empty
seccomp_sandbox=NO
ssl_enable=NO
ftpd_banner=$service
EOF
}

bench_machine() {
    local cpu_model libcurl_version vsftpd_version
    cpu_model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
    libcurl_version=$(curl-config --version 2>/dev/null || curl --version | awk 'NR == 1 { print $4 }')
    vsftpd_version=$(dpkg-query -W -f='${Version}' vsftpd 2>/dev/null || echo unknown)
    echo "CPU: ${cpu_model:-unknown}, $(nproc) cores; kernel $(uname -r); $libcurl_version; vsftpd $vsftpd_version"
}

bench_table() {
    {
        (IFS='|'; echo "${header[*]}")
        for row in "${rows[@]}"; do echo "$row"; done
    } | column -t -s '|'
}

bench_markdown_table() {
    local hdr row
    hdr=$(IFS='|'; echo "${header[*]}")
    echo "| ${hdr//|/ | } |"
    echo "|$(printf -- '---|%.0s' "${header[@]}")"
    for row in "${rows[@]}"; do echo "| ${row//|/ | } |"; done
}

bench_tables() {
    bench_table
    echo
    echo "Markdown:"
    echo
    bench_markdown_table
}

in_rotation() {
    local n=$1
    shift
    local fs=("$@") k
    for ((k = 0; k < ${#fs[@]}; k++)); do "${fs[$(((k + n) % ${#fs[@]}))]}"; done
}
