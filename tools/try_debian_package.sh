#!/usr/bin/env bash
# Installs pdcnn's Debian package into a fresh Debian 12 root (debootstrap,
# chroot) and runs it there: the station on a folder (--once), pdcnn-batch,
# the demo, the manual pages. Run as root, by hand (minutes; not part of
# the tests):
#   tools/try_debian_package.sh [PACKAGE.deb]     (default: build/pdcnn_*_amd64.deb)
# The base root (debootstrap --variant=minbase bookworm) is made once and
# kept as a tarball in $PDCNN_DEBROOT_CACHE (default /var/cache/pdcnn-debroot);
# each run unpacks it into a new folder, so every install is into a fresh
# root. The packages come from the mirror $PDCNN_DEBIAN_MIRROR (default
# http://deb.debian.org/debian). The log of the run: build/try-debian-package.log.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
CACHE=${PDCNN_DEBROOT_CACHE:-/var/cache/pdcnn-debroot}
MIRROR=${PDCNN_DEBIAN_MIRROR:-http://deb.debian.org/debian}
deb=${1:-$(ls -t "$ROOT"/build/pdcnn_*_amd64.deb 2>/dev/null | head -1)}
if [ -z "$deb" ] || [ ! -f "$deb" ]; then
    echo "no package: build it first (cd build && cpack -G DEB), or name it" >&2
    exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "run as root: debootstrap and chroot need it" >&2
    exit 2
fi
command -v debootstrap >/dev/null || { echo "install debootstrap first (apt-get install debootstrap)" >&2; exit 2; }
log="$ROOT/build/try-debian-package.log"
exec > >(tee "$log") 2>&1
step() { echo; echo "== $(date -u +%H:%M:%S) $*"; }

# 1. A fresh Debian 12 root, from the cached base.
base="$CACHE/bookworm-minbase.tar"
if [ ! -f "$base" ]; then
    step "debootstrap bookworm (once; kept in $base)"
    mkdir -p "$CACHE"
    rm -rf "$CACHE/build"
    debootstrap --variant=minbase bookworm "$CACHE/build" "$MIRROR"
    tar -C "$CACHE/build" -cf "$base.partial" . && mv "$base.partial" "$base"
    rm -rf "$CACHE/build"
fi
root=$(mktemp -d /var/tmp/pdcnn-debian-root.XXXXXX)
cleanup() {
    umount "$root/proc" 2>/dev/null || true
    umount "$root/dev/pts" 2>/dev/null || true
    umount "$root/dev" 2>/dev/null || true
    rm -rf --one-file-system "$root"
}
trap cleanup EXIT
step "fresh root in $root"
tar -C "$root" -xf "$base"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
cp /etc/resolv.conf "$root/etc/resolv.conf"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }

# 2. The package and what it depends on, from Debian's mirror.
step "apt-get install ./$(basename "$deb")"
cp "$deb" "$root/tmp/pdcnn.deb"
in_root apt-get update -q
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends /tmp/pdcnn.deb
in_root dpkg -s pdcnn | sed -n '/^Version/p;/^Status/p'
in_root getent passwd pdcnn
in_root ls -ld /var/lib/pdcnn /etc/pdcnn /etc/pdcnn/model

# 3. The station on a folder, once, as its system user, with its model and database.
step "pdcnn-monitor --once on a folder of recordings"
in_root mkdir -p /srv/pdcnn/recordings
in_root /usr/bin/python3 -c '
from pdcnn import signals, write_values
import numpy as np
for cls in range(4):  # one recording of each class, and one without a discharge
    write_values("/srv/pdcnn/recordings/class%d.txt" % cls, signals.recording(cls, seed=cls + 1))
np.save("/srv/pdcnn/recordings/quiet.npy", np.zeros(4000, np.float32))
'
in_root chown -R pdcnn:pdcnn /srv/pdcnn
in_root sh -c 'cd /var/lib/pdcnn && runuser -u pdcnn -- pdcnn-monitor --watch /srv/pdcnn/recordings \
    --model /etc/pdcnn/model --db sqlite:////var/lib/pdcnn/pdcnn-results.sqlite --rules /etc/pdcnn/rules.toml \
    --station debian-root --keep-images 365d --once'
in_root /usr/bin/python3 -c '
import sqlite3
db = sqlite3.connect("file:/var/lib/pdcnn/pdcnn-results.sqlite?mode=ro", uri=True)
for row in db.execute("SELECT path, discharge, label, round(confidence, 4), image, substr(content_hash, 1, 16), error FROM recordings ORDER BY path"):
    print(*row, sep="  ")
'

# 4. pdcnn-batch on the same folder.
step "pdcnn-batch"
in_root sh -c 'pdcnn-batch --model /etc/pdcnn/model /srv/pdcnn/recordings/*.txt /srv/pdcnn/recordings/*.npy'

# 5. The demo: the console program on a recording made as class 1 (corona).
step "the demo: pdcnn with the demo model"
in_root sh -c 'rm -rf /tmp/demo && mkdir -p /tmp/demo && cp -r /usr/share/pdcnn/demo/dataset /tmp/demo/ &&
    mkdir -p /tmp/demo/dataset/_data && /usr/bin/python3 -c "
from pdcnn import signals, write_values
write_values(\"/tmp/demo/dataset/_data/split_3.txt\", signals.recording(1, seed=7))
" && cd /tmp/demo && pdcnn > out.txt 2>&1; status=$?; iconv -f GBK -t UTF-8 out.txt 2>/dev/null || cat out.txt; echo "exit status $status"'

# 6. The manual pages and the units.
step "manual pages and systemd units"
in_root sh -c 'ls /usr/share/man/man1/pdcnn*; zcat /usr/share/man/man1/pdcnn-monitor.1.gz | head -5'
in_root sh -c 'ls /lib/systemd/system/pdcnn-*.service; grep -h "^StateDirectory\|^User\|^ExecStart" /lib/systemd/system/pdcnn-monitor.service'
step "done: the package installs and runs in a fresh Debian 12 root"
