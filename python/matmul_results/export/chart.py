"""The charts' canvas: SVG written by the tool itself, with axes, lines,
boxes, points and text. Every text is XML-escaped and cut by the one rule
for text from elsewhere (untrusted.py), so a node's name or CPU model is
only ever character data: nothing here hands text to a program or an
interpreter, and a chart's size is bounded by what it draws."""

import math

from .. import untrusted

# What a label shows of a name, a CPU model or a title.
LABEL_LIMIT = 90
# A character's width, as a share of its font size (sans, on average).
CHAR_WIDTH = 0.6
FONT = "sans-serif"
COLOURS = ("#1b9e77", "#d95f02", "#7570b3", "#e7298a", "#66a61e", "#e6ab02")


def _n(value):
    """A coordinate, short."""
    return f"{value:.2f}".rstrip("0").rstrip(".")


def width_of(text, size):
    """About how wide `text` is drawn at `size`."""
    return CHAR_WIDTH * size * len(text)


class Canvas:
    def __init__(self, width, height):
        self.width, self.height = width, height
        self.items = []

    def text(self, x, y, text, size=12, anchor="start", rotate=None, colour="black",
             weight=None, limit=LABEL_LIMIT):
        """A line of text whose baseline starts (or centres, or ends) at x, y."""
        turn = f' transform="rotate({_n(rotate)} {_n(x)} {_n(y)})"' if rotate else ""
        bold = f' font-weight="{weight}"' if weight else ""
        self.items.append(f'<text x="{_n(x)}" y="{_n(y)}" font-size="{_n(size)}" '
                          f'text-anchor="{anchor}" fill="{colour}"{bold}{turn}>'
                          f'{untrusted.xml(text, limit)}</text>')

    def line(self, points, colour="black", width=1.0, dash=None, opacity=None):
        """A line through `points` [(x, y)]."""
        if len(points) < 2:
            return
        path = " ".join(f"{_n(x)},{_n(y)}" for x, y in points)
        self.items.append(f'<polyline points="{path}" fill="none" stroke="{colour}" '
                          f'stroke-width="{_n(width)}"'
                          + (f' stroke-dasharray="{dash}"' if dash else "")
                          + (f' stroke-opacity="{opacity}"' if opacity else "") + "/>")

    def rect(self, x, y, w, h, fill="none", stroke="black", opacity=None, width=1.0):
        self.items.append(f'<rect x="{_n(x)}" y="{_n(y)}" width="{_n(max(w, 0))}" '
                          f'height="{_n(max(h, 0))}" fill="{fill}" stroke="{stroke}" '
                          f'stroke-width="{_n(width)}"'
                          + (f' fill-opacity="{opacity}"' if opacity else "") + "/>")

    def point(self, x, y, shape="circle", colour="black", size=4.0, fill=None):
        """A marker: a filled circle or square, an open ring, or a cross."""
        fill = colour if fill is None else fill
        if shape == "square":
            self.rect(x - size, y - size, 2 * size, 2 * size, fill, colour)
        elif shape == "cross":
            self.line([(x - size, y - size), (x + size, y + size)], colour, 2)
            self.line([(x - size, y + size), (x + size, y - size)], colour, 2)
        else:
            self.items.append(f'<circle cx="{_n(x)}" cy="{_n(y)}" r="{_n(size)}" '
                              f'fill="{fill}" stroke="{colour}" stroke-width="2"/>')

    def svg(self):
        return ("<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"no\"?>\n"
                f'<svg xmlns="http://www.w3.org/2000/svg" width="{self.width}" '
                f'height="{self.height}" viewBox="0 0 {self.width} {self.height}" '
                f'font-family="{FONT}">\n'
                f'<rect width="{self.width}" height="{self.height}" fill="white"/>\n'
                + "\n".join(self.items) + "\n</svg>\n")


# No figure of this product comes near it (a petaflop per second is 10^6
# GFLOP/s): a value beyond, from a store's row, is not drawn.
DRAWN_MAX = 1e15


def finite(value):
    """Whether `value` is a number a chart can draw."""
    return (isinstance(value, (int, float)) and not isinstance(value, bool)
            and math.isfinite(value) and abs(value) <= DRAWN_MAX)


