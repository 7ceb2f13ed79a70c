"""The README's Python examples run as written, and pass mypy --strict with the package."""
import importlib.util
import os
import subprocess
import sys

import pytest

from conftest import HERE, PRELOAD, REPO

EXAMPLES = sorted((HERE.parent / "examples").glob("*.py"))


@pytest.mark.parametrize("example", EXAMPLES, ids=lambda p: p.name)
def test_example_runs_and_is_in_the_readme(example):
    assert example.read_text() in (REPO / "README.md").read_text()
    env = dict(os.environ, **({"LD_PRELOAD": PRELOAD} if PRELOAD else {}))
    out = subprocess.run([sys.executable, str(example)], capture_output=True, text=True,
                         timeout=60, env=env)
    assert out.returncode == 0, out.stderr
    assert "stored" in out.stdout


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="python3-mypy is missing")
def test_mypy_strict(tmp_path):
    package = os.path.dirname(importlib.util.find_spec("norve").origin)
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir",
         str(tmp_path), *map(str, EXAMPLES), package],
        capture_output=True, text=True, timeout=240,
        env=dict(os.environ, MYPYPATH=os.path.dirname(package)))
    assert out.returncode == 0, out.stdout + out.stderr
