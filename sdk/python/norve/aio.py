"""norve for asyncio: the same client, its calls awaited.

    import asyncio, norve, norve.aio

    async def main(url, signer, assertions):
        async with norve.aio.Client(url, signer) as client:
            hashes = await asyncio.gather(*(client.assert_(a) for a in assertions))
            analysis = await client.skeptic("Semaglutide", "muscle_effect")

Each call returns an asyncio future at once (its request is already under way); awaiting it gives
the result or raises the norve.Error. Results reach the event loop in batches: one wake-up of the
loop for all the calls that ended together. Cancelling the future, or a task awaiting it, stops
the call at once. A client serves one event loop at a time.
"""

from __future__ import annotations

import asyncio
from typing import Any, Callable, List, Optional, Sequence, Union

from . import _native
from . import Assertion, Error, ExchangeInfo, RetryPolicy, Signer, SkepticResult

__all__ = ["Client"]


class _CallFuture(asyncio.Future):  # type: ignore[type-arg]
    """A call in flight; cancel() stops the call itself."""

    def cancel(self, msg: Any = None) -> bool:
        if not super().cancel(msg=msg):
            return False
        _native._stop(self)
        return True


_native._bind_loop_future(_CallFuture)


class Client(_native.Client):
    """norve.Client for asyncio: the same arguments, await in place of waiting.

        async with norve.aio.Client("http://127.0.0.1:3000", signer) as client:
            digest = await client.assert_(assertion)

    on_exchange is called for every HTTP attempt on the event loop's thread, in batches, after
    the results that ended with them have been handed on; what it raises is logged to the
    "norve" logger and dropped. await close() ends the calls in flight with CANCELLED.
    """

    def __init__(self, url: str, signer: Signer, *, timeout: float = 30.0,
                 max_reply_bytes: int = 256 * 2**20, max_connections: int = 64,
                 retry: Optional[RetryPolicy] = None,
                 on_exchange: Optional[Callable[[ExchangeInfo], object]] = None) -> None:
        super().__init__(url, signer, timeout, max_reply_bytes, max_connections, retry,
                         on_exchange, True)

    def assert_(self, assertion: Assertion) -> asyncio.Future[str]:
        """Validates, signs and posts the assertion; the future gives the stored hash."""
        result: asyncio.Future[str] = self._assert_async(assertion)
        return result

    def skeptic(self, subject: str, predicate: str) -> asyncio.Future[SkepticResult]:
        """The server's skeptic analysis of subject/predicate."""
        result: asyncio.Future[SkepticResult] = self._skeptic_async(subject, predicate)
        return result

    def skeptic_text(self, subject: str, predicate: str) -> asyncio.Future[str]:
        """The analysis's reply text exactly as the server sent it, once read as one."""
        result: asyncio.Future[str] = self._skeptic_text_async(subject, predicate)
        return result

    def assert_all(self,
                   assertions: Sequence[Assertion]) -> asyncio.Future[List[Union[str, Error]]]:
        """Every assertion in flight at once; in input order, each the hash or the norve.Error
        (as asyncio.gather(..., return_exceptions=True) gives), in one wake-up of the loop."""
        result: asyncio.Future[List[Union[str, Error]]] = self._assert_all_async(assertions)
        return result

    async def close(self) -> None:
        """Ends the calls in flight (CANCELLED) and frees the connections; idempotent."""
        self._close()

    async def __aenter__(self) -> Client:
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()
