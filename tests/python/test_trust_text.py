"""Text from nodes at every edge: the one rule (every character that can
hide or command is shown escaped, long strings are cut with a mark), and a
fleet of hostile names, CPU models and failure messages through every
file and line of the report: the console, Markdown, CSV, SVG, JUnit and
Prometheus."""

import csv
import io
import json
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

import node_exports
import svg_reading
from conftest import ROOT
from matmul_results import fleet, untrusted
from matmul_results.export import fleet_report, junit, prometheus, svg

TOOL = str(ROOT / "scripts" / "matmul-results")
# Each hostile: a terminal's escape, a bidirectional override, a line of
# its own, a formula, markup, a lone surrogate (JSON can carry one).
HOSTILE = ["\x1b[2J\x1b]0;owned\x07", "abc\u202etxt.exe", "x\nc2: returned: its retest passed",
           '=HYPERLINK("http://x")', "@sum(1+1)", "+cmd", "-cmd",
           "<script>alert(1)</script>", "<img src=x onerror=alert(1)>", "[a](javascript:x)",
           "a|b", "\ud800", "\u2028", "\x9b31m"]


def test_every_hidden_character_is_escaped_and_every_other_kept():
    everything = "".join(map(chr, range(0x110000)))
    shown = untrusted.plain(everything, limit=10 ** 8)
    assert untrusted.is_plain(shown) and shown.isascii() is False
    hidden = [ch for ch in everything if not untrusted.is_plain(ch)]
    # Controls (C0, DEL, C1), format characters, separators and surrogates.
    assert {"\x00", "\x1b", "\x7f", "\x9b", "\u200b", "\u202e", "\u2028", "\ud800",
            "\ufffe"} <= set(hidden)
    assert not {" ", "a", "é", "€", "中", "\U0001f600"} & set(hidden)
    kept = "".join(ch for ch in everything if untrusted.is_plain(ch))
    assert untrusted.plain(kept, limit=10 ** 8) == kept
    # Every shown text can be written as UTF-8 and parsed as XML, escaped.
    shown.encode("utf-8")
    ET.fromstring(f"<t a=\"{untrusted.xml(everything, 10 ** 8)}\">"
                  f"{untrusted.xml(everything, 10 ** 8)}</t>")


def test_long_text_is_cut_with_a_mark_that_says_how_much():
    shown = untrusted.plain("x" * 100_000, limit=200)
    assert shown == "x" * 200 + "…[99800 more characters]"
    # An escape is never cut in half.
    shown = untrusted.plain("\x1b" * 100, limit=10)
    assert shown.startswith("\\x1b\\x1b…[98 more")


def test_each_format_makes_the_text_inert():
    assert untrusted.markdown("<script>x</script> & [a](b) *c* `d` |") == (
        "&lt;script>x&lt;/script> &amp; \\[a\\](b) \\*c\\* \\`d\\` \\|")
    assert untrusted.markdown("threads 2 -> 1") == "threads 2 -> 1"
    for formula in ('=HYPERLINK("x")', "@sum", "+cmd", "-cmd", "=1+1"):
        assert untrusted.csv_cell(formula) == "'" + formula
    for number in ("-30.1 %", "+2.5", "-3", "1.5"):
        assert untrusted.csv_cell(number) == number
    assert untrusted.xml('<a b="c">&') == "&lt;a b=&quot;c&quot;&gt;&amp;"
    for refused in ("x\x1b", "a\nb", "", "n" * 256, " n1", "a/b", "..", "\ud800"):
        assert not untrusted.name_ok(refused), refused
    for named in ('=HYPERLINK("x")', "node-01.a_b", "n`touch x`"):
        assert untrusted.name_ok(named), named


def hostile_fleet():
    """Nodes named and described by HOSTILE, with a failing one whose
    message is hostile too, judged as a fleet."""
    nodes = [fleet.Node(name, "ok", cpu=name + " " + "Y" * 100_000, cores=2, simple_gbs=40.0 + i,
                        blas_gflops=120.0 + i, speedup=20.0, diff=0.0001, library=name,
                        kernels=name, threads=2, naive=name,
                        samples=[{"diff": 0.0001}])
             for i, name in enumerate(HOSTILE)]
    nodes.append(fleet.Node("fail1", "failed", "\x1b[31mboom\n=1+1", status=2))
    groups = fleet.judge(nodes)
    return nodes, groups


def _no_hidden(text):
    """No character a terminal, a spreadsheet or a parser would take for its own."""
    return all(untrusted.is_plain(line) for line in text.split("\n"))


def test_a_hostile_fleet_renders_inert_and_bounded_everywhere():
    nodes, groups = hostile_fleet()
    context = {"lines": [], "actions": ["\x1b[2Jn1: drained: x\ny"]}
    md = fleet_report.markdown(nodes, groups, {"slow_mads": 3, "slow_percent": 10}, context)
    console = fleet_report.text(nodes, groups, context)
    table = fleet_report.csv_table(nodes)
    chart = svg.render_fleet(nodes, groups)
    unit = junit.render(nodes, "run", "2026-12-13T00:00:00Z")
    prom = prometheus.render(nodes, {})
    for out in (md, console, table, chart, unit, prom):
        assert _no_hidden(out)
        out.encode("utf-8")  # no lone surrogate left to fail the write
        # 15 nodes, each with a 100 kB CPU model: every output stays small.
        assert len(out) < 200_000, len(out)
    assert "<script" not in md and "<img" not in md
    assert not re.search(r"(?<!\\)\]\(javascript", md) and "\\](javascript" in md
    # The console: one line per finding, none forged by a name's newline.
    assert not [line for line in console.splitlines() if line.startswith("c2: returned")]
    # CSV: no cell a spreadsheet would run.
    for row in csv.reader(io.StringIO(table)):
        assert not [cell for cell in row if cell and cell[0] in "=+-@" and not cell[1:2].isdigit()], row
    svg_reading.parse(chart)
    ET.fromstring(unit.encode())
    names = {row[0] for row in list(csv.reader(io.StringIO(table)))[1:]}
    assert "'=HYPERLINK(\"http://x\")" in names and "'@sum(1+1)" in names


def test_the_console_shows_what_a_run_folder_says_escaped(tmp_path):
    folder = tmp_path / "c"
    for name in ("c1", "c2", "c3"):
        node_exports.node_export(folder, name)
    data = node_exports.make("c4", cpu="\x1b[2J\x1b]0;owned\x07Xeon\nc1: returned")
    node_exports.write(folder, "c4", data)
    (folder / "nodes" / "c5.failed.json").write_text(json.dumps(
        {"node": "c5", "status": 2, "message": "\x1b[31mout of memory\x1b[0m"}))
    done = subprocess.run([sys.executable, TOOL, "cluster", "--report", str(folder)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 3, done.stderr
    assert "\x1b" not in done.stdout + done.stderr and "\x07" not in done.stdout
    assert "\\x1b[31mout of memory" in done.stdout
    assert not [line for line in done.stdout.splitlines() if line.startswith("c1: returned")]
    for name in ("cluster.md", "cluster.csv", "cluster.svg", "cluster.json"):
        assert "\x1b" not in (folder / name).read_text(), name
