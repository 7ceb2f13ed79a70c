"""The README's Python examples run as written, and pass mypy --strict with the package."""
import importlib.util
import os
import subprocess
import sys

import pytest

from conftest import HERE, PRELOAD, REPO, without_preload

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


def test_installed_package_finds_the_installed_server(tmp_path):
    build = os.environ.get("NORVE_BUILD_DIR")
    if not build:
        pytest.skip("NORVE_BUILD_DIR is not set")
    for component in ("python", "tools"):
        subprocess.run(["cmake", "--install", build, "--prefix", str(tmp_path), "--component",
                        component], check=True, capture_output=True)
    site = tmp_path / "lib/python3/dist-packages"
    server = tmp_path / "bin/norve-devserver"
    if PRELOAD:
        server.rename(str(server) + ".real")
        without_preload(str(server) + ".real", server)
    assert {p.name for p in (site / "norve").iterdir()} >= {
        "__init__.py", "aio.py", "testing.py", "py.typed", "_native.pyi"}
    env = {k: v for k, v in os.environ.items() if k not in ("NORVE_DEVSERVER", "PYTHONPATH")}
    (tmp_path / "empty").mkdir()  # a PATH where no norve-devserver is, whatever is installed
    env.update(PYTHONPATH=str(site), PATH=str(tmp_path / "empty"),
               **({"LD_PRELOAD": PRELOAD} if PRELOAD else {}))
    script = """if True:
        import norve, norve.testing
        print(norve.__file__)
        print(norve.testing.find_devserver())
        with norve.testing.LocalServer() as s, norve.Client(s.url, norve.Signer.generate()) as c:
            try:
                c.skeptic("nothing", "here")
            except norve.APIError as e:
                print(e.status)
        """
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=env, timeout=60)
    assert out.stdout.split() == [str(site / "norve/__init__.py"),
                                  str(tmp_path / "bin/norve-devserver"), "404"], out.stderr
    server.unlink()
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=env, timeout=60)
    assert out.returncode != 0
    assert "NORVE_DEVSERVER" in out.stderr and str(tmp_path / "bin") in out.stderr
    assert "PATH" in out.stderr
