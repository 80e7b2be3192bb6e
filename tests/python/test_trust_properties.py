"""Everything that reads a file, tried on mutations of real ones (Debian's
python3-hypothesis): a real node export (with its core screen, run
contexts, accuracy and fingerprint) whose values, keys, node name or whole
text are replaced by hostile ones, reported beside two sound nodes; and a
real store whose rows are. Each either loads and renders, with no hidden
character, no markup of its own and bounded sizes, or is refused as one
node's finding: never a traceback, never a process started, and never the
end of another node's report."""

import contextlib
import copy
import io
import json
import math
import os
import pathlib
import sqlite3
import subprocess
import tempfile
import xml.etree.ElementTree as ET

import pytest

hypothesis = pytest.importorskip("hypothesis", reason="Debian's python3-hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import svg_reading  # noqa: E402
from conftest import FIXTURES  # noqa: E402
from matmul_results import fleet, model, report, store, trend, untrusted  # noqa: E402
from matmul_results.errors import Failure  # noqa: E402
from matmul_results.export import svg, table  # noqa: E402

BASE = json.loads((FIXTURES / "node-export-zen4-2026-12-13.json").read_text())
# At least a thousand of each, the same ones every run (a failure is found
# again); MATMUL_PROPERTY_EXAMPLES asks for more, locally.
EXAMPLES = int(os.environ.get("MATMUL_PROPERTY_EXAMPLES", "1000"))
SETTINGS = settings(max_examples=EXAMPLES, deadline=None, derandomize=True, database=None,
                    suppress_health_check=list(HealthCheck))
# What any output may hold at most, for three nodes (one with 100 kB strings).
OUTPUT_MAX = 300_000

HOSTILE = ["Xeon `touch made`", "Xeon\nsystem 'touch made'\n", "\x1b[2J\x1b]0;x\x07",
           '=HYPERLINK("http://x")', "@sum", "+cmd", "-cmd", "<script>x</script>",
           "<img src=x onerror=y>", "[a](javascript:x)", "a|b", "\ud800", "\u202e", "c2",
           "", " ", "nan", "-inf", "1e308", "../../etc/passwd"]
text = st.one_of(st.sampled_from(HOSTILE), st.text(max_size=20),
                 st.sampled_from(["Y", "\x1b", "`", "\n", "<"]).map(lambda c: c * 100_000))
number = st.one_of(st.floats(), st.integers(min_value=-2 ** 70, max_value=2 ** 70),
                   st.sampled_from([0, -1, 1e308, -1e308, 1e-308, 5e-324]))
scalar = st.one_of(st.none(), st.booleans(), number, text)
value = st.recursive(scalar, lambda inner: st.one_of(
    st.lists(inner, max_size=3), st.dictionaries(st.text(max_size=8), inner, max_size=3)),
    max_leaves=6)


def _paths(data, at=()):
    """Every path into `data`: its keys and indices, the longest first."""
    found = [at]
    if isinstance(data, dict):
        for key, item in data.items():
            found += _paths(item, at + (key,))
    elif isinstance(data, list):
        for i, item in enumerate(data[:3]):
            found += _paths(item, at + (i,))
    return found


PATHS = _paths(BASE)[1:]


def _mutated(data, path, how, new):
    data = copy.deepcopy(data)
    *parent_path, last = path
    parent = data
    for step in parent_path:
        parent = parent[step]
    if how == "delete" and isinstance(parent, dict):
        del parent[last]
    else:
        parent[last] = new
    return data


@st.composite
def hostile_exports(draw):
    """The text of a node's file: the real export with one to three values
    replaced or keys deleted, or its node or job changed; or text that is
    no JSON, or JSON nested past any bound."""
    kind = draw(st.sampled_from(["values", "values", "values", "node", "raw"]))
    if kind == "raw":
        return draw(st.one_of(
            st.integers(33, 5000).map(lambda n: '{"runs": ' + "[" * n + "]" * n + "}"),
            st.binary(max_size=64).map(lambda b: b.decode("latin-1")),
            st.integers(1, len(json.dumps(BASE)) - 1).map(lambda n: json.dumps(BASE)[:n])))
    data = copy.deepcopy(BASE)
    if kind == "node":
        data["node"] = draw(st.one_of(text, value))
    else:
        for _ in range(draw(st.integers(1, 3))):
            paths = _paths(data)[1:]
            path = draw(st.sampled_from(paths)) if paths else ("x",)
            data = _mutated(data, path, draw(st.sampled_from(["replace", "delete"])),
                            draw(value))
    return json.dumps(data)


def _file_name(name):
    """Whether a file can be called `name` (its surrogates those of bytes
    that are no UTF-8, as os.listdir gives them back)."""
    try:
        raw = name.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        return False
    return (b"/" not in raw and b"\x00" not in raw and name not in (".", "..")
            and len(raw) < 200 and not name.startswith(".") and name not in ("c1", "c2"))


file_names = st.one_of(st.just("c3"), st.sampled_from(HOSTILE + ["\udcff"]),
                       st.text(min_size=1, max_size=40)).filter(_file_name)


@contextlib.contextmanager
def no_process():
    """Any process started in the block fails the test."""
    def refuse(*args, **kwargs):
        raise AssertionError(f"a process was started: {args[:1]}")
    before = subprocess.Popen
    subprocess.Popen = refuse
    try:
        yield
    finally:
        subprocess.Popen = before


def shown_well(name, text):
    """What a person, a spreadsheet, a browser or a parser reads: no hidden
    character, no markup of a node's own, bounded."""
    assert len(text) <= OUTPUT_MAX, (name, len(text))
    text.encode("utf-8")
    for line in text.split("\n"):
        assert untrusted.is_plain(line.replace("\t", " ")), (name, line[:200])
    if name.endswith(".md"):
        assert "<" not in text, name
    if name.endswith((".svg", ".xml")):
        ET.fromstring(text.encode())


def sound(folder, name):
    node = copy.deepcopy(BASE)
    node["node"] = name
    (folder / "nodes" / f"{name}.json").write_text(json.dumps(node))


@SETTINGS
@given(export=hostile_exports(), name=file_names)
def test_a_hostile_export_renders_inert_or_is_one_refusal(export, name):
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp) / "c"
        (out / "nodes").mkdir(parents=True)
        sound(out, "c1")
        sound(out, "c2")
        with open(os.fsencode(out / "nodes") + b"/" + os.fsencode(name) + b".json", "wb") as f:
            f.write(export.encode("utf-8", "surrogatepass"))
        said = io.StringIO()
        options = report.Options(export_prometheus=str(out / "m.prom"),
                                 export_junit=str(out / "j.xml"))
        with no_process(), contextlib.redirect_stdout(said), contextlib.redirect_stderr(said):
            status = report.report(str(out), None, {}, {}, options)
        assert status in (0, 1, 3, 5)
        rows = {n["name"]: n for n in json.loads((out / "cluster.json").read_text())["nodes"]}
        assert rows["c1"]["state"] == rows["c2"]["state"] == "ok"
        assert rows["c1"]["flags"] == rows["c2"]["flags"] == []
        for written in ("cluster.md", "cluster.csv", "cluster.json", "cluster.svg", "m.prom",
                        "j.xml"):
            if (out / written).exists():
                shown_well(written, (out / written).read_text())
        shown_well("console", said.getvalue())


