"""norve.aio: awaited calls, batched completions, cancellation."""
import asyncio
import json
import urllib.request
from dataclasses import replace
import logging
import threading
import time

import pytest

import norve
import norve.aio
from conftest import claim
from scripted import SILENT, Scripted


async def test_calls_awaited(server, signer):
    async with norve.aio.Client(server.url, signer) as client:
        hashes = await asyncio.gather(*(client.assert_(claim("A1", "p")) for _ in range(200)))
        analysis = await client.skeptic("A1", "p")
        text = await client.skeptic_text("A1", "p")
        results = await client.assert_all([claim("A1", "p"), claim(confidence=-1.0)])
        assert await client.assert_all([]) == []
    assert len(set(hashes)) == 200
    assert analysis.candidates_count == 200
    assert replace(norve.SkepticResult.from_json(text), computed_at=0) == replace(
        analysis, computed_at=0)
    assert isinstance(results[0], str)
    assert isinstance(results[1], norve.ValidationError)
    with pytest.raises(norve.Error, match="^norve: client is closed$"):
        client.assert_(claim())


async def test_errors_raise_from_await(signer):
    with Scripted([SILENT]) as peer:
        async with norve.aio.Client(peer.url, signer, timeout=0.2) as client:
            with pytest.raises(norve.Error) as e:
                await client.skeptic("s", "p")
    assert e.value.code is norve.ErrorCode.DEADLINE_EXCEEDED


async def test_completions_arrive_in_batches(server, signer):
    loop = asyncio.get_running_loop()
    wakeups = 0
    add_reader = loop.add_reader

    def counting_add_reader(fd, callback, *args):
        def counted(*a):
            nonlocal wakeups
            wakeups += 1
            callback(*a)
        return add_reader(fd, counted, *args)

    def stored():
        direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with direct.open(server.url + "/v1/stats", timeout=5) as reply:
            return json.load(reply)["assertions"]

    loop.add_reader = counting_add_reader
    try:
        async with norve.aio.Client(server.url, signer) as client:
            before = stored()
            futures = [client.assert_(claim("A2", "p")) for _ in range(100)]
            # The loop is held up (blocking calls, on purpose) while all of them end.
            deadline = time.monotonic() + 30
            while stored() < before + 100 and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(0.2)
            hashes = await asyncio.gather(*futures)
    finally:
        del loop.add_reader
    assert len(hashes) == 100
    assert wakeups == 1


async def test_cancelling_a_task_stops_its_call(signer):
    seen = []
    with Scripted([SILENT]) as peer:
        async with norve.aio.Client(peer.url, signer, on_exchange=seen.append) as client:
            task = asyncio.ensure_future(client.assert_(claim()))
            while not peer.targets:
                await asyncio.sleep(0.01)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            assert await asyncio.get_running_loop().run_in_executor(None, peer.ended.wait, 5)
            while not seen:
                await asyncio.sleep(0.01)
    assert [x.code for x in seen] == [norve.ErrorCode.CANCELLED]


async def test_on_exchange_on_the_loop_thread_errors_logged(server, signer, caplog):
    threads = []

    def note(info):
        threads.append(threading.get_ident())
        raise RuntimeError("broken callback")

    with caplog.at_level(logging.ERROR, logger="norve"):
        async with norve.aio.Client(server.url, signer, on_exchange=note) as client:
            await asyncio.gather(*(client.assert_(claim()) for _ in range(10)))
            await asyncio.sleep(0.05)
    assert threads == [threading.get_ident()] * 10
    assert sum("on_exchange raised" in r.message for r in caplog.records) == 10


async def test_closing_with_calls_in_flight(signer):
    with Scripted([SILENT]) as peer:
        client = norve.aio.Client(peer.url, signer)
        futures = [client.assert_(claim()) for _ in range(10)]
        await client.close()
        results = await asyncio.gather(*futures, return_exceptions=True)
    assert {(type(e), e.code) for e in results} == {(norve.Error, norve.ErrorCode.CANCELLED)}


def test_a_client_serves_one_loop_at_a_time(server, signer):
    client = norve.aio.Client(server.url, signer)

    async def one():
        return await client.assert_(claim())

    assert len(asyncio.run(one())) == 64
    assert len(asyncio.run(one())) == 64  # the first loop is closed: the next one takes over
    with pytest.raises(RuntimeError):
        client.assert_(claim())  # outside a running loop
    client._close()


async def test_pending_futures_do_not_keep_the_client_alive(signer):
    import gc
    import weakref
    with Scripted([SILENT]) as peer:
        client = norve.aio.Client(peer.url, signer)
        futures = [client.assert_(claim()) for _ in range(10)]
        task = asyncio.ensure_future(client.skeptic("s", "p"))
        await asyncio.sleep(0)
        gone = weakref.ref(client)
        del client
        gc.collect()
        assert gone() is None
        results = await asyncio.gather(*futures, task, return_exceptions=True)
    assert {str(e) for e in results} == {"norve: request failed: client closed"}
    assert {e.code for e in results} == {norve.ErrorCode.CANCELLED}


async def test_closed_off_the_loop_thread(server, signer):
    loop = asyncio.get_running_loop()
    watched = len(loop._selector.get_map())
    client = norve.aio.Client(server.url, signer)
    await client.assert_(claim())
    assert len(loop._selector.get_map()) == watched + 1
    await loop.run_in_executor(None, client._close)  # as a collection on another thread would
    await asyncio.sleep(0.01)
    assert len(loop._selector.get_map()) == watched


async def test_wait_for_times_out_and_stops_the_call(signer):
    with Scripted([SILENT]) as peer:
        async with norve.aio.Client(peer.url, signer) as client:
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(client.skeptic("s", "p"), 0.2)
            assert await asyncio.get_running_loop().run_in_executor(None, peer.ended.wait, 5)
