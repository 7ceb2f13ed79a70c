"""Promises that need a process of their own: Ctrl-C, fork, and exit with calls in flight."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import PRELOAD
from scripted import SILENT, Scripted

PRELUDE = textwrap.dedent("""
    import os, sys, norve
    def claim(i):
        return norve.Assertion(subject="P", predicate="p", source_hash="33" * 32,
                               object=norve.ObjectValue.text(f"{os.getpid()}-{i}"))
""")


def start(script, *args):
    env = dict(os.environ, **({"LD_PRELOAD": PRELOAD} if PRELOAD else {}))
    return subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(script), *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def finish(child, timeout=30):
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        pytest.fail(f"the child hung\n{out}\n{err}")
    assert child.returncode == 0, err
    return out


@pytest.mark.parametrize("call", [
    "client.skeptic('s', 'p')",
    "client.assert_(claim(0))",
    "client.assert_all([claim(i) for i in range(3)])",
])
def test_ctrl_c_stops_a_synchronous_call(call):
    with Scripted([SILENT]) as peer:
        child = start(f"""
            client = norve.Client(sys.argv[1], norve.Signer.generate(), timeout=30)
            print("ready", flush=True)
            try:
                {call}
            except KeyboardInterrupt:
                print("interrupted", flush=True)
            """, peer.url)
        assert child.stdout.readline() == "ready\n"
        deadline = time.monotonic() + 10
        while not peer.targets and time.monotonic() < deadline:
            time.sleep(0.005)
        time.sleep(0.05)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline()
        took = time.monotonic() - sent
        assert line == "interrupted\n", child.stderr.read()
        assert peer.ended.wait(5)  # the call was stopped: its connection went away
        finish(child)
    print(f"KeyboardInterrupt {took * 1000:.1f} ms after SIGINT")
    assert took < 1.0  # far below the call's 30 s limit


def test_a_signal_handler_of_ones_own_still_runs():
    with Scripted([SILENT]) as peer:
        child = start("""
            import signal
            got = []
            signal.signal(signal.SIGINT, lambda *a: got.append(1))
            client = norve.Client(sys.argv[1], norve.Signer.generate(), timeout=30)
            print("ready", flush=True)
            try:
                client.skeptic("s", "p")
            except norve.Error as e:
                print(e.code.name, got, flush=True)
            """, peer.url)
        assert child.stdout.readline() == "ready\n"
        while not peer.targets:
            time.sleep(0.005)
        child.send_signal(signal.SIGINT)
        assert finish(child) == "CANCELLED [1]\n"


def test_fork(server):
    out = finish(start("""
        url = sys.argv[1]
        signer = norve.Signer.generate()
        client = norve.Client(url, signer)
        client.assert_(claim(0))
        client.assert_async(claim(1)).result(10)
        pid = os.fork()
        if pid == 0:
            for call in (lambda: client.assert_(claim(2)), lambda: client.assert_async(claim(3)),
                         lambda: client.skeptic("P", "p")):
                try:
                    call()
                    os._exit(3)
                except norve.Error as e:
                    if e.code is not norve.ErrorCode.INVALID_ARGUMENT or "fork" not in str(e):
                        os._exit(4)
            with norve.Client(url, signer) as fresh:
                fresh.assert_(claim(4))
                fresh.assert_async(claim(5)).result(10)
            sys.exit(0)  # the parent's client is left alone at exit too
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
        client.assert_(claim(6))
        client.assert_async(claim(7)).result(10)
        print(len(client.skeptic("P", "p").claims))
        """, server.url))
    assert out.split() == ["0", "6"]


@pytest.mark.parametrize("script", [
    # Calls in flight and callbacks pending on a client nobody closes.
    """
    client = norve.Client(sys.argv[1], norve.Signer.generate())
    futures = [client.assert_async(claim(i)) for i in range(50)]
    for f in futures:
        f.add_done_callback(lambda f: print(type(f.exception()).__name__))
    """,
    # The same on an asyncio client whose loop is gone.
    """
    import asyncio, norve.aio
    client = None
    async def main():
        global client
        client = norve.aio.Client(sys.argv[1], norve.Signer.generate())
        pending = [client.assert_(claim(i)) for i in range(50)]
        await asyncio.sleep(0.05)
    asyncio.run(main())
    """,
    # A cycle holding the client, collected by the garbage collector at exit.
    """
    class Holder:
        pass
    h = Holder()
    h.me = h
    h.client = norve.Client(sys.argv[1], norve.Signer.generate())
    h.futures = [h.client.assert_async(claim(i)) for i in range(20)]
    del h
    """,
])
def test_exit_with_calls_in_flight_never_hangs(script):
    with Scripted([SILENT]) as peer:
        out = finish(start(script, peer.url))
    # Only the first script prints (a line per future, from whichever SDK thread delivers it).
    assert out.replace("Error", "").split() == []
    assert out.count("Error") in (0, 50)


def test_import_norve_alone_loads_neither_testing_nor_asyncio():
    out = finish(start("""
        print(sorted(m for m in ("norve.testing", "norve.aio", "asyncio", "pytest")
                     if m in sys.modules))
        """))
    assert out == "[]\n"