_STORE = []


def _stored(tmp):
    """A real store, made once and copied for each example: three runs of
    the sound export on three nodes."""
    path = pathlib.Path(tmp) / "s.db"
    if _STORE:
        path.write_bytes(_STORE[0])
        return path
    with store.Store(str(path)) as s:
        for run in range(3):
            nodes = []
            for name in ("c1", "c2", "c3"):
                data = copy.deepcopy(BASE)
                for r in data["runs"]:
                    r["simple_ms"] *= 1 + 0.01 * run
                nodes.append(fleet.from_result(name, model.from_dict(data)))
            groups = fleet.judge(nodes)
            s.add(f"k{run}", f"2026-12-0{run + 1}T00:00:00Z", "cluster", "x", nodes, groups)
    _STORE.append(path.read_bytes())
    return path


COLUMNS = ("node", "grp", "state", "configuration", "simple_gbs", "blas_gflops", "simple_ms",
           "diff", "flags", "figures", "notes", "findings", "cores")
finding_json = st.lists(st.dictionaries(
    st.sampled_from(["kind", "figure", "value", "unit", "against", "against_value", "change",
                     "rule", "detail", "text", "cpu", "said"]),
    st.one_of(scalar, st.sampled_from(["slow", "regressed", "faulty", "why", "core slow",
                                       "simple", "blas", "cpu"]))), max_size=3).map(json.dumps)
cell = st.one_of(scalar.filter(lambda v: not isinstance(v, float) or math.isfinite(v)),
                 value.map(json.dumps), finding_json, st.binary(max_size=16),
                 # Text that is no UTF-8, as another program may have written it.
                 st.binary(min_size=1, max_size=16).map(lambda b: ("text", b)))


@SETTINGS
@given(rows=st.lists(st.tuples(st.integers(1, 9), st.sampled_from(COLUMNS), cell), min_size=1,
                     max_size=3))
def test_a_hostile_store_row_reads_renders_and_judges(rows):
    with tempfile.TemporaryDirectory() as tmp:
        path = _stored(tmp)
        conn = sqlite3.connect(path)
        for rowid, column, new in rows:
            if isinstance(new, int) and abs(new) >= 2 ** 63:
                new = str(new)
            cast = "?"
            if isinstance(new, tuple):
                cast, new = "CAST(? AS TEXT)", new[1]
            try:
                conn.execute(f"UPDATE results SET {column} = {cast} WHERE rowid = ?",
                             (new, rowid))
            except (sqlite3.IntegrityError, UnicodeEncodeError):
                pass  # what SQLite itself refuses cannot be in a store
        conn.commit()
        conn.close()
        with no_process(), store.Store(str(path), create=False) as s:
            names = [n for (n,) in s.conn.execute("SELECT DISTINCT node FROM results")]
            series = []
            # A node or group with no run to show is refused in one line.
            for title, read in ([(f"node {n}", lambda n=n: trend.node_series(s, n))
                                 for n in names]
                                + [(f"group {g}", lambda g=g: trend.group_series(s, g))
                                   for g in s.groups()]):
                try:
                    series.append((title, read()))
                except Failure:
                    pass
            for title, entries in series:
                head = trend.header(entries)
                shown_well("history", table.text(head, trend.rows(entries)))
                svg_reading.parse(svg.render_history(f"history of {title}", entries))
                shown_well("history.svg", svg.render_history(f"history of {title}", entries))
            for name in names:
                if isinstance(name, str):
                    history = s.node_history(name)
                    node = fleet.Node(name, "ok", cpu="AMD EPYC", cores=2, simple_gbs=30.0,
                                      blas_gflops=100.0)
                    fleet.history.judge_node(node, history, ("median", 5))
                    for finding in node.flags + node.notes:
                        shown_well("finding", untrusted.plain(finding.text))
