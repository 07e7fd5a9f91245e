"""What the monitoring station may read: a regular file (or a symlink to
one), opened without blocking, and not while a writer has it open.

A FIFO, a device, a socket or a folder under a recording's name would block
an open or a read for good (or never end: /dev/zero); they are refused
before anything is read, as pdcnn-batch refuses them. Whether a writer
still has the file open is asked of the kernel as the batch's reader does:
a read lease is refused while someone holds the file open for writing. Where
leases say nothing (a network file system, where another machine may write),
the caller falls back to seeing the file unchanged for a while.
"""

from __future__ import annotations

import ctypes
import errno
import fcntl
import hashlib
import os
import signal
import stat
import struct
from typing import Optional, Tuple

# Local file systems, where this kernel alone writes and so a lease keeps
# every writer out (statfs f_type): ext2/3/4, XFS, Btrfs, F2FS, tmpfs,
# overlayfs, SquashFS.
_LOCAL_FILE_SYSTEMS = {0xEF53, 0x58465342, 0x9123683E, 0xF2F52010, 0x01021994, 0x794C7630, 0x73717368}


class NotRegularFile(OSError):
    """The path names a FIFO, a device, a socket or a folder."""


_KINDS = ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
          (stat.S_ISSOCK, "a socket"), (stat.S_ISDIR, "a folder"))


def open_recording(path: str) -> Tuple[int, os.stat_result]:
    """(fd, its fstat) of path opened read-only without blocking; the fd is
    the caller's to close. NotRegularFile for anything but a regular file
    (never blocks on it), OSError when it cannot be opened."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            kind = next((name for test, name in _KINDS if test(st.st_mode)), "not a file")
            raise NotRegularFile(errno.EINVAL, "not a regular file (%s)" % kind)
        os.set_blocking(fd, True)
    except BaseException:
        os.close(fd)
        raise
    return fd, st


def _on_local_file_system(fd: int) -> bool:
    buf = ctypes.create_string_buffer(256)  # struct statfs; f_type (a long) comes first
    if _libc().fstatfs(fd, buf) != 0:
        return False
    return struct.unpack_from("l", buf.raw)[0] & 0xFFFFFFFF in _LOCAL_FILE_SYSTEMS


_LIBC: Optional[ctypes.CDLL] = None


def _libc() -> ctypes.CDLL:
    global _LIBC
    if _LIBC is None:
        _LIBC = ctypes.CDLL(None, use_errno=True)
    return _LIBC


def being_written(fd: int) -> Optional[bool]:
    """Whether a writer has the file of fd (opened read-only) open: True,
    False, or None where the kernel cannot tell (a network file system, or
    no right to take a lease)."""
    if not _on_local_file_system(fd):
        return None
    try:
        # A writer that opens the file while the lease is held makes the
        # kernel signal this process: SIGURG, which is ignored, not SIGIO,
        # which would end it.
        fcntl.fcntl(fd, fcntl.F_SETSIG, signal.SIGURG)
        fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK)
    except OSError as e:
        return True if e.errno == errno.EAGAIN else None
    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)
    return False


def content_hash(fd: int) -> str:
    """sha256 (hex) of the bytes of an open file, read from its start."""
    with os.fdopen(os.dup(fd), "rb") as f:
        f.seek(0)
        return hashlib.file_digest(f, "sha256").hexdigest()


def file_content_hash(path: str) -> str:
    """sha256 (hex) of the file at path, opened as open_recording opens it:
    NotRegularFile for what is not a regular file, OSError when it cannot
    be opened."""
    fd, _ = open_recording(path)
    try:
        return content_hash(fd)
    finally:
        os.close(fd)
