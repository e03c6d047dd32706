#!/usr/bin/env python3
"""A paced visitor: one kept-alive HTTP/1.1 connection, one GET at a time, the next one sent at a
fixed pace after the one before was sent (or at once, when an answer came later than that).
Prints the latency of each measured request, in milliseconds, one a line, after `warmup`
unmeasured ones sent back to back.

    paced.py <port> <host header> <path> <warmup> <count> <interval ms>
"""
import socket
import sys
import time


def read_response(sock, pending):
    """Reads one response with a Content-Length body; returns the bytes left over after it."""
    while b"\r\n\r\n" not in pending:
        chunk = sock.recv(65536)
        if not chunk:
            raise SystemExit("paced.py: the connection closed mid-answer")
        pending += chunk
    head, _, rest = pending.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    if not lines[0].startswith(b"HTTP/1.1 200"):
        raise SystemExit("paced.py: unexpected answer: %r" % lines[0])
    length = None
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length is None:
        raise SystemExit("paced.py: an answer without Content-Length")
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise SystemExit("paced.py: the connection closed mid-body")
        rest += chunk
    return rest[length:]


def main():
    port, host, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    warmup, count, interval = int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6]) / 1000
    request = ("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path, host)).encode()
    sock = socket.create_connection(("127.0.0.1", port))
    # The visitor's own writes are not what is measured.
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    pending = b""
    for _ in range(warmup):
        sock.sendall(request)
        pending = read_response(sock, pending)
    out = []
    next_send = time.monotonic()
    for _ in range(count):
        now = time.monotonic()
        if next_send > now:
            time.sleep(next_send - now)
        started = time.monotonic()
        sock.sendall(request)
        pending = read_response(sock, pending)
        out.append((time.monotonic() - started) * 1000)
        next_send = started + interval
    sock.close()
    sys.stdout.write("".join("%.3f\n" % ms for ms in out))


if __name__ == "__main__":
    main()
