"""The Python side of bench.py's figures: the anchor's work, timed the same way.

Usage: python3 side.py MODE URL N TAG   (decode reads the analysis text on standard input)
"""
import asyncio
import sys
import time

import norve
import norve.aio


def batch(n, tag):
    return [norve.Assertion(subject="Bench", predicate="figure", confidence=0.75,
                            object=norve.ObjectValue.text(f"{tag}-{i}"), source_hash="33" * 32)
            for i in range(n)]


def main():
    mode, url, n, tag = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    if mode == "decode":
        text = sys.stdin.read()
        from_json = norve.SkepticResult.from_json
        start = time.perf_counter()
        for _ in range(n):
            from_json(text)
        print(f"{time.perf_counter() - start:.9f}")
        return
    signer = norve.Signer.generate()
    assertions = batch(n, tag)
    if mode == "aio":
        async def run():
            async with norve.aio.Client(url, signer) as client:
                start = time.perf_counter()
                hashes = await asyncio.gather(*(client.assert_(a) for a in assertions))
                took = time.perf_counter() - start
                assert len(hashes) == n
                return took
        print(f"{asyncio.run(run()):.9f}")
        return
    with norve.Client(url, signer) as client:
        start = time.perf_counter()
        if mode == "assert":
            call = client.assert_
            for a in assertions:
                call(a)
        elif mode == "assert_all":
            results = client.assert_all(assertions)
            failed = [r for r in results if not isinstance(r, str)]
            if failed:
                raise SystemExit(f"{len(failed)} calls failed: {failed[0]}")
        took = time.perf_counter() - start
    print(f"{took:.9f}")


main()
