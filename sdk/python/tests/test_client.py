"""The synchronous client and its futures, against the local server and scripted peers."""
from dataclasses import replace
import gc
import json
import logging
import threading
import time

import pytest

import norve
from conftest import claim
from scripted import CLOSE, SILENT, Scripted, reply

CREATED = reply(201, '{"hash":"' + "ab" * 32 + '","status":"created"}')


def test_assert_skeptic_and_the_reply_text(server, signer):
    with norve.Client(server.url, signer) as client:
        first = client.assert_(claim("S1", "p", object=norve.ObjectValue.text("yes"), confidence=0.9))
        client.assert_(claim("S1", "p", object=norve.ObjectValue.text("no"), confidence=0.4))
        analysis = client.skeptic("S1", "p")
        text = client.skeptic_text("S1", "p")
    assert len(first) == 64
    assert (analysis.subject, analysis.predicate, len(analysis.claims)) == ("S1", "p", 2)
    assert {c.value.value for c in analysis.claims} == {"yes", "no"}
    assert first in {c.representative_hash for c in analysis.claims}
    assert all(a.agent_id == signer.agent_id for c in analysis.claims for a in c.supporting_agents)
    assert json.loads(text)["subject"] == "S1"
    assert replace(norve.SkepticResult.from_json(text), computed_at=0) == replace(
        analysis, computed_at=0)


def test_assert_all_keeps_order_and_fails_in_place(server, signer):
    good = claim()
    broken = claim(confidence=2.0)
    with norve.Client(server.url, signer) as client:
        results = client.assert_all([good, broken, good, claim()])
    assert len(results) == 4 and isinstance(results[3], str)
    assert isinstance(results[1], norve.ValidationError) and results[1].field == "confidence"
    # The same assertion twice, in flight together: one is stored, the other is the duplicate.
    stored, duplicate = sorted(results[0:3:2], key=lambda r: isinstance(r, norve.Error))
    assert isinstance(stored, str) and isinstance(duplicate, norve.APIError)
    assert (duplicate.status, duplicate.server_code) == (409, "DUPLICATE")
    assert str(duplicate).startswith("norve API error [409]: DUPLICATE - ")
    assert client.closed


def test_closed_client_refuses_calls(server, signer):
    client = norve.Client(server.url, signer)
    client.close()
    client.close()
    for call in (lambda: client.assert_(claim()), lambda: client.skeptic("s", "p"),
                 lambda: client.assert_async(claim()), lambda: client.assert_all([])):
        with pytest.raises(norve.Error) as e:
            call()
        assert (str(e.value), e.value.code) == ("norve: client is closed",
                                                norve.ErrorCode.INVALID_ARGUMENT)


def api(status, code, text):
    return reply(status, json.dumps({"error": text, "code": code}))


@pytest.mark.parametrize("script, code, text", [
    ([api(500, "STORAGE_FAILED", "disk full")], norve.ErrorCode.API,
     "norve API error [500]: STORAGE_FAILED - disk full"),
    ([reply(502, "<html>bad gateway</html>")], norve.ErrorCode.API,
     "norve API error [502]: UNKNOWN - <html>bad gateway</html>"),
    # A peer's bytes that are not UTF-8 are kept, as surrogate escapes.
    ([reply(500, b"\xff\xfe not json")], norve.ErrorCode.API,
     "norve API error [500]: UNKNOWN - \udcff\udcfe not json"),
    ([reply(201, "not json")], norve.ErrorCode.INVALID_REPLY, "norve: failed to decode response: "),
    ([reply(201, '{"status":"created"}')], norve.ErrorCode.INVALID_REPLY,
     "norve: failed to decode response: reply names no stored assertion"),
    ([reply(201, '{"hash":"' + "ab" * 32 + '","pad":"' + "x" * 5000 + '"}')],
     norve.ErrorCode.REPLY_TOO_LARGE, "norve: failed to read response: reply body is larger than"),
    ([CLOSE], norve.ErrorCode.UNAVAILABLE, "norve: "),
    ([SILENT], norve.ErrorCode.DEADLINE_EXCEEDED, "norve: "),
])
def test_errors_are_exceptions_with_the_sdks_texts(script, code, text, signer):
    with Scripted(script) as peer, norve.Client(peer.url, signer, timeout=0.5,
                                                max_reply_bytes=4096) as client:
        with pytest.raises(norve.Error) as e:
            client.assert_(claim())
    assert e.value.code is code, str(e.value)
    assert str(e.value).startswith(text)
    if code is norve.ErrorCode.API:
        assert isinstance(e.value, norve.APIError)
        assert e.value.status == int(text[17:20])


