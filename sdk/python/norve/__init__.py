"""norve: sign claims and ask an assertion server for its skeptic analysis.

The norve C++ SDK as a Python package: the same bytes on the wire, the same signatures and the
same errors, with the GIL released while the SDK waits, signs and reads replies.

    import norve

    signer = norve.Signer.load_or_create("agent.key")
    with norve.Client("http://127.0.0.1:3000", signer) as client:
        digest = client.assert_(norve.Assertion(
            subject="Semaglutide", predicate="muscle_effect",
            object=norve.ObjectValue.text("no_effect"), confidence=0.6,
            source_hash="33" * 32))
        analysis = client.skeptic("Semaglutide", "muscle_effect")
        print(analysis.status, [c.value.value for c in analysis.claims])

Every failure is a norve.Error (norve.ValidationError, norve.APIError) whose str() is the SDK's
text exactly and whose .code says what class of failure it is. norve.aio has the asyncio client;
norve.testing starts a local server for tests.
"""

from __future__ import annotations

import atexit
import concurrent.futures
import dataclasses
import enum
import logging
import os
from typing import Any, Callable, List, Optional, Sequence, Tuple, Union

from . import _native

__all__ = [
    "APIError", "AgentSummary", "Assertion", "ClaimSummary", "Client", "Error", "ErrorCode",
    "ExchangeInfo", "ObjectValue", "RetryPolicy", "SignatureEntry", "Signer", "SkepticResult",
    "SourceSummary", "ValidationError", "canonical_message", "sign_assertion", "to_json",
    "verify_signature",
]

__version__: str = _native.__version__

_log = logging.getLogger("norve")

Path = Union[str, "os.PathLike[str]", bytes]
Json = Any
"""A JSON value as plain Python: dict, list, str, int, float, bool or None."""


class ErrorCode(enum.Enum):
    """What class of failure a norve.Error is, for callers to branch on."""

    VALIDATION = "Validation"
    """A rule of Assertion.validate() was broken; nothing was sent."""
    API = "Api"
    """The server answered with status 400 or above (a norve.APIError)."""
    CANCELLED = "Cancelled"
    """The call was stopped: cancelled, interrupted, or its client closed."""
    DEADLINE_EXCEEDED = "DeadlineExceeded"
    """The client's timeout ran out."""
    UNAVAILABLE = "Unavailable"
    """No connection, or it broke before the reply was whole; an assertion may be stored."""
    INVALID_REPLY = "InvalidReply"
    """The reply could not be read as the call's result."""
    REPLY_TOO_LARGE = "ReplyTooLarge"
    """The reply is larger than max_reply_bytes, or decodes to too many records."""
    INVALID_ARGUMENT = "InvalidArgument"
    """The caller's input cannot be used: bad options or key, a closed client, a NaN."""
    INTERNAL = "Internal"
    """Anything else: the system or a library failed, or memory ran out."""


class Error(Exception):
    """A failure of the norve SDK: str(e) is the SDK's text, e.code its class.

        try:
            client.assert_(a)
        except norve.Error as e:
            if e.code in (norve.ErrorCode.UNAVAILABLE, norve.ErrorCode.DEADLINE_EXCEEDED):
                retry_later()
    """

    code: ErrorCode

    def __init__(self, text: str, code: ErrorCode = ErrorCode.INTERNAL) -> None:
        super().__init__(text)
        self.code = code

    def __str__(self) -> str:
        return str(self.args[0])

    def __reduce__(self) -> Any:
        return (type(self), (self.args[0], self.code))


class ValidationError(Error):
    """A rule of Assertion.validate() that an assertion breaks; .field names the JSON member."""

    field: str
    message: str

    def __init__(self, text: str, field: str, message: str) -> None:
        super().__init__(text, ErrorCode.VALIDATION)
        self.field = field
        self.message = message

    def __reduce__(self) -> Any:
        return (type(self), (self.args[0], self.field, self.message))


class APIError(Error):
    """A reply with HTTP status 400 or above: .status, the server's .server_code and .message."""

    status: int
    server_code: str
    message: str

    def __init__(self, text: str, status: int, server_code: str, message: str) -> None:
        super().__init__(text, ErrorCode.API)
        self.status = status
        self.server_code = server_code
        self.message = message

    def __reduce__(self) -> Any:
        return (type(self), (self.args[0], self.status, self.server_code, self.message))


@dataclasses.dataclass(frozen=True, kw_only=True, slots=True)
class ObjectValue:
    """The asserted object: a type name ("Text" for plain text) and any JSON value.

    Numbers in a value read back from JSON are floats: the SDK reads them as 64-bit numbers.
    """

    type: str
    value: Json

    @classmethod
    def text(cls, text: str) -> ObjectValue:
        """{"type": "Text", "value": text}."""
        return cls(type="Text", value=text)


