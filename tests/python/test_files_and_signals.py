"""Where the results tool writes, and how it stops, as a user meets them:
an export through a symlink and into /dev/stdout, every bad path refused
before the first run, a failure late in the run that costs no other
export and no store entry, and SIGTERM or SIGHUP during `run` and `check`
leaving no process behind."""

import os
import signal
import sqlite3
import subprocess
import time

import pytest
from conftest import ROOT
from matmul_results import files, problem
from matmul_results.errors import Failure

TOOL = str(ROOT / "scripts" / "matmul-results")
REPORT = "".join(problem.REPORT_FORMATS).replace("\n", "\\n")


def program(folder, body=""):
    """A stand-in: `body` first, then the three lines of a fast run."""
    path = folder / "matmul-bench"
    path.write_text(f"#!/bin/sh\n{body}\nprintf '{REPORT}' 1000 100 0.00015\n")
    path.chmod(0o755)
    return path


def call(*args, timeout=120):
    return subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout)


def test_a_symlinks_target_gets_the_file_and_the_link_stays(tmp_path):
    (tmp_path / "real").mkdir()
    target = tmp_path / "real" / "r.md"
    target.write_text("old")
    target.chmod(0o640)
    link = tmp_path / "link.md"
    link.symlink_to(target)
    done = call("run", 1, "--export-markdown", link, program(tmp_path))
    assert done.returncode == 0, done.stderr
    assert link.is_symlink() and os.readlink(link) == str(target)
    assert target.read_text().startswith("**matmul-bench**")
    assert oct(target.stat().st_mode & 0o777) == "0o640"
    # A link to a file not there yet: made where the link points.
    dangling = tmp_path / "new.md"
    dangling.symlink_to(tmp_path / "real" / "made.md")
    assert call("run", 1, "--export-markdown", dangling, program(tmp_path)).returncode == 0
    made = (tmp_path / "real" / "made.md").read_text()
    assert dangling.is_symlink() and made.startswith("**matmul-bench**")
    assert sorted(p.name for p in (tmp_path / "real").iterdir()) == ["made.md", "r.md"]


def test_a_stream_is_written_into_never_replaced(tmp_path):
    done = call("run", 1, "--export-json", "/dev/stdout", program(tmp_path))
    assert done.returncode == 0, done.stderr
    assert '"schema_version": 4' in done.stdout and os.path.exists("/dev/stdout")
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    reader = subprocess.Popen(["cat", str(fifo)], stdout=subprocess.PIPE, text=True)
    done = call("run", 1, "--export-markdown", fifo, program(tmp_path))
    text = reader.communicate(timeout=60)[0]
    assert done.returncode == 0 and text.startswith("**matmul-bench**") and fifo.is_fifo()


@pytest.mark.parametrize("bad, says", [
    ("missing/r.json", "its folder"), ("folder", "a folder, not a file")])
@pytest.mark.parametrize("option", ["--export-json", "--export-markdown", "--plot",
                                    "--export-prometheus", "--store"])
def test_a_bad_path_is_refused_before_the_first_run(tmp_path, bad, says, option):
    (tmp_path / "folder").mkdir()
    counted = program(tmp_path, f'echo ran >>"{tmp_path}/ran"')
    done = call("run", 3, option, tmp_path / bad, counted)
    assert done.returncode == 2 and not (tmp_path / "ran").exists()
    (line,) = done.stderr.splitlines()
    assert str(tmp_path / bad) in line and says in line and ".tmp" not in line


def test_a_store_it_would_refuse_is_refused_before_the_first_run(tmp_path):
    counted = program(tmp_path, f'echo ran >>"{tmp_path}/ran"')
    (tmp_path / "corrupt.db").write_bytes(b"SQLite format 3\x00" + b"\x07" * 4000)
    done = call("run", 3, "--store", tmp_path / "corrupt.db", counted)
    assert done.returncode == 2 and "not a matmul-results store" in done.stderr, done.stderr
    assert done.stderr.count("\n") == 1 and not (tmp_path / "ran").exists()


def test_check_and_cluster_refuse_a_bad_path_before_any_work(tmp_path):
    (tmp_path / "folder").mkdir()
    counted = program(tmp_path, f'echo ran >>"{tmp_path}/ran"')
    done = call("check", "--node", "n1", "--export-prometheus", tmp_path / "folder", counted)
    assert done.returncode == 2 and str(tmp_path / "folder") in done.stderr
    done = call("cluster", "--report", tmp_path, "--export-junit", tmp_path / "no" / "j.xml")
    assert done.returncode == 2 and str(tmp_path / "no" / "j.xml") in done.stderr
    assert not (tmp_path / "ran").exists()


