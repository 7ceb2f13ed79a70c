"""A local assertion server for tests: norve-devserver on a free port, its store in memory.

    import norve, norve.testing

    with norve.testing.LocalServer() as server:
        client = norve.Client(server.url, norve.Signer.generate())

With pytest, `pytest_plugins = ["norve.testing"]` in conftest.py gives the fixture local_server
(a fresh server for each test).

The program is found through the environment variable NORVE_DEVSERVER, then next to this
package's installation (PREFIX/bin for PREFIX/lib/python3/dist-packages/norve), then on PATH.
"""

from __future__ import annotations

import collections
import os
import selectors
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path
from typing import Any, Deque, Iterator, List, Optional, Sequence

__all__ = ["LocalServer", "find_devserver", "local_server"]

_PROGRAM = "norve-devserver"
_MARK = "listening on 127.0.0.1:"


def find_devserver() -> str:
    """The norve-devserver to run: $NORVE_DEVSERVER, PREFIX/bin, or PATH (FileNotFoundError
    naming all three when none has it)."""
    env = os.environ.get("NORVE_DEVSERVER")
    if env:
        if os.access(env, os.X_OK) and os.path.isfile(env):
            return env
        raise FileNotFoundError(f"norve.testing: NORVE_DEVSERVER={env} is not an executable file")
    prefix_bin = Path(__file__).resolve().parents[4] / "bin"
    candidate = prefix_bin / _PROGRAM
    if os.access(candidate, os.X_OK) and candidate.is_file():
        return str(candidate)
    on_path = shutil.which(_PROGRAM)
    if on_path:
        return on_path
    raise FileNotFoundError(
        f"norve.testing: {_PROGRAM} not found: looked at $NORVE_DEVSERVER (unset), "
        f"{candidate} and PATH; install norve-tools or set NORVE_DEVSERVER to the program")


class LocalServer:
    """norve-devserver on 127.0.0.1, a port of its own, everything in memory.

        with LocalServer() as server:
            ... server.url ...            # "http://127.0.0.1:PORT"

    args are extra flags (such as ["--threads", "2"]); startup_timeout is in seconds.
    """

    def __init__(self, *, program: Optional[str] = None, args: Sequence[str] = (),
                 startup_timeout: float = 10.0) -> None:
        self._process: Optional[subprocess.Popen[bytes]] = None
        self.program = program or find_devserver()
        self.args = list(args)
        self.startup_timeout = startup_timeout
        self.port = 0
        self._output: Deque[str] = collections.deque(maxlen=200)
        self._reader: Optional[threading.Thread] = None

    @property
    def url(self) -> str:
        """The server's base URL, http://127.0.0.1:PORT."""
        if not self.port:
            raise RuntimeError("norve.testing: the server is not running")
        return f"http://127.0.0.1:{self.port}"

    @property
    def output(self) -> List[str]:
        """The server's last lines of standard error."""
        return list(self._output)

    def start(self) -> LocalServer:
        """Starts the server and waits for its start-up line."""
        command = [self.program, "--listen", "127.0.0.1:0", "--quiet", *self.args]
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        self._process = process
        assert process.stderr is not None
        deadline = time.monotonic() + self.startup_timeout
        text = b""
        with selectors.DefaultSelector() as sel:
            sel.register(process.stderr, selectors.EVENT_READ)
            while _MARK.encode() not in text or not text.split(_MARK.encode(), 1)[1].count(b"\n"):
                left = deadline - time.monotonic()
                chunk = os.read(process.stderr.fileno(), 4096) if left > 0 and sel.select(left) \
                    else b""
                if not chunk:
                    self.stop()
                    said = text.decode(errors="replace").strip()
                    raise RuntimeError(f"norve.testing: {self.program} did not start"
                                       + (f": {said}" if said else ""))
                text += chunk
        self._output.extend(text.decode(errors="replace").splitlines())
        self.port = int(text.split(_MARK.encode(), 1)[1].split(b"\n", 1)[0])
        # Standard error is read on, so that the server never waits on a full pipe.
        self._reader = threading.Thread(target=self._drain, args=(process,), daemon=True,
                                        name="norve-devserver output")
        self._reader.start()
        return self

    def _drain(self, process: subprocess.Popen[bytes]) -> None:
        assert process.stderr is not None
        for line in process.stderr:
            self._output.append(line.decode(errors="replace").rstrip("\n"))

    def stop(self, timeout: float = 10.0) -> None:
        """Stops the server (SIGTERM, then SIGKILL after timeout seconds)."""
        process, self._process = self._process, None
        self.port = 0
        if process is None:
            return
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if self._reader is not None:
            self._reader.join(timeout)
            self._reader = None
        if process.stderr is not None:
            process.stderr.close()

    def __enter__(self) -> LocalServer:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def __del__(self) -> None:
        if self._process is not None and self._process.poll() is None:
            self._process.kill()
            self._process.wait()


try:
    import pytest
except ImportError:  # the fixture is for pytest only
    pass
else:
    @pytest.fixture
    def local_server() -> Iterator[LocalServer]:
        """A fresh norve-devserver for one test; its .url is the base URL."""
        with LocalServer() as server:
            yield server


def __getattr__(name: str) -> Any:
    if name == "local_server":
        raise AttributeError("norve.testing.local_server is a pytest fixture; install pytest")
    raise AttributeError(name)