@dataclasses.dataclass(frozen=True, kw_only=True, slots=True)
class SignatureEntry:
    """One agent's signature over an assertion's canonical message."""

    agent_id: str
    signature: str
    timestamp: int


@dataclasses.dataclass(frozen=True, kw_only=True, slots=True)
class Assertion:
    """One claim: subject, predicate, object, confidence and notes on its source.

        a = norve.Assertion(subject="Semaglutide", predicate="muscle_effect",
                            object=norve.ObjectValue.text("no_effect"),
                            confidence=0.6, source_hash="33" * 32)
        a.validate()                      # raises norve.ValidationError
    """

    subject: str
    predicate: str
    object: ObjectValue
    confidence: float = 1.0
    source_hash: str = ""
    source_class: Optional[str] = None
    lifecycle: Optional[str] = None
    parent_hash: Optional[str] = None
    visual_hash: Optional[str] = None
    epoch: Optional[str] = None
    vector: Sequence[float] = ()
    signatures: Sequence[SignatureEntry] = ()

    def validate(self) -> None:
        """Checks the SDK's local rules; raises norve.ValidationError for the first broken."""
        _native.validate(self)

    @classmethod
    def from_json(cls, text: Union[str, bytes]) -> Assertion:
        """Reads an assertion's JSON text by the SDK's reading rules (norve.Error if it does not
        fit: a member named twice, a value of the wrong kind, trailing text, ...)."""
        result: Assertion = _native.assertion_from_json(text)
        return result


@dataclasses.dataclass(frozen=True, kw_only=True, slots=True)
class SourceSummary:
    """The source of a competing value: its representative assertion's source hashes."""

    source_hash: str
    visual_hash: Optional[str] = None


@dataclasses.dataclass(frozen=True, kw_only=True, slots=True)
class AgentSummary:
    """An agent that asserted a competing value, with the trust the server gives it."""

    agent_id: str
    trust_score: float


@dataclasses.dataclass(frozen=True, kw_only=True, slots=True)
class ClaimSummary:
    """One competing value of a skeptic analysis."""

    value: ObjectValue
    weight_share: float
    assertion_count: int
    representative_hash: str
    source: SourceSummary
    supporting_agents: Tuple[AgentSummary, ...] = ()


@dataclasses.dataclass(frozen=True, kw_only=True, slots=True)
class SkepticResult:
    """The server's analysis of one subject/predicate pair (Client.skeptic)."""

    subject: str
    predicate: str
    status: str
    conflict_score: float
    claims: Tuple[ClaimSummary, ...] = ()
    candidates_count: int = 0
    computed_at: int = 0
    lens_name: str = ""

    @classmethod
    def from_json(cls, text: Union[str, bytes]) -> SkepticResult:
        """Reads an analysis's JSON text by the SDK's reading rules."""
        result: SkepticResult = _native.skeptic_result_from_json(text)
        return result


@dataclasses.dataclass(frozen=True, kw_only=True, slots=True)
class ExchangeInfo:
    """One HTTP exchange as on_exchange sees it: one per attempt and per redirect followed.

    duration is in seconds; status is 0 when no reply came; code is None on success.
    """

    method: str
    path: str
    status: int
    attempt: int
    duration: float
    code: Optional[ErrorCode]


@dataclasses.dataclass(frozen=True, kw_only=True, slots=True)
class RetryPolicy:
    """When a failed attempt is tried again (passing failures only, never a second store).

    Waits grow from initial_backoff to max_backoff seconds with full jitter.
    """

    max_attempts: int = 1
    initial_backoff: float = 0.1
    max_backoff: float = 5.0


def canonical_message(assertion: Assertion) -> bytes:
    """The 32 bytes an assertion's signatures cover (BLAKE2b-256 of its content fields)."""
    result: bytes = _native.canonical_message(assertion)
    return result


def sign_assertion(signer: Signer, assertion: Assertion) -> Assertion:
    """Validates, signs and returns the assertion with exactly that one signature entry: the
    step Client.assert_ takes before it posts."""
    result: Assertion = _native.sign_assertion(signer, assertion)
    return result


def verify_signature(assertion: Assertion, entry: SignatureEntry) -> None:
    """Raises norve.Error ("norve: invalid signature") unless entry signs the assertion."""
    _native.verify_signature(assertion, entry)


def to_json(record: Any) -> str:
    """A record (or plain JSON value) in the SDK's JSON text form: the exact bytes it sends."""
    result: str = _native.to_json(record)
    return result


Signer = _native.Signer


