#!/bin/sh
# Runs a test program with its temporary folder on a drive that has no
# no-replace rename, the way a Windows drive shared with Linux is one:
#
#   ntfs   a fresh NTFS volume (an image made by mkntfs, mounted by ntfs-3g);
#          exits 77 (skipped), saying why, where the machine cannot mount one
#   exfat  a fresh exFAT volume (an image made by mkfs.exfat on a loop
#          device, mounted by exfat-fuse), which has no hard links either;
#          skipped in the same way
#   seam   the machine's own temporary folder, answered as such a drive by
#          the file layer's seam (RIDOD_NO_REPLACE_REFUSED_BELOW)
#   seam-without-links  the same, with hard links refused too, as on exFAT
#          (RIDOD_HARD_LINKS_REFUSED_BELOW)
#   seam-renumbering  the same again, with every file and folder renumbered
#          once its last handle is closed (RIDOD_RENUMBERS_CLOSED_FILES_BELOW),
#          as exfat-fuse renumbers what the kernel dropped from its caches
#   seam-dropping-lone-times  the machine's own temporary folder, where a
#          last-write time set with the access time left out answers success
#          and changes nothing, as on exfat-fuse
#          (RIDOD_LONE_MODIFIED_TIMES_IGNORED_BELOW)
#
# The program's data folders, game folders and Wine prefixes are made below
# the temporary folder by the tests' fixtures, so every road of the program
# the tests run meets the drive.
set -eu
mode=$1
shift
work=$(mktemp -d)
mounted=""
loop=""
cleanup() {
  if [ -n "$mounted" ]; then umount "$mounted" 2>/dev/null || umount -l "$mounted" 2>/dev/null || true; fi
  if [ -n "$loop" ]; then losetup -d "$loop" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

skip() {
  echo "skipped: no $mode volume can be mounted here: $1" >&2
  exit 77
}

case "$mode" in
  ntfs)
    [ "$(id -u)" = 0 ] || skip "mounting needs root"
    [ -c /dev/fuse ] || skip "/dev/fuse is missing"
    command -v mkntfs >/dev/null 2>&1 || skip "mkntfs is missing (Debian package ntfs-3g)"
    command -v ntfs-3g >/dev/null 2>&1 || skip "ntfs-3g is missing (Debian package ntfs-3g)"
    # Sparse: the voice pack of the fixtures needs some 70 MB of room.
    truncate -s 1G "$work/volume.img"
    mkntfs -F -Q -q "$work/volume.img" >/dev/null 2>&1 || skip "mkntfs failed"
    mkdir "$work/volume"
    ntfs-3g "$work/volume.img" "$work/volume" >"$work/mount.log" 2>&1 || skip "ntfs-3g: $(cat "$work/mount.log")"
    mounted="$work/volume"
    mkdir "$work/volume/tmp"
    export TMPDIR="$work/volume/tmp"
    export RIDOD_EXPECT_DRIVE_WITHOUT_NO_REPLACE=1
    ;;
  exfat)
    [ "$(id -u)" = 0 ] || skip "mounting needs root"
    [ -c /dev/fuse ] || skip "/dev/fuse is missing"
    command -v mkfs.exfat >/dev/null 2>&1 || skip "mkfs.exfat is missing (Debian package exfatprogs)"
    command -v mount.exfat-fuse >/dev/null 2>&1 || skip "mount.exfat-fuse is missing (Debian package exfat-fuse)"
    command -v losetup >/dev/null 2>&1 || skip "losetup is missing"
    truncate -s 1G "$work/volume.img"
    mkfs.exfat "$work/volume.img" >/dev/null 2>&1 || skip "mkfs.exfat failed"
    # exfat-fuse run by root mounts a block device only.
    loop=$(losetup -f --show "$work/volume.img" 2>"$work/loop.log") || skip "losetup: $(cat "$work/loop.log")"
    mkdir "$work/volume"
    mount.exfat-fuse "$loop" "$work/volume" >"$work/mount.log" 2>&1 || skip "exfat-fuse: $(cat "$work/mount.log")"
    mounted="$work/volume"
    mkdir "$work/volume/tmp"
    export TMPDIR="$work/volume/tmp"
    export RIDOD_EXPECT_DRIVE_WITHOUT_NO_REPLACE=1
    export RIDOD_EXPECT_DRIVE_WITHOUT_HARD_LINKS=1
    ;;
  seam)
    mkdir "$work/tmp"
    export TMPDIR="$work/tmp"
    export RIDOD_NO_REPLACE_REFUSED_BELOW="$work/tmp"
    ;;
  seam-without-links)
    mkdir "$work/tmp"
    export TMPDIR="$work/tmp"
    export RIDOD_NO_REPLACE_REFUSED_BELOW="$work/tmp"
    export RIDOD_HARD_LINKS_REFUSED_BELOW="$work/tmp"
    ;;
  seam-renumbering)
    mkdir "$work/tmp"
    export TMPDIR="$work/tmp"
    export RIDOD_NO_REPLACE_REFUSED_BELOW="$work/tmp"
    export RIDOD_HARD_LINKS_REFUSED_BELOW="$work/tmp"
    export RIDOD_RENUMBERS_CLOSED_FILES_BELOW="$work/tmp"
    ;;
  seam-dropping-lone-times)
    mkdir "$work/tmp"
    export TMPDIR="$work/tmp"
    export RIDOD_LONE_MODIFIED_TIMES_IGNORED_BELOW="$work/tmp"
    ;;
  *)
    echo "usage: $0 ntfs|exfat|seam|seam-without-links|seam-renumbering|seam-dropping-lone-times PROGRAM [ARGS...]" >&2
    exit 2
    ;;
esac
status=0
"$@" || status=$?
exit "$status"
