"""What a chart drew, read back from its SVG as any SVG reader would: its
texts with their places, and its shapes by kind and colour."""

import xml.etree.ElementTree as ET

NS = "{http://www.w3.org/2000/svg}"


def parse(drawn):
    """The chart's root element; a chart that is not well-formed XML fails here."""
    return ET.fromstring(drawn.encode())


def texts(drawn):
    """[(x, y, size, anchor, rotated, text)] of every text, in order."""
    return [(float(t.get("x")), float(t.get("y")), float(t.get("font-size")),
             t.get("text-anchor"), t.get("transform") is not None, t.text or "")
            for t in parse(drawn).iter(f"{NS}text")]


def boxes(drawn):
    """(left, bottom, right, top, text) of every level text, a character
    taken as 0.6 of its size."""
    out = []
    for x, y, size, anchor, rotated, text in texts(drawn):
        if rotated:
            continue
        width = 0.6 * size * len(text)
        left = {"start": x, "middle": x - width / 2, "end": x - width}[anchor]
        out.append((left, y - size, left + width, y, text))
    return out


def overlaps(found):
    return [(a[4], b[4]) for i, a in enumerate(found) for b in found[i + 1:]
            if a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]]


def shapes(drawn, tag, colour=None):
    """Every element of this tag (circle, rect, polyline), stroked or filled
    in `colour` where given."""
    return [e for e in parse(drawn).iter(f"{NS}{tag}")
            if colour is None or colour in (e.get("stroke"), e.get("fill"))]
