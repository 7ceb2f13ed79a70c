"""Holds N idle keep-alive connections to a server for bench/demo/run.sh.

Each connection sends one request and reads its whole reply, then stays open. Prints "ready K"
(K: replies that were 200) once all are open, then waits for a line on standard input (or its
end) and closes them all. Usage: idle_client.py PORT N
"""
import socket
import sys


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    request = b"GET /api/user HTTP/1.1\r\nHost: bench\r\n\r\n"
    conns = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request)
        conns.append(s)
    answered = 0
    for s in conns:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            chunk = s.recv(4096)
            if not chunk:
                break
            body += chunk
        answered += head.startswith(b"HTTP/1.1 200")
    print("ready", answered, flush=True)
    sys.stdin.readline()
    for s in conns:
        s.close()


main()
