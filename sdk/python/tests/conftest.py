import itertools
import json
import os
import pathlib
import sys
import tempfile

import pytest

import norve


pytest_plugins = ["norve.testing"]

# A sanitizer build preloads its runtime into python3; the programs the tests start are
# instrumented on their own and must not get it, the python3 children must.
PRELOAD = os.environ.pop("LD_PRELOAD", None)


def without_preload(program, wrapper):
    """Writes at wrapper a program that runs program without LD_PRELOAD (a python3 child that
    starts the local server itself passes its environment on)."""
    wrapper = pathlib.Path(wrapper)
    wrapper.write_text(f'#!/bin/sh\nexec /usr/bin/env -u LD_PRELOAD "{program}" "$@"\n')
    wrapper.chmod(0o755)
    return str(wrapper)


if PRELOAD and os.environ.get("NORVE_DEVSERVER"):
    os.environ["NORVE_DEVSERVER"] = without_preload(
        os.environ["NORVE_DEVSERVER"], tempfile.mkdtemp(prefix="norve-test-") + "/devserver")
HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
REPO = HERE.parents[2]
VECTORS = json.loads((REPO / "sdk/norve/conformance/vectors.json").read_text())
SOURCE = "33" * 32
_count = itertools.count()


@pytest.fixture(scope="session")
def server():
    """One local server for the tests that only need a working peer."""
    from norve.testing import LocalServer
    with LocalServer() as s:
        yield s


@pytest.fixture(scope="session")
def signer():
    return norve.Signer.from_seed(VECTORS["signer"]["seed"])


def claim(subject="Semaglutide", predicate="muscle_effect", **fields):
    """A valid assertion never stored before (its object is new each time)."""
    fields.setdefault("object", norve.ObjectValue.text(f"value-{os.getpid()}-{next(_count)}"))
    fields.setdefault("source_hash", SOURCE)
    return norve.Assertion(subject=subject, predicate=predicate, **fields)