def _load_or_create(path: Path) -> Signer:
    """Loads the key file at path, or makes a new key there (parent folders 0700, file 0600)."""
    name = os.fsdecode(os.path.expanduser(os.fspath(path)))
    if os.path.lexists(name):
        return Signer.load(name)
    missing = []
    parent = os.path.dirname(os.path.abspath(name))
    while not os.path.lexists(parent):
        missing.append(parent)
        parent = os.path.dirname(parent)
    for folder in reversed(missing):
        try:
            os.mkdir(folder, 0o700)
        except FileExistsError:
            continue  # made by someone else meanwhile: theirs to set
        os.chmod(folder, 0o700)  # whatever the umask
    signer = Signer.generate()
    try:
        signer.save(name)
    except Error:
        if os.path.lexists(name):  # another process made it first: use that one
            return Signer.load(name)
        raise
    return signer


setattr(Signer, "load_or_create", staticmethod(_load_or_create))


class _CallFuture(concurrent.futures.Future):  # type: ignore[type-arg]
    """A call in flight; cancel() stops the call itself."""

    def cancel(self) -> bool:
        if not super().cancel():
            return False
        _native._stop(self)
        return True


def _report_exchanges(callback: Callable[[ExchangeInfo], object],
                      infos: List[ExchangeInfo]) -> None:
    for info in infos:
        try:
            callback(info)
        except Exception:
            _log.exception("norve: on_exchange raised; dropped")


class Client(_native.Client):
    """A client of one assertion server: safe to share between threads, one connection pool.

        with norve.Client("http://127.0.0.1:3000", signer, timeout=5.0) as client:
            digest = client.assert_(assertion)
            analysis = client.skeptic("Semaglutide", "muscle_effect")

    timeout (seconds) limits each whole call; max_reply_bytes bounds a reply; max_connections
    bounds the connections of all calls together; retry (a norve.RetryPolicy) retries passing
    failures; on_exchange(norve.ExchangeInfo) is called for every HTTP attempt (for a synchronous
    call on the calling thread, before it returns; anything it raises is logged to the "norve"
    logger and dropped). An on_exchange that holds the client keeps it alive until close().

    The GIL is released while a call waits, signs and reads the reply. Ctrl-C stops a call on
    the main thread at once (KeyboardInterrupt). close() (or dropping the client) ends its calls
    in flight with CANCELLED; a closed client's calls raise INVALID_ARGUMENT, and so do a client's
    calls in a child process after os.fork(): make a new client there.
    """

    def __init__(self, url: str, signer: Signer, *, timeout: float = 30.0,
                 max_reply_bytes: int = 256 * 2**20, max_connections: int = 64,
                 retry: Optional[RetryPolicy] = None,
                 on_exchange: Optional[Callable[[ExchangeInfo], object]] = None) -> None:
        super().__init__(url, signer, timeout, max_reply_bytes, max_connections, retry,
                         on_exchange, False)

    def assert_(self, assertion: Assertion) -> str:
        """Validates, signs and posts the assertion; returns the stored assertion's hash."""
        return self._assert(assertion)

    def skeptic(self, subject: str, predicate: str) -> SkepticResult:
        """The server's skeptic analysis of subject/predicate."""
        result: SkepticResult = self._skeptic(subject, predicate)
        return result

    def skeptic_text(self, subject: str, predicate: str) -> str:
        """The analysis's reply text exactly as the server sent it, once read as one."""
        return self._skeptic_text(subject, predicate)

    def assert_all(self, assertions: Sequence[Assertion]) -> List[Union[str, Error]]:
        """Every assertion in flight at once; in input order, each the hash or the norve.Error
        it failed with (as asyncio.gather(..., return_exceptions=True) gives)."""
        result: List[Union[str, Error]] = self._assert_all(assertions)
        return result

    def assert_async(self, assertion: Assertion) -> concurrent.futures.Future[str]:
        """assert_ in flight: a future of the hash; cancel() stops the call."""
        result: concurrent.futures.Future[str] = self._assert_async(assertion)
        return result

    def skeptic_async(self, subject: str,
                      predicate: str) -> concurrent.futures.Future[SkepticResult]:
        """skeptic in flight: a future of the analysis; cancel() stops the call."""
        result: concurrent.futures.Future[SkepticResult] = self._skeptic_async(subject,
                                                                                predicate)
        return result

    def close(self) -> None:
        """Ends the calls in flight (CANCELLED) and frees the connections; idempotent."""
        self._close()

    def __enter__(self) -> Client:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


_native._bind(
    ObjectValue=ObjectValue, SignatureEntry=SignatureEntry, Assertion=Assertion,
    SourceSummary=SourceSummary, AgentSummary=AgentSummary, ClaimSummary=ClaimSummary,
    SkepticResult=SkepticResult, ExchangeInfo=ExchangeInfo, RetryPolicy=RetryPolicy,
    Error=Error, ValidationError=ValidationError, APIError=APIError,
    codes=list(ErrorCode), report_exchanges=_report_exchanges, thread_future=_CallFuture)

# Clients are closed before the interpreter goes away, so that no SDK thread can find Python gone
# while it delivers a result; and a child after fork refuses the parent's clients.
atexit.register(_native._close_all)
os.register_at_fork(after_in_child=_native._forked)
