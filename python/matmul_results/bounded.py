"""JSON that came from elsewhere (a node's export or failure record, a run
folder's state, a store's rows), read within bounds: a file's size before
it is read, and the nesting of what it holds once parsed, so that one
hostile file is one refusal, never a traceback or a machine out of memory."""

import json

from .errors import Failure

# A node's export with its core screen is tens of kilobytes, at hundreds
# of CPUs a few hundred: this is far beyond any, and still cheap to refuse.
MAX_BYTES = 16 * 1024 * 1024
# The deepest of anything the tool writes is 6.
MAX_DEPTH = 32


def _too_deep(data):
    stack = [(data, 1)]
    while stack:
        value, depth = stack.pop()
        if isinstance(value, (dict, list)):
            if depth > MAX_DEPTH:
                return True
            stack.extend((item, depth + 1)
                         for item in (value.values() if isinstance(value, dict) else value))
    return False


def loads(text, source):
    """The JSON value of `text`; a Failure (status 2) naming `source` and
    what is wrong if it is not JSON, or nested beyond MAX_DEPTH."""
    try:
        data = json.loads(text)
    except RecursionError:
        data = None
        too_deep = True
    except ValueError as e:
        raise Failure(f"{source}: not valid JSON ({str(e)[:200]})", 2) from None
    else:
        too_deep = _too_deep(data)
    if too_deep:
        raise Failure(f"{source}: refused: nested deeper than {MAX_DEPTH} levels", 2)
    return data


def read(path):
    """The text of the file at `path`, if it is UTF-8 and within MAX_BYTES."""
    try:
        with open(path, "rb") as f:
            raw = f.read(MAX_BYTES + 1)
    except FileNotFoundError:
        raise Failure(f"{path}: no such file", 2) from None
    except OSError as e:
        raise Failure(f"{path}: cannot read it: {e.strerror or e}", 2) from None
    if len(raw) > MAX_BYTES:
        raise Failure(f"{path}: refused: larger than {MAX_BYTES // (1024 * 1024)} MiB", 2)
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError as e:
        raise Failure(f"{path}: cannot read it: not UTF-8 ({e.reason} at byte {e.start})",
                      2) from None


def load(path):
    return loads(read(path), path)
