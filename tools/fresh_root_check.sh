#!/usr/bin/env bash
# Runs the README's two commands as a new user would, in a fresh Debian 12
# root made with debootstrap, each in a clean clone of this checkout:
#   1. tools/run_demo.sh as an ordinary user (newcomer): it stops with the
#      apt-get line to run as root; that line runs as root, word for word,
#      then tools/run_demo.sh again as the user, which must print the label.
#   2. tools/run_tests.sh as root: it installs the suite's packages through
#      apt, builds everything and runs every test, the README's and the
#      manual's marked commands among them (python_readme), the set-up lines
#      that need root included.
#   tools/fresh_root_check.sh [--demo-only] [--commit REV] [--log FILE] [--cache DIR] [--work DIR]
# --commit REV  the commit to clone (default HEAD)
# --log FILE    also keep a short log in FILE: the commands, each with its
#               time and the load, the packages apt installed, the tests'
#               summary (the whole output stays on standard output)
# --cache DIR   where the pristine root is kept and reused (default
#               /var/cache/pdcnn-fresh-root; made by debootstrap when
#               missing); the packages apt downloads are kept in DIR.debs and
#               reused by the next run
# --work DIR    the copy the commands run in (default /var/tmp/pdcnn-fresh-run,
#               made anew each run)
# --demo-only   step 1 only (step 2 installs about 2 GB and runs the suite)
# Needs root, debootstrap and a Debian mirror (deb.debian.org). The root gets
# /proc, /sys, /dev (with /dev/shm and /dev/pts: Chromium and PostgreSQL use
# shared memory) and the host's network, where the tests start their servers
# on 127.0.0.1 with free ports. As in a container, packages do not start
# their services on install (policy-rc.d): the tests start their own.
set -euo pipefail
{ # the whole script read before it runs: a checkout may change while it runs
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/tools/common.sh"

usage="usage: tools/fresh_root_check.sh [--demo-only] [--commit REV] [--log FILE] [--cache DIR] [--work DIR]"
cache=/var/cache/pdcnn-fresh-root work=/var/tmp/pdcnn-fresh-run demo_only=0 commit=HEAD log=/dev/null
while [ $# -gt 0 ]; do
    case $1 in
        --demo-only) demo_only=1 ;;
        --cache|--work|--commit|--log)
            [ $# -ge 2 ] || { echo "$1 needs a value" >&2; echo "$usage" >&2; exit 2; }
            case $1 in
                --cache) cache=$2 ;; --work) work=$2 ;; --commit) commit=$2 ;; --log) log=$2 ;;
            esac
            shift ;;
        -h|--help) echo "$usage"; exit 0 ;;
        *) not_an_option "$1" "$usage" --demo-only --commit --log --cache --work --help ;;
    esac
    shift
done
[ "$(id -u)" -eq 0 ] || { echo "run as root (debootstrap and chroot need it)" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "debootstrap is missing: apt-get install debootstrap" >&2; exit 1; }
commit=$(git -C "$ROOT" rev-parse --verify "$commit^{commit}")
: >"$log"

# note LINE: standard output and the short log.
note() { printf '%s\n' "$*" | tee -a "$log"; }
stamp() { note "$(printf '== %s  %s  (load %s)' "$(date -u +%H:%M:%S)" "$*" "$(cut -d' ' -f1-3 /proc/loadavg)")"; }

if [ ! -e "$cache/.complete" ]; then
    stamp "debootstrap bookworm into $cache"
    rm -rf "$cache" && mkdir -p "$cache"
    debootstrap --variant=minbase bookworm "$cache" http://deb.debian.org/debian >"$cache.log" 2>&1 ||
        { tail -20 "$cache.log" >&2; exit 1; }
    touch "$cache/.complete"
fi

