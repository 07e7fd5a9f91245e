"""Sign-in for the review page: a password file of argon2 hashes and/or a
token, checked on every request (HTTP Basic for people in a browser,
`Authorization: Bearer` for scripts).

The password file holds one `user:hash` line per user (argon2id, as
python3-argon2 writes it); lines starting with # are comments. Add a user
or change a password with

    python3 -m pdcnn.review --password-file FILE --add-user NAME

which asks for the password on the terminal (or reads one line of standard
input when it is not a terminal), never on the command line. The token file
holds one line, the token (at least 16 characters).

Basic sign-in sends the password with every request: beyond this machine
the page belongs behind a reverse proxy that adds TLS (docs/review.md).
"""

from __future__ import annotations

import base64
import binascii
import hashlib
import hmac
import os
import threading
from typing import Dict, Optional

import argon2

MIN_TOKEN = 16
_hasher = argon2.PasswordHasher()


def _valid_user(name: str) -> bool:
    return bool(name) and ":" not in name and name.strip() == name and name.isprintable()


def read_password_file(path: str) -> Dict[str, str]:
    """user -> argon2 hash from a password file; ValueError naming the file
    and line for a line that is not `user:$argon2...`."""
    users = {}
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            user, sep, hashed = line.partition(":")
            if not sep or not _valid_user(user) or not hashed.startswith("$argon2"):
                raise ValueError("%s line %d: not user:argon2-hash" % (path, n))
            users[user] = hashed
    return users


def add_user(path: str, user: str, password: str) -> None:
    """Adds user (or changes the password) in the password file, written
    anew beside it and moved into place, readable by its owner only."""
    if not _valid_user(user):
        raise ValueError("user name %r: no colon, no spaces around it, printable" % user)
    if not password:
        raise ValueError("an empty password")
    users = read_password_file(path) if os.path.exists(path) else {}
    users[user] = _hasher.hash(password)
    tmp = "%s.tmp-%d" % (path, os.getpid())
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write("# pdcnn review users: user:argon2 hash (pdcnn-review --add-user)\n")
        f.writelines("%s:%s\n" % kv for kv in sorted(users.items()))
    os.replace(tmp, path)


def read_token_file(path: str) -> str:
    """The token: the file's first line, at least MIN_TOKEN characters."""
    with open(path, encoding="utf-8") as f:
        token = f.readline().strip()
    if len(token) < MIN_TOKEN:
        raise ValueError("%s: the token must be at least %d characters" % (path, MIN_TOKEN))
    return token


class SignIn:
    """Who may see the page: users of a password file, holders of a token.

    An argon2 check costs tens of milliseconds and 64 MiB on purpose; a
    browser sends its credentials with every request, so a pair once found
    right is remembered (as its SHA-256, in this process only) until the
    page is restarted."""

    def __init__(self, users: Optional[Dict[str, str]] = None, token: Optional[str] = None) -> None:
        self.users = dict(users or {})
        self.token = token
        self._known: Dict[str, str] = {}
        self._lock = threading.Lock()

    def user(self, authorization: Optional[str]) -> Optional[str]:
        """The signed-in user for an Authorization header ("token" for the
        token), None when it does not sign in."""
        if not authorization:
            return None
        scheme, _, value = authorization.partition(" ")
        value = value.strip()
        if scheme.lower() == "bearer" and self.token is not None:
            return "token" if hmac.compare_digest(value.encode(), self.token.encode()) else None
        if scheme.lower() != "basic" or not self.users:
            return None
        try:
            user, sep, password = base64.b64decode(value, validate=True).decode("utf-8").partition(":")
        except (binascii.Error, UnicodeDecodeError):
            return None
        hashed = self.users.get(user)
        if not sep or hashed is None:
            return None
        digest = hashlib.sha256(("%s\0%s" % (user, password)).encode()).hexdigest()
        with self._lock:
            if hmac.compare_digest(self._known.get(user, ""), digest):
                return user
        try:
            _hasher.verify(hashed, password)
        except argon2.exceptions.VerificationError:
            return None
        except argon2.exceptions.InvalidHash:
            return None
        with self._lock:
            self._known[user] = digest
        return user
