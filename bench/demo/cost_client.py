#!/usr/bin/env python3
# Sends N requests over one kept-alive connection and reads each whole reply before the next, so
# that the server does one request's work per round trip, as under wrk.
# Usage: cost_client.py PORT N METHOD PATH [AUTHORIZATION]
import socket
import sys

port, count, method, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
auth = sys.argv[5] if len(sys.argv) > 5 else None
head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
if auth is not None:
    head += f"Authorization: {auth}\r\n"
request = (head + "\r\n").encode()

s = socket.create_connection(("127.0.0.1", port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
pending = b""
for _ in range(count):
    s.sendall(request)
    while True:
        end = pending.find(b"\r\n\r\n")
        if end >= 0:
            fields = pending[:end].lower()
            at = fields.find(b"content-length: ")
            length = int(fields[at + 16:].split(b"\r\n", 1)[0]) if at >= 0 else 0
            if len(pending) >= end + 4 + length:
                if not pending.startswith(b"HTTP/1.1 200"):
                    sys.exit("cost: " + pending[:end].decode(errors="replace"))
                pending = pending[end + 4 + length:]
                break
        chunk = s.recv(65536)
        if not chunk:
            sys.exit("cost: connection closed")
        pending += chunk
s.close()