def _linear_ticks(low, high, count=6):
    span = high - low
    if span <= 0:
        return [low]
    raw = span / count
    step = 10 ** math.floor(math.log10(raw))
    step *= next(m for m in (1, 2, 5, 10) if raw <= m * step)
    first = math.ceil(low / step - 1e-9) * step
    return [first + i * step for i in range(int((high - first) / step + 1e-9) + 1)]


def tick_label(value):
    """A tick's number as people write it: 0.1, 1, 20, 1000."""
    if value == 0:
        return "0"
    if abs(value) >= 1e6 or abs(value) < 1e-3:
        return f"{value:.0e}"
    return f"{value:.6g}"


class Axis:
    """Data to pixels: `low`..`high` onto `start`..`end` (y grows down)."""

    def __init__(self, low, high, start, end, log=False):
        if log:
            low, high = max(low, 1e-300), max(high, low * 10)
        elif high <= low:
            high = low + (abs(low) or 1.0)
        self.low, self.high, self.start, self.end, self.log = low, high, start, end, log

    def __call__(self, value):
        if self.log:
            f = (math.log10(value) - math.log10(self.low)) / (
                math.log10(self.high) - math.log10(self.low))
        else:
            f = (value - self.low) / (self.high - self.low)
        return self.start + f * (self.end - self.start)

    def ticks(self):
        if not self.log:
            return _linear_ticks(self.low, self.high)
        first, last = math.ceil(math.log10(self.low)), math.floor(math.log10(self.high))
        step = max(1, math.ceil((last - first + 1) / 10))
        return [10.0 ** e for e in range(first, last + 1, step)]


class Plot:
    """A frame with an x axis and one or two y axes, its grid and labels."""

    def __init__(self, canvas, box, x, y, y2=None):
        self.canvas, self.box = canvas, box  # box: (left, top, right, bottom)
        self.x, self.y, self.y2 = x, y, y2

    @classmethod
    def make(cls, canvas, box, x_range, y_range, y2_range=None, log_x=False, log_y=False):
        left, top, right, bottom = box
        return cls(canvas, box, Axis(*x_range, left, right, log_x),
                   Axis(*y_range, bottom, top, log_y),
                   Axis(*y2_range, bottom, top) if y2_range else None)

    def inside(self, px, py):
        left, top, right, bottom = self.box
        return left - 0.5 <= px <= right + 0.5 and top - 0.5 <= py <= bottom + 0.5

    def frame(self, x_label=None, y_label=None, y2_label=None, x_ticks=True, grid_x=True):
        c, (left, top, right, bottom) = self.canvas, self.box
        for value in self.y.ticks():
            py = self.y(value)
            c.line([(left, py), (right, py)], "#bbbbbb", 0.6, "3,3")
            c.text(left - 6, py + 4, tick_label(value), 11, "end")
        if self.y2:
            for value in self.y2.ticks():
                c.text(right + 6, self.y2(value) + 4, tick_label(value), 11)
        if x_ticks:
            for value in self.x.ticks():
                px = self.x(value)
                if grid_x:
                    c.line([(px, top), (px, bottom)], "#bbbbbb", 0.6, "3,3")
                c.text(px, bottom + 16, tick_label(value), 11, "middle")
        c.rect(left, top, right - left, bottom - top)
        if x_label:
            c.text((left + right) / 2, bottom + 38, x_label, 12, "middle")
        if y_label:
            c.text(left - 46, (top + bottom) / 2, y_label, 12, "middle", rotate=-90)
        if y2_label:
            c.text(right + 50, (top + bottom) / 2, y2_label, 12, "middle", rotate=90)


def spread(values, gap):
    """Label heights for sorted `values`, each at least `gap` from the one
    below, as close to its own value as that allows."""
    out = []
    for v in values:
        out.append(max(v, out[-1] + gap) if out else v)
    return out


def legend(canvas, x, y, entries, size=11):
    """Entries [(text, draw(x, y))] in a column from y down: each sample
    drawn from x on, its text ending just before it."""
    for i, (label, draw) in enumerate(entries):
        row = y + i * (size + 7)
        canvas.text(x - 8, row + 4, label, size, "end")
        draw(x, row)
