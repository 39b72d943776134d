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

log_dir=/usr/local/kestrow/var/log/corvexa5/ftp
build="$repo/build/bench-release"
host_build="$build/bench-host"

bench_require_root() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "$(basename "$0"): must run as root ($1)" >&2
        exit 2
    fi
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
