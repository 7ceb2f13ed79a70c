"""The Python package's four figures, each beside its C++ anchor.

  1. A loop calling assert_ (one thread)        vs a C++ loop calling Assert     goal >= 0.9
  2. 10,000 awaited assert_ gathered on a loop  vs 10,000 C++ AssertAsync        goal >= 0.8
  3. assert_all of 10,000                       vs C++ AssertAll                 goal >= 0.95
  4. A 50-claim analysis decoded to dataclasses vs the C++ decode                goal <= 3x

The local server runs on cores of its own; each measurement is a fresh process on the client
cores (taskset), the Python and C++ runs interleaved; the figures are medians of the runs.
Figures 1-3 are throughput ratios (C++ time / Python time), figure 4 a time ratio.

Usage: python3 sdk/python/bench/bench.py [--build build/release] [--runs 5]
           [--server-cores 0-3] [--client-cores 4-7] [--calls 10000] [--loop-calls 2000]
           [--decodes 2000] [--only assert_|aio|assert_all|skeptic]
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=str(HERE.parents[2] / "build" / "release"))
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--server-cores", default="0-3")
    p.add_argument("--client-cores", default="4-7")
    p.add_argument("--calls", type=int, default=10000)
    p.add_argument("--loop-calls", type=int, default=2000)
    p.add_argument("--decodes", type=int, default=2000)
    p.add_argument("--only", help="run the one figure of this name (assert_, aio, assert_all, "
                   "skeptic)")
    args = p.parse_args()
    build = pathlib.Path(args.build).resolve()
    env = dict(os.environ, PYTHONPATH=str(build / "python"))
    sys.path.insert(0, str(build / "python"))
    import norve

    anchor = str(build / "sdk/python/bench/norve_python_anchor")
    devserver = str(build / "sdk/devserver/norve-devserver")
    pin = ["taskset", "-c", args.client_cores]

    def run(cmd, stdin=None):
        out = subprocess.run(pin + cmd, env=env, input=stdin, capture_output=True, text=True)
        if out.returncode != 0:
            raise SystemExit(f"{' '.join(cmd)} failed: {out.stderr}")
        return float(out.stdout)

    server = subprocess.Popen(["taskset", "-c", args.server_cores, devserver, "--listen",
                               "127.0.0.1:0", "--quiet"], stderr=subprocess.PIPE, text=True)
    line = server.stderr.readline()
    if "listening on 127.0.0.1:" not in line:
        raise SystemExit(f"norve-devserver did not start: {line}")
    url = "http://" + line.split("listening on ")[1].strip()
    try:
        measure(args, url, anchor, run, norve)
    finally:
        server.terminate()
        server.wait()


def measure(args, url, anchor, run, norve):
    # A 50-claim analysis for the decode figure.
    with norve.Client(url, norve.Signer.generate()) as c:
        c.assert_all([norve.Assertion(subject="Decode", predicate="fifty", confidence=0.5,
                                      object=norve.ObjectValue.text(f"value {i}"),
                                      source_hash="33" * 32) for i in range(50)])
        text = c.skeptic_text("Decode", "fifty")
        assert len(norve.SkepticResult.from_json(text).claims) == 50

    figures = [
        ("assert_ loop", "assert", "assert", args.loop_calls, ">=", 0.9),
        ("aio gather", "assert_async", "aio", args.calls, ">=", 0.8),
        ("assert_all", "assert_all", "assert_all", args.calls, ">=", 0.95),
        ("skeptic decode", "decode", "decode", args.decodes, "<=", 3.0),
    ]
    side = [sys.executable, str(HERE / "side.py")]
    print(f"server cores {args.server_cores}, client cores {args.client_cores}, "
          f"{args.runs} interleaved runs, medians")
    for name, cpp_mode, py_mode, n, op, goal in figures:
        if args.only and name.split()[0] != args.only:
            continue
        cpp, py = [], []
        for r in range(args.runs):
            stdin = text if cpp_mode == "decode" else None
            cpp.append(run([anchor, cpp_mode, url, str(n), f"c{name}{r}"], stdin))
            py.append(run(side + [py_mode, url, str(n), f"p{name}{r}"], stdin))
        c, y = statistics.median(cpp), statistics.median(py)
        if op == ">=":
            ratio, unit = c / y, "of the C++ rate"
            ok = ratio >= goal
        else:
            ratio, unit = y / c, "times the C++ time"
            ok = ratio <= goal
        print(f"{name:15} n={n:6}  C++ {c / n * 1e6:9.2f} us/op  Python {y / n * 1e6:9.2f} "
              f"us/op  ratio {ratio:5.2f} {unit} (goal {op} {goal}) "
              f"{'met' if ok else 'NOT MET'}")


if __name__ == "__main__":
    main()