def test_connection_refused_is_unavailable(signer):
    with Scripted([SILENT]) as peer:
        url = peer.url
    with norve.Client(url, signer) as client, pytest.raises(norve.Error) as e:
        client.skeptic("s", "p")
    assert e.value.code is norve.ErrorCode.UNAVAILABLE


def test_retries_and_on_exchange_on_the_calling_thread(signer):
    seen = []
    script = [api(503, "OVERLOADED", "busy"), api(503, "OVERLOADED", "busy"), CREATED]
    with Scripted(script) as peer:
        retry = norve.RetryPolicy(max_attempts=3, initial_backoff=0.001, max_backoff=0.002)
        with norve.Client(peer.url, signer, retry=retry,
                          on_exchange=lambda x: seen.append((x, threading.get_ident()))) as c:
            assert c.assert_(claim()) == "ab" * 32
            assert len(seen) == 3  # all of them before the call returned
    infos = [x for x, _ in seen]
    assert [(x.method, x.path, x.status, x.attempt) for x in infos] == [
        ("POST", "/v1/assert", 503, 1), ("POST", "/v1/assert", 503, 2),
        ("POST", "/v1/assert", 201, 3)]
    assert [x.code for x in infos] == [norve.ErrorCode.API, norve.ErrorCode.API, None]
    assert all(t == threading.get_ident() for _, t in seen)
    assert all(0 <= x.duration < 5 for x in infos)


def test_on_exchange_errors_are_logged_and_dropped(server, signer, caplog):
    def explode(info):
        raise ValueError("callback broke")

    with caplog.at_level(logging.ERROR, logger="norve"):
        with norve.Client(server.url, signer, on_exchange=explode) as client:
            assert len(client.assert_(claim())) == 64
            assert client.assert_async(claim()).result(10)
    assert sum("on_exchange raised" in r.message for r in caplog.records) == 2
    assert all("callback broke" in r.exc_text for r in caplog.records)


def test_gil_is_released_while_a_call_waits(signer):
    ticks = 0
    stop = threading.Event()

    def count():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1

    with Scripted([SILENT]) as peer, norve.Client(peer.url, signer, timeout=0.3) as client:
        t = threading.Thread(target=count)
        t.start()
        before = ticks
        with pytest.raises(norve.Error):
            client.skeptic("s", "p")
        during = ticks - before
        stop.set()
        t.join()
    assert during > 10000  # the other thread ran all along, not once per switch interval


def test_futures_give_results_and_cancel_stops_the_call(server, signer):
    with norve.Client(server.url, signer) as client:
        futures = [client.assert_async(claim()) for _ in range(50)]
        analysis = client.skeptic_async("Semaglutide", "muscle_effect")
        assert all(len(f.result(10)) == 64 for f in futures)
        assert analysis.result(10).subject == "Semaglutide"
    seen = []
    with Scripted([SILENT]) as peer, norve.Client(peer.url, signer, on_exchange=seen.append) as c:
        f = c.assert_async(claim())
        deadline = time.monotonic() + 5
        while not peer.targets and time.monotonic() < deadline:
            time.sleep(0.01)
        assert f.cancel()
        assert peer.ended.wait(5)  # the request was stopped, not left to its 30 s
        deadline = time.monotonic() + 5
        while not seen and time.monotonic() < deadline:
            time.sleep(0.01)
    assert f.cancelled()
    assert [x.code for x in seen] == [norve.ErrorCode.CANCELLED]


