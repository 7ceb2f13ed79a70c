"""A scripted HTTP/1.1 peer for tests: answers each request with the next scripted reply.

    with Scripted([reply(503, "{}"), reply(201, '{"hash":"ab","status":"created"}')]) as s:
        client = norve.Client(s.url, signer)

A reply is raw bytes to send, or SILENT (read the request, answer nothing until the peer goes
away), or CLOSE (close the connection without answering). Once the script runs out, the last entry
is repeated. Every request target is kept in .targets; .ended counts connections the peer closed.
"""

from __future__ import annotations

import socket
import threading
from typing import List, Sequence, Union

SILENT = "silent"
CLOSE = "close"
Step = Union[bytes, str]


def reply(status: int, body: Union[str, bytes], headers: Sequence[str] = ()) -> bytes:
    data = body.encode() if isinstance(body, str) else body
    head = [f"HTTP/1.1 {status} X", f"Content-Length: {len(data)}", *headers, "", ""]
    return "\r\n".join(head).encode() + data


class Scripted:
    def __init__(self, script: Sequence[Step]) -> None:
        self.script: List[Step] = list(script)
        self.targets: List[str] = []
        self.ended = threading.Event()  # set when a connection we left silent was closed
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self._listener.getsockname()[1]}"
        self._stop = False
        self._lock = threading.Lock()
        self._threads: List[threading.Thread] = []
        self._conns: List[socket.socket] = []

    def __enter__(self) -> Scripted:
        t = threading.Thread(target=self._accept, daemon=True)
        t.start()
        self._threads.append(t)
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop = True
        self._listener.close()
        with self._lock:
            for c in self._conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def _next(self) -> Step:
        with self._lock:
            return self.script.pop(0) if len(self.script) > 1 else self.script[0]

    def _accept(self) -> None:
        while not self._stop:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self._conns.append(conn)
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            t.start()

    def _serve(self, conn: socket.socket) -> None:
        buf = b""
        with conn:
            while not self._stop:
                while b"\r\n\r\n" not in buf:
                    try:
                        chunk = conn.recv(65536)
                    except OSError:
                        return
                    if not chunk:
                        return
                    buf += chunk
                head, buf = buf.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                self.targets.append(lines[0].split(" ")[1])
                length = 0
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value)
                while len(buf) < length:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                buf = buf[length:]
                step = self._next()
                if step == SILENT:
                    try:
                        while conn.recv(65536):
                            pass
                    except OSError:
                        pass
                    self.ended.set()
                    return
                if step == CLOSE:
                    return
                assert isinstance(step, bytes)
                conn.sendall(step)
