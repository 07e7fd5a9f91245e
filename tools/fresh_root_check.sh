#!/usr/bin/env bash
# Runs the README's two commands as a new user would, in a fresh Debian 12
# root made with debootstrap: a clone of this checkout's HEAD, as root in a
# chroot, so that each script installs what it needs through apt.
#   tools/fresh_root_check.sh [--demo-only] [--cache DIR] [--work DIR]
# --cache DIR  where the pristine root is kept and reused (default
#              /var/cache/pdcnn-fresh-root; made by debootstrap when missing)
# --work DIR   the copy the commands run in (default /var/tmp/pdcnn-fresh-run,
#              made anew each run)
# --demo-only  tools/run_demo.sh only (tools/run_tests.sh installs about
#              2 GB and runs the whole suite)
# Needs root, debootstrap and a Debian mirror (deb.debian.org). The log of
# each command goes to standard output, with the time it took.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)

usage="usage: tools/fresh_root_check.sh [--demo-only] [--cache DIR] [--work DIR]"
cache=/var/cache/pdcnn-fresh-root work=/var/tmp/pdcnn-fresh-run demo_only=0
while [ $# -gt 0 ]; do
    case $1 in
        --demo-only) demo_only=1 ;;
        --cache|--work)
            [ $# -ge 2 ] || { echo "$1 needs a value" >&2; echo "$usage" >&2; exit 2; }
            if [ "$1" = --cache ]; then cache=$2; else work=$2; fi
            shift ;;
        -h|--help) echo "$usage"; exit 0 ;;
        *) echo "$1: not an option of this script" >&2; echo "$usage" >&2; exit 2 ;;
    esac
    shift
done
[ "$(id -u)" -eq 0 ] || { echo "run as root (debootstrap and chroot need it)" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "debootstrap is missing: apt-get install debootstrap" >&2; exit 1; }

stamp() { printf '== %s  %s  (%s)\n' "$(date -u +%H:%M:%S)" "$*" "$(cut -d' ' -f1-3 /proc/loadavg)"; }

if [ ! -e "$cache/.complete" ]; then
    stamp "debootstrap bookworm into $cache"
    rm -rf "$cache" && mkdir -p "$cache"
    debootstrap --variant=minbase bookworm "$cache" http://deb.debian.org/debian >"$cache.log" 2>&1 ||
        { tail -20 "$cache.log" >&2; exit 1; }
    touch "$cache/.complete"
fi

stamp "a fresh copy of the root in $work"
for m in proc sys dev; do mountpoint -q "$work/$m" 2>/dev/null && umount -l "$work/$m"; done
rm -rf "$work" && cp -a "$cache" "$work"
cleanup() { for m in proc sys dev; do mountpoint -q "$work/$m" && umount -l "$work/$m"; done; }
trap cleanup EXIT
mount -t proc proc "$work/proc" && mount --rbind /sys "$work/sys" && mount --rbind /dev "$work/dev"
cp /etc/resolv.conf "$work/etc/resolv.conf"

stamp "clone of $(git -C "$ROOT" rev-parse --short HEAD) into /src/pdcnn"
git clone --quiet "$ROOT" "$work/src/pdcnn"
git -C "$work/src/pdcnn" checkout --quiet "$(git -C "$ROOT" rev-parse HEAD)"

run_in_root() {
    stamp "$*"
    local start=$SECONDS
    chroot "$work" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        LANG=C.UTF-8 bash -c "cd /src/pdcnn && $*"
    stamp "$* ended with status 0 after $((SECONDS - start)) s"
}
run_in_root tools/run_demo.sh
if [ $demo_only = 0 ]; then
    run_in_root tools/run_tests.sh
fi
stamp "done"
