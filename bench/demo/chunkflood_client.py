"""Endless chunked framing against a server, for bench/demo/chunkflood.sh.

For each form (a chunk-size line, a chunk extension, a trailer section that never end) it opens
a connection, sends a chunked POST head and the form's start, then BYTES of filler, as fast as
the connection takes it or at RATE bytes a second, while another thread reads the reply. It
samples the server's resident memory (from /proc/PID/status) throughout and prints, per form,
what was sent, how the server answered and when, and the memory before, at its peak and after.
Usage: chunkflood_client.py PORT PID BYTES [RATE]
"""
import socket
import sys
import threading
import time

HEAD = b"POST /api/hash HTTP/1.1\r\nHost: flood\r\nTransfer-Encoding: chunked\r\n\r\n"
FORMS = [
    ("chunk-size line", HEAD + b"0", b"0"),
    ("chunk extension", HEAD + b"1;e=", b"a"),
    ("trailer section", HEAD + b"0\r\nX-T: ", b"a"),
]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def flood(port, pid, total, rate, start, filler):
    sock = socket.create_connection(("127.0.0.1", port))
    reply = bytearray()
    answered = [None]
    began = time.monotonic()

    def read():
        while b"\r\n\r\n" not in reply:
            try:
                chunk = sock.recv(4096)
            except OSError:
                break
            if not chunk:
                break
            reply.extend(chunk)
        answered[0] = time.monotonic() - began

    reader = threading.Thread(target=read)
    reader.start()
    before = peak = rss_kib(pid)
    block = filler * 65536
    sent = 0
    try:
        sock.sendall(start)
        while sent < total:
            if rate:
                ahead = sent / rate - (time.monotonic() - began)
                if ahead > 0:
                    time.sleep(min(ahead, 0.05))
            sent += sock.send(block)
            peak = max(peak, rss_kib(pid))
    except OSError:
        pass  # the server closed the connection
    took = time.monotonic() - began
    reader.join(timeout=40)
    peak = max(peak, rss_kib(pid))
    sock.close()
    time.sleep(0.5)
    status = bytes(reply).split(b"\r\n", 1)[0].decode(errors="replace") or "no reply"
    when = f"{answered[0]:.3f}s" if answered[0] is not None else "-"
    return sent, took, status, when, before, peak, rss_kib(pid)


def main():
    port, pid, total = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    rate = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0
    print(f"{'form':18} {'sent (MiB)':>11} {'in (s)':>8}  {'reply':24} {'after':>8}"
          f" {'RSS before':>11} {'peak':>8} {'after':>8} (MiB)")
    for name, start, filler in FORMS:
        sent, took, status, when, before, peak, after = flood(port, pid, total, rate, start, filler)
        print(f"{name:18} {sent / 1048576:11.1f} {took:8.2f}  {status[:24]:24} {when:>8}"
              f" {before / 1024:11.1f} {peak / 1024:8.1f} {after / 1024:8.1f}")


if __name__ == "__main__":
    main()
