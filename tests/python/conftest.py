"""Shared by the Python tests: the project's python/ folder on the path, the
fixtures folder, and made-up exports."""

import json
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
FIXTURES = pathlib.Path(__file__).with_name("fixtures")
sys.path.insert(0, str(ROOT / "python"))
# Every run's context is read from a node where nothing else runs, so that no
# verdict depends on what else this machine (ctest's other tests among it)
# is doing. The tests of disturbance read the real /proc: real_context().
QUIET_NODE = FIXTURES / "quiet-node"
os.environ["MATMUL_PROCFS"] = str(QUIET_NODE / "proc")
os.environ["MATMUL_SYSFS"] = str(QUIET_NODE / "sys")


def real_context(environ=None):
    """An environment whose runs read this machine's own /proc and /sys."""
    env = dict(os.environ if environ is None else environ)
    env.pop("MATMUL_PROCFS", None)
    env.pop("MATMUL_SYSFS", None)
    return env


def alone_with(folder, program, *companions):
    """`program` linked into `folder` with only the companions named (files
    beside it, such as "matmul-bench-info"): the results tool finds there
    just the tools a test chose. Returns the program's path in `folder`."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    beside = os.path.dirname(str(program))
    for name in (os.path.basename(str(program)), *companions):
        os.symlink(os.path.join(beside, name), folder / name)
    return folder / os.path.basename(str(program))


def make_export(n, simple, blas, core="Haswell", **environment):
    """A schema-1 export of n runs whose times are BASE + 0..n-1 ms."""
    runs = [{"simple_ms": simple + i, "blas_ms": blas + i, "diff": 0.000151,
             "wall_ms": simple + blas + 100 + i, "outside_ms": 100.0, "peak_rss_mb": 122.0,
             "exit_status": 0, "simple_gflops": 12000 / (simple + i),
             "blas_gflops": 12000 / (blas + i), "speedup": (simple + i) / (blas + i)}
            for i in range(n)]
    return {"runs": runs, "summary": {},
            "environment": {"cpu_model": "Test CPU", "naive_variant": "x86-64-v3", **environment},
            "openblas": {"version": "OpenBLAS 0.3.29", "core": core}}


@pytest.fixture
def write_export(tmp_path):
    def write(name, *args, **kwargs):
        path = tmp_path / name
        path.write_text(json.dumps(make_export(*args, **kwargs)))
        return path
    return write