def test_an_export_that_fails_late_costs_nothing_else(tmp_path):
    # The folder of one export goes away while the program runs.
    (tmp_path / "gone").mkdir()
    stand_in = program(tmp_path, f'rm -rf "{tmp_path}/gone"')
    store = tmp_path / "s.db"
    done = call("run", 1, "--export-json", tmp_path / "gone" / "r.json", "--export-markdown",
                tmp_path / "r.md", "--store", store, stand_in)
    assert done.returncode == 1, done.stderr
    (said,) = [line for line in done.stderr.splitlines() if "not written" in line]
    assert said.startswith(f"matmul-results: {tmp_path / 'gone' / 'r.json'} not written")
    assert ".tmp" not in said
    assert (tmp_path / "r.md").read_text().startswith("**matmul-bench**")
    assert sqlite3.connect(store).execute("SELECT count(*) FROM runs").fetchone() == (1,)


def test_a_file_is_whole_or_untouched(tmp_path):
    path = tmp_path / "r.json"
    path.write_text("before")
    files.write(str(path), "after")
    assert path.read_text() == "after" and os.listdir(tmp_path) == ["r.json"]
    (tmp_path / "dir").mkdir()
    with pytest.raises(Failure, match=f"^{tmp_path / 'dir'} not written"):
        files.write(str(tmp_path / "dir"), "x")
    assert os.listdir(tmp_path / "dir") == []


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def _gone(pid, seconds=10):
    """Whether process `pid` has ended, waiting up to `seconds` for it."""
    deadline = time.monotonic() + seconds
    while _alive(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    return not _alive(pid)


def _signal_once_hanging(tool, pid_file, signum):
    """Sends `signum` to `tool` once its stand-in has written `pid_file` and
    hangs; (stdout, stderr) of the tool, which is killed if it outlives that."""
    try:
        deadline = time.monotonic() + 60
        while not pid_file.exists():
            assert time.monotonic() < deadline and tool.poll() is None, tool.stderr.read()
            time.sleep(0.05)
        time.sleep(0.2)  # the stand-in is in its sleep now
        tool.send_signal(signum)
        return tool.communicate(timeout=60)
    finally:
        if tool.poll() is None:
            tool.kill()


@pytest.mark.parametrize("command", ["run", "check"])
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP])
def test_a_stopping_signal_kills_the_program_and_leaves_nothing(tmp_path, command, signum):
    # The stand-in writes its pid, then hangs as a run that would take minutes.
    stand_in = program(tmp_path, f'echo $$ >"{tmp_path}/pid"\nsleep 300')
    extra = ["--node", "n1", "--export-prometheus", tmp_path / "n1.prom"] if command == "check" \
        else ["--export-json", tmp_path / "r.json"]
    tool = subprocess.Popen([TOOL, command, "1", *map(str, extra), str(stand_in)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, _ = _signal_once_hanging(tool, tmp_path / "pid", signum)
    assert tool.returncode == 128 + signum
    if command == "check":  # its one line, for the wrapper that reads it
        assert out == f"stopped: {signal.Signals(signum).name} came before a verdict\n"
    assert _gone(int((tmp_path / "pid").read_text())), "the program was left running"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["matmul-bench", "pid"]


def test_a_check_is_cut_at_its_budget_and_names_the_programs_own_reason(tmp_path):
    # The run would take half a minute: the check ends at its budget.
    stand_in = program(tmp_path, f'echo $$ >"{tmp_path}/pid"\nexec sleep 30')
    started = time.monotonic()
    done = call("check", "1", "--no-cores", "--node", "n1", "--budget", "3", stand_in)
    took = time.monotonic() - started
    assert done.returncode == 1 and took < 5, (took, done.stderr)
    assert done.stdout.startswith("mmb: failed status 124; faulty: the run failed with status "
                                  "124; faulty: the check took 3 s, its budget 3 s")
    assert _gone(int((tmp_path / "pid").read_text()), 5)
    # A failing run: the line carries what the program said.
    failing = program(tmp_path, "echo 'matmul-bench: out of memory: test' >&2; exit 2")
    done = call("check", "1", "--no-cores", "--node", "n1", failing)
    assert done.returncode == 1 and done.stdout.count("\n") == 1
    assert "status 2" in done.stdout and "out of memory: test" in done.stdout, done.stdout


def test_timeout_ends_a_run_with_its_program(tmp_path):
    stand_in = program(tmp_path, f'echo $$ >"{tmp_path}/pid"\nsleep 300')
    done = subprocess.run(["timeout", "3", TOOL, "run", "1", str(stand_in)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 124  # timeout's own: it sent SIGTERM
    assert _gone(int((tmp_path / "pid").read_text()))


def _children(pid, name):
    """The pids of the living processes called `name` whose parent is `pid`."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8") as f:
                comm, rest = f.read().split(" (", 1)[1].rsplit(")", 1)
        except (OSError, ValueError):
            continue
        state, parent = rest.split()[:2]
        if parent == str(pid) and comm == name[:15] and state != "Z":
            found.append(int(entry))
    return found


def _started(tool, name, seconds=60):
    """The pid of the tool's child `name`, once it runs."""
    deadline = time.monotonic() + seconds
    while not _children(tool.pid, name):
        assert time.monotonic() < deadline and tool.poll() is None, f"no {name} started"
        time.sleep(0.02)
    return _children(tool.pid, name)[0]


@pytest.mark.parametrize("command, how", [
    ("check", "timeout"),  # timeout -s KILL, as the program's health check may meet it
    ("run", "alone"),  # the tool's pid alone, as an OOM killer picks it
    ("cores", "alone")])  # a companion tool, not the program, is the child
def test_sigkill_of_the_tool_takes_its_program_with_it(tmp_path, command, how):
    # The program (for cores, the screen) writes its pid and hangs as itself.
    hang = f'echo $$ >"{tmp_path}/pid"\nexec sleep 300'
    stand_in = program(tmp_path, hang)
    if command == "cores":
        (tmp_path / "matmul-cores").write_text(f"#!/bin/sh\n{hang}\n")
        (tmp_path / "matmul-cores").chmod(0o755)
    args = {"run": ["1", "--no-cores"], "check": ["1", "--no-cores", "--node", "n1"],
            "cores": []}[command]
    # timeout -s KILL sends it to the tool's process group, as Slurm may;
    # "alone", to the tool's pid. The program's session is its own.
    wrap = ["timeout", "-s", "KILL", "60"] if how == "timeout" else []
    tool = subprocess.Popen([*wrap, TOOL, command, *args, str(stand_in)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while not (tmp_path / "pid").exists() or not (tmp_path / "pid").read_text():
            assert time.monotonic() < deadline and tool.poll() is None
            time.sleep(0.02)
        child = int((tmp_path / "pid").read_text())
        if wrap:
            os.killpg(tool.pid, signal.SIGKILL)
        else:
            tool.send_signal(signal.SIGKILL)
        tool.wait(timeout=30)
        assert _gone(child, 5), "the program outlived the tool"
    finally:
        if tool.poll() is None:
            tool.kill()


@pytest.mark.skipif(not os.environ.get("MATMUL_BENCH"),
                    reason="CTest names the built program (MATMUL_BENCH)")
def test_sigkill_of_the_tool_takes_the_real_program_with_it():
    tool = subprocess.Popen([TOOL, "run", "3", "--no-cores", os.environ["MATMUL_BENCH"]],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        child = _started(tool, "matmul-bench")
        tool.send_signal(signal.SIGKILL)
        tool.wait(timeout=30)
        assert _gone(child, 5), "matmul-bench outlived the tool"
    finally:
        if tool.poll() is None:
            tool.kill()


def test_an_interrupt_keeps_the_rounds_measured(tmp_path):
    # Four rounds; the stand-in hangs in its third, and SIGINT comes then.
    count = tmp_path / "count"
    stand_in = program(tmp_path, f'k=$(( $(cat "{count}" 2>/dev/null || echo 0) + 1 ))\n'
                                 f'echo $k >"{count}"\n'
                                 f'[ $k -lt 3 ] || {{ echo $$ >"{tmp_path}/pid"; sleep 300; }}')
    tool = subprocess.Popen([TOOL, "run", "4", "--export-json", str(tmp_path / "r.json"),
                             "--export-markdown", str(tmp_path / "r.md"), "--store",
                             str(tmp_path / "s.db"), str(stand_in)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    _, err = _signal_once_hanging(tool, tmp_path / "pid", signal.SIGINT)
    assert tool.returncode == 130, err
    (said,) = [line for line in err.splitlines() if "interrupted" in line]
    assert "interrupted after 2 of 4 rounds" in said
    import json
    data = json.loads((tmp_path / "r.json").read_text())
    assert len(data["runs"]) == 2 and data["interrupted"] == {
        "rounds": 2, "of": 4, "signal": "SIGINT"}
    assert "**Interrupted** (SIGINT) after 2 of 4 rounds" in (tmp_path / "r.md").read_text()
    assert not (tmp_path / "s.db").exists()
    assert _gone(int((tmp_path / "pid").read_text()))
