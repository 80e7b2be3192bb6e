"""One rule for text that came from elsewhere (a node's export, a store's
rows, Slurm, a failure message), at every edge that shows it: control and
invisible characters are shown escaped, long strings are cut with a mark,
and each format's own markup is escaped on top. A node's root account is
no reason for the head node's terminal, spreadsheet or browser to obey it.

Text of the tool's own passes through unchanged: the rule changes only
characters that plain text never needs."""

import html
import re
import unicodedata

# What a cell, a label or a line of a report shows of one piece of text.
LIMIT = 500
# The mark where it was cut: how much was left out.
CUT = "…[{} more characters]"

# Unicode's control (Cc), format (Cf: bidirectional overrides, zero-width
# characters), line and paragraph separators and surrogates (a JSON "\ud800"
# decodes to one, and no UTF-8 file can hold it).
_HIDDEN = ("Cc", "Cf", "Zl", "Zp", "Cs")
# ... and the two noncharacters that XML cannot hold even escaped.
_NONCHARACTERS = "\ufffe\uffff"


def _escape(ch):
    """A hidden character as Python writes it in a string literal."""
    if ch in "\n\r\t":
        return {"\n": "\\n", "\r": "\\r", "\t": "\\t"}[ch]
    code = ord(ch)
    return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"


def _hidden(ch):
    return unicodedata.category(ch) in _HIDDEN or ch in _NONCHARACTERS


def cut(text, limit):
    """`text` as it is, up to `limit` characters, then the mark: for what
    is kept (a node's CPU model in its row, its group's name), not shown."""
    return text if len(text) <= limit else text[:limit] + CUT.format(len(text) - limit)


def plain(text, limit=LIMIT):
    """One line of plain text: every hidden character escaped, at most
    `limit` characters of it shown, and then the mark."""
    text = "" if text is None else str(text)
    # Python's printable characters hide nothing (it takes fewer as printable).
    if len(text) <= limit and text.isprintable():
        return text
    out, shown = [], 0
    for i, ch in enumerate(text):
        piece = _escape(ch) if _hidden(ch) else ch
        if shown + len(piece) > limit:
            out.append(CUT.format(len(text) - i))
            break
        out.append(piece)
        shown += len(piece)
    return "".join(out)


def console(text):
    """What the tool writes to a terminal, as a whole: its own line breaks
    and tabs kept, every other hidden character escaped. A net under the
    fields' own rule, for text that reached a line some other way."""
    if text.isprintable():
        return text
    return "".join(ch if ch in "\n\t" or not _hidden(ch) else _escape(ch) for ch in text)


def is_plain(text):
    """Whether `text` shows as it is: nothing hidden in it."""
    text = str(text)
    return text.isprintable() or not any(_hidden(ch) for ch in text)


# Markdown's own: emphasis, code, links and images, table cells, escapes.
_MARKDOWN = re.compile(r"([\\`*_\[\]|])")


def markdown(text, limit=LIMIT):
    """Inert in Markdown and in the HTML it becomes: no tag, entity, link,
    emphasis or code span of the text's own, and no break of a table. (A
    '>' starts nothing inside a line: "2 -> 1" stays as it reads.)"""
    shown = plain(text, limit).replace("&", "&amp;").replace("<", "&lt;")
    return _MARKDOWN.sub(r"\\\1", shown)


def xml(text, limit=LIMIT):
    """Character data or an attribute's value in XML (SVG)."""
    return html.escape(plain(text, limit), quote=True)


# A spreadsheet takes a cell that starts with one of these for a formula.
_FORMULA = ("=", "+", "-", "@")
_NUMBER = re.compile(r"[-+]?[0-9]+(\.[0-9]+)?( %)?")


def csv_cell(text, limit=LIMIT):
    """A CSV cell no spreadsheet runs: one that would start a formula
    starts with an apostrophe instead (as OWASP's guidance on CSV
    injection says), unless it is a plain number such as "-12.5 %"."""
    shown = plain(text, limit)
    if shown.startswith(_FORMULA) and not _NUMBER.fullmatch(shown):
        return "'" + shown
    return shown


def name_ok(name, limit=255):
    """A node's name as a file or a row may give it: not empty, bounded,
    nothing hidden in it, no path; a file or a row that names a node
    otherwise is refused."""
    return (isinstance(name, str) and 0 < len(name) <= limit and is_plain(name)
            and "/" not in name and name.strip() == name and name not in (".", ".."))