def test_dropping_the_client_cancels_its_futures(signer):
    with Scripted([SILENT]) as peer:
        client = norve.Client(peer.url, signer)
        futures = [client.assert_async(claim()) for _ in range(20)]
        del client
        gc.collect()
        errors = [f.exception(5) for f in futures]
    assert {(type(e), e.code) for e in errors} == {(norve.Error, norve.ErrorCode.CANCELLED)}
    assert {str(e) for e in errors} == {"norve: request failed: client closed"}


def test_last_client_dropped_from_its_own_callback(signer):
    with Scripted([SILENT]) as peer:
        holder = [norve.Client(peer.url, signer, timeout=0.2)]
        done = threading.Event()
        where = []

        def drop(f):
            where.append(threading.current_thread() is threading.main_thread())
            holder.clear()  # the last reference, dropped on an SDK thread
            done.set()

        holder[0].assert_async(claim()).add_done_callback(drop)
        assert done.wait(10)
    assert where == [False]


def test_the_local_server_fixture(local_server, signer):
    assert local_server.url.startswith("http://127.0.0.1:")
    with norve.Client(local_server.url, signer) as client:
        client.assert_(claim("fixture", "p"))
        assert client.skeptic("fixture", "p").candidates_count == 1


@pytest.mark.parametrize("options, text", [
    (dict(timeout=0.0), "norve: invalid client options: Timeout must be positive, got 0ms"),
    (dict(timeout=-1.0), "norve: invalid client options: Timeout must be positive, got -1000ms"),
    (dict(max_connections=0), "norve: invalid client options: MaxConnections"),
    (dict(retry=norve.RetryPolicy(max_attempts=0)), "norve: invalid client options: "),
    (dict(retry=norve.RetryPolicy(initial_backoff=-1.0)), "norve: invalid client options: "),
])
def test_bad_options_fail_every_call(options, text, server, signer):
    with norve.Client(server.url, signer, **options) as client:
        for call in (lambda: client.assert_(claim()), lambda: client.assert_async(claim()).result(5)):
            with pytest.raises(norve.Error) as e:
                call()
            assert e.value.code is norve.ErrorCode.INVALID_ARGUMENT
            assert str(e.value).startswith(text)
    for bad in (dict(timeout=float("nan")), dict(max_connections=-1), dict(retry="3"),
                dict(on_exchange=3), dict(max_reply_bytes=1.5)):
        with pytest.raises((TypeError, ValueError)):
            norve.Client(server.url, signer, **bad)
    with pytest.raises(TypeError, match="norve.Signer"):
        norve.Client(server.url, "not a signer")
    with norve.Client(server.url, None) as unsigned, pytest.raises(norve.Error) as e:
        unsigned.assert_(claim())
    assert (str(e.value), e.value.code) == ("norve: client has no signer",
                                            norve.ErrorCode.INVALID_ARGUMENT)


def test_a_done_callback_may_wait_for_another_future(server, signer):
    with norve.Client(server.url, signer) as client:
        inner = []
        outer = client.assert_async(claim())
        outer.add_done_callback(lambda f: inner.append(client.assert_async(claim()).result(10)))
        outer.result(10)
        deadline = time.monotonic() + 10
        while not inner and time.monotonic() < deadline:
            time.sleep(0.01)
    assert len(inner) == 1 and len(inner[0]) == 64


@pytest.mark.parametrize("program, args, said", [
    ("/bin/false", [], "did not start"),
    (None, ["--no-such-flag"], "no-such-flag"),
])
def test_local_server_that_does_not_start_says_why(program, args, said):
    from norve.testing import LocalServer
    server = LocalServer(program=program, args=args, startup_timeout=10)
    with pytest.raises(RuntimeError, match=said):
        server.start()
    with pytest.raises(RuntimeError, match="not running"):
        server.url


def test_on_exchange_may_call_the_client_again(server, signer):
    nested = []
    holder = []

    def again(info):
        if info.method == "POST" and len(nested) < 2:
            nested.append(holder[0].skeptic("Semaglutide", "muscle_effect").subject)

    with norve.Client(server.url, signer, on_exchange=again) as client:
        holder.append(client)
        client.assert_(claim())                    # reported on this thread
        client.assert_async(claim()).result(10)    # reported on an SDK thread, before the result
    assert nested == ["Semaglutide", "Semaglutide"]
