"""Where the results tool writes: what the user named, and nothing else.

A regular file is written whole or not at all (beside it, then renamed
over it); a symlink's target gets the file and the link stays; a device,
a FIFO or a socket (/dev/stdout, a pipe) is written straight into, never
replaced. Every path is checked before any work, so that a typo costs no
measuring; a failure later names the user's path, not a temporary file."""

import os
import stat
import tempfile

from .errors import Failure, say


def _stream(path):
    """Whether `path` (followed through links) is something to write into."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False
    return not stat.S_ISREG(mode) and not stat.S_ISDIR(mode)


def check(path, what="export"):
    """Refuses (status 2, naming `path`) a path that cannot take a file:
    a folder, one in a folder that is missing or that cannot be written."""
    if os.path.isdir(path):
        raise Failure(f"{path}: a folder, not a file: the {what} cannot be written there", 2)
    if os.path.exists(path):
        if not os.access(path, os.W_OK):
            raise Failure(f"{path}: cannot be written (permission denied)", 2)
        if _stream(path):
            return
    folder = os.path.dirname(os.path.realpath(path))
    if not os.path.isdir(folder):
        raise Failure(f"{path}: its folder {folder} does not exist", 2)
    if not os.access(folder, os.W_OK | os.X_OK):
        raise Failure(f"{path}: its folder {folder} cannot be written (permission denied)", 2)


def check_all(paths, what="export"):
    for path in paths:
        if path:
            check(path, what)


def _replace(target, content):
    folder = os.path.dirname(target)
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".matmul-results-", suffix=".tmp")
    try:
        try:
            mode = stat.S_IMODE(os.stat(target).st_mode)  # an existing file keeps its mode
        except FileNotFoundError:
            mask = os.umask(0)
            os.umask(mask)
            mode = 0o666 & ~mask
        os.fchmod(fd, mode)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(content)
        os.replace(tmp, target)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def write(path, content):
    """Writes `content` to what `path` names; Failure (status 1) naming
    `path` if it cannot."""
    try:
        if _stream(path):
            with open(path, "w", encoding="utf-8") as f:
                f.write(content)
        else:
            _replace(os.path.realpath(path), content)
    except OSError as e:
        raise Failure(f"{path} not written: {e.strerror or e}", 1) from None


def write_all(wanted):
    """Renders each (path, render) and writes each that rendered, whole or
    not at all: one export that cannot be made or written costs no other.
    Says each failure; returns the first one's status, or 0."""
    status = 0
    for path, render in wanted:
        try:
            write(path, render())
        except Failure as failure:
            text = str(failure)
            say(text if text.startswith(f"{path} not written") else f"{path} not written: {text}")
            status = status or failure.status
    return status
