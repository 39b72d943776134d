# SPDX-License-Identifier: Apache-2.0
# Sourced by the benchmarks: a directory on a disk file system for downloads
# that must be synced, since tmpfs and the like have no write-back to measure.
# Where the chosen place is not on a disk, an ext4 image file is loop-mounted
# there instead.
#
#   disk_dir_make BASE MIB   sets disk (the directory), disk_fs and disk_dev;
#                            MIB is the room the run needs
#   disk_dir_remove          undoes it; safe to call more than once
disk=""
disk_mount=""
disk_fs=""
disk_dev=""

disk_dir_make() {
    local base=$1 mib=$2
    mkdir -p "$base"
    disk=$(mktemp -d "$base/ftpd-bench-disk.XXXXXX")
    disk_fs=$(df --output=fstype "$disk" | awk 'NR == 2 { print $1 }')
    case $disk_fs in
        tmpfs | ramfs | devtmpfs | overlay | squashfs | fuse*)
            echo "== $disk is on $disk_fs: loop-mounting an ext4 image there" >&2
            truncate -s $(((mib + 512) * 1024 * 1024)) "$disk.img"
            mkfs.ext4 -q -F "$disk.img"
            mount -o loop "$disk.img" "$disk"
            disk_mount=$disk
            disk_fs="ext4 (loop image on $disk_fs)"
            ;;
    esac
    disk_dev=$(df -P "$disk" | awk 'NR == 2 { print $1 }')
    local avail_kib
    avail_kib=$(df -Pk "$disk" | awk 'NR == 2 { print $4 }')
    if [ "$avail_kib" -lt $((mib * 1024)) ]; then
        echo "$disk has $((avail_kib / 1024)) MiB free, needs $mib MiB" >&2
        return 1
    fi
}

disk_dir_remove() {
    if [ -n "$disk_mount" ]; then
        umount "$disk_mount" 2>/dev/null || umount -l "$disk_mount" 2>/dev/null || true
        rm -f "$disk_mount.img"
        disk_mount=""
    fi
    [ -z "$disk" ] || rm -rf "$disk"
    disk=""
}

# disk_clean: removes the downloads and flushes the file system, so that a
# measurement does not pay for the write-back of the one before.
disk_clean() {
    rm -f "$disk"/*.bin
    sync -f "$disk"
}