mounts=(proc sys dev var/cache/apt/archives)
unmount_all() {
    local m
    for m in "${mounts[@]}"; do
        if mountpoint -q "$work/$m" 2>/dev/null; then umount -R -l "$work/$m"; fi
    done
}
stamp "a fresh copy of the root in $work"
unmount_all
rm -rf "$work" && cp -a "$cache" "$work"
trap unmount_all EXIT
mount -t proc proc "$work/proc"
mount --rbind /sys "$work/sys" && mount --make-rslave "$work/sys"
mount --rbind /dev "$work/dev" && mount --make-rslave "$work/dev"
mkdir -p "$cache.debs/partial" && mount --bind "$cache.debs" "$work/var/cache/apt/archives"
chroot "$work" chown _apt:root /var/cache/apt/archives/partial  # apt downloads as _apt
cp /etc/resolv.conf "$work/etc/resolv.conf"
printf '#!/bin/sh\nexit 101\n' >"$work/usr/sbin/policy-rc.d" && chmod 755 "$work/usr/sbin/policy-rc.d"
chroot "$work" useradd --create-home --shell /bin/bash newcomer
user_home=/home/newcomer

# clone_into DIR OWNER: a clean clone of the commit, owned by OWNER.
clone_into() {
    git clone --quiet --no-local "$ROOT" "$work$1"
    git -C "$work$1" checkout --quiet "$commit"
    chroot "$work" chown -R "$2:" "$1"
}
stamp "clones of $(git -C "$ROOT" rev-parse --short "$commit") into $user_home/pdcnn and /root/pdcnn"
clone_into "$user_home/pdcnn" newcomer
clone_into /root/pdcnn root
packages_before=$(chroot "$work" dpkg-query -W -f='.\n' | wc -l)

# in_root AS DIR COMMAND: runs COMMAND in the root as user AS (root or
# newcomer) in DIR, with a login's plain environment; its status.
in_root() {
    local as=$1 dir=$2 home=/root
    shift 2
    [ "$as" = root ] || home=$user_home
    chroot "$work" /usr/sbin/runuser -u "$as" -- /usr/bin/env -i HOME=$home USER="$as" LOGNAME="$as" \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 SHELL=/bin/bash \
        bash -c "cd $dir && $*"
}

# step AS DIR COMMAND: in_root with its time and status noted; the output
# also in $work/step.out.
step() {
    local start=$SECONDS status=0
    stamp "[$1] $2\$ $3"
    in_root "$@" 2>&1 | tee "$work/step.out" || status=$?
    stamp "[$1] $3: status $status after $((SECONDS - start)) s"
    return $status
}

status=0
# 1. The demo as an ordinary user: the apt-get line it prints, run as root.
if step newcomer "~/pdcnn" tools/run_demo.sh; then
    note "!! tools/run_demo.sh did not ask for packages although none were installed"; status=1
else
    line=$(sed -n 's/^ *\(apt-get update && apt-get install .*\)$/\1/p' "$work/step.out")
    if [ -z "$line" ]; then
        note "!! tools/run_demo.sh as a user printed no apt-get line"; status=1
    else
        note "   it asked for: $line"
        step root / "{ $line; } >/var/log/pdcnn-demo-apt.log 2>&1 || { tail -30 /var/log/pdcnn-demo-apt.log; exit 1; }" ||
            status=1
        if step newcomer "~/pdcnn" tools/run_demo.sh; then
            grep -q '^Label is:1' "$work/step.out" || { note "!! the demo printed no 'Label is:1'"; status=1; }
            note "   $(grep -a -e '^Label is:' -e '^The recording was made' "$work/step.out" | tr '\n' ' ')"
        else
            status=1
        fi
    fi
fi

# 2. The test command as root.
if [ $demo_only = 0 ]; then
    if ! step root /root/pdcnn tools/run_tests.sh; then status=1; fi
    grep -a -e '^Installing with apt:' "$work/step.out" | sed 's/^/   /' | tee -a "$log" || true
    grep -a -E '^[0-9]+% tests passed|^Total Test time|^The following tests|^[[:space:]]+[0-9]+ - |\*\*\*(Failed|Timeout|Not Run)' \
        "$work/step.out" | sed 's/^/   /' | tee -a "$log" || true
fi

packages_after=$(chroot "$work" dpkg-query -W -f='.\n' | wc -l)
note "   packages: $packages_before in the fresh root, $packages_after after the commands;" \
     "downloaded debs kept in $cache.debs: $(du -sh "$cache.debs" | cut -f1)"
stamp "done, status $status"
exit $status
}
