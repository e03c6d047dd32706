"""Many visitors at once from one thread (epoll through selectors, non-blocking sockets), for the
attacks of attack.py that need hundreds or thousands of connections: each visitor connects (from
one of --sources in turn, when given), sends its head (padded with --pad-kib of header lines)
and body (--body-kib, chunked in 16 KiB chunks with --chunked, as fast as the relay takes it),
and then, by --read:

  none    never reads: holds the connection until --hold seconds after it began, then closes it
          (what the relay said or did meanwhile is peeked at, without reading, just before)
  status  reads until a whole answer head, then closes
  all     reads the whole answer (Content-Length, chunked, or until closed), counting its bytes

Every visitor ends --hold seconds after it began at the latest; --concurrency of them at a time
(all at once by default). Prints one summary line: how they ended, bytes sent and read, the
most connections open at once.
"""

import collections
import errno
import selectors
import socket
import time

ADDRESS = "127.0.0.1"
CHUNK = 16 << 10


def sources_of(text):
    """ "127.0.0.2-127.0.0.9" or "127.0.0.2,127.0.0.3" -> the addresses."""
    if not text:
        return [None]
    out = []
    for part in text.split(","):
        if "-" in part:
            first, last = part.split("-")
            prefix, lo = first.rsplit(".", 1)
            hi = last.rsplit(".", 1)[1]
            out += [f"{prefix}.{i}" for i in range(int(lo), int(hi) + 1)]
        else:
            out.append(part)
    return out


def build_head(args):
    lines = [f"{args.method} {args.path} HTTP/1.1", f"Host: {args.host}", "User-Agent: relay-bench-crowd"]
    pad = args.pad_kib << 10
    i = 0
    while pad > 0:
        name = f"X-Pad-{i:03d}: "
        value = "p" * max(1, min(1000, pad - len(name) - 2))
        lines.append(name + value)
        pad -= len(name) + len(value) + 2
        i += 1
    if args.body_kib:
        if args.chunked:
            lines.append("Transfer-Encoding: chunked")
        else:
            lines.append(f"Content-Length: {args.body_kib << 10}")
        lines.append("Content-Type: application/octet-stream")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


class Visitor:
    __slots__ = ("sock", "deadline", "out", "body_left", "connected", "received", "head", "status",
                 "length", "chunked", "body_read", "outcome", "mask", "sent")

    def __init__(self, sock, deadline, head, body_left):
        self.sock = sock
        self.deadline = deadline
        self.out = memoryview(head)
        self.body_left = body_left
        self.connected = False
        self.received = bytearray()
        self.head = None
        self.status = None
        self.length = None
        self.chunked = False
        self.body_read = 0
        self.outcome = None
        self.mask = 0
        self.sent = 0


def crowd(args):
    head = build_head(args)
    chunk = f"{CHUNK:x}\r\n".encode() + b"u" * CHUNK + b"\r\n"
    body = b"u" * CHUNK
    sources = sources_of(args.sources)
    sel = selectors.DefaultSelector()
    outcomes = collections.Counter()
    totals = {"sent": 0, "read": 0, "open": 0, "most": 0, "started": 0}
    live = set()

    def next_piece(v):
        """Refills v.out with the next piece of the body; False when nothing is left to send."""
        if v.body_left is None:
            return False
        if v.body_left == 0:
            if args.chunked and args.body_kib:
                v.out = memoryview(b"0\r\n\r\n")
                v.body_left = None
                return True
            v.body_left = None
            return False
        n = min(CHUNK, v.body_left)
        v.body_left -= n
        if args.chunked:
            v.out = memoryview(chunk if n == CHUNK else f"{n:x}\r\n".encode() + body[:n] + b"\r\n")
        else:
            v.out = memoryview(body[:n])
        return True

    def want(v):
        mask = 0
        if not v.connected or len(v.out):
            mask |= selectors.EVENT_WRITE
        if v.connected and args.read != "none":
            mask |= selectors.EVENT_READ
        if mask != v.mask:
            if v.mask == 0:
                sel.register(v.sock, mask, v)
            elif mask == 0:
                sel.unregister(v.sock)
            else:
                sel.modify(v.sock, mask, v)
            v.mask = mask

    def finish(v, outcome):
        if v.mask:
            sel.unregister(v.sock)
            v.mask = 0
        v.sock.close()
        v.outcome = outcome
        outcomes[outcome] += 1
        totals["sent"] += v.sent
        totals["open"] -= 1
        live.discard(v)

    def at_deadline(v):
        """The end of a visitor still open at its deadline, named by what it had or could see."""
        if v.status is not None:
            return f"{v.status} unfinished"
        if args.read != "none" or not v.connected:
            return "no answer" if v.connected else "connect pending"
        try:
            peek = v.sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
        except (BlockingIOError, InterruptedError):
            return "open, no answer"
        except ConnectionResetError:
            return "reset"
        except OSError:
            return "error"
        if not peek:
            return "closed by the relay"
        try:
            data = v.sock.recv(4096, socket.MSG_PEEK | socket.MSG_DONTWAIT)
        except OSError:
            data = b""
        line = data.split(b"\r\n", 1)[0].split()
        status = line[1].decode() if len(line) >= 2 and line[0].startswith(b"HTTP/") else "bytes"
        return f"unread {status}"

    def start_one():
        source = sources[totals["started"] % len(sources)]
        totals["started"] += 1
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        try:
            if source:
                sock.bind((source, 0))
            err = sock.connect_ex((ADDRESS, args.port))
        except OSError as e:
            sock.close()
            outcomes[f"connect {errno.errorcode.get(e.errno, e.errno)}"] += 1
            return
        if err not in (0, errno.EINPROGRESS):
            sock.close()
            outcomes[f"connect {errno.errorcode.get(err, err)}"] += 1
            return
        v = Visitor(sock, time.monotonic() + args.hold, head, args.body_kib << 10 if args.body_kib else None)
        if args.idle:
            v.out = memoryview(b"")
        totals["open"] += 1
        totals["most"] = max(totals["most"], totals["open"])
        live.add(v)
        want(v)

    def on_write(v):
        if not v.connected:
            err = v.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err:
                finish(v, f"connect {errno.errorcode.get(err, err)}")
                return
            v.connected = True
        while len(v.out) or next_piece(v):
            try:
                n = v.sock.send(v.out)
            except (BlockingIOError, InterruptedError):
                break
            except (ConnectionResetError, BrokenPipeError):
                finish(v, f"{v.status} cut while sending" if v.status else "cut while sending")
                return
            v.sent += n
            v.out = v.out[n:]
            if len(v.out):
                break
        want(v)

    def on_read(v):
        try:
            data = v.sock.recv(1 << 20)
        except (BlockingIOError, InterruptedError):
            return
        except ConnectionResetError:
            finish(v, f"{v.status} reset" if v.status else "reset")
            return
        except OSError:
            finish(v, "error")
            return
        if not data:
            if v.status is None:
                finish(v, "closed")
            elif args.read == "all" and v.length is None and not v.chunked:
                finish(v, f"{v.status} whole")  # an answer that ends with the connection
            else:
                finish(v, f"{v.status} cut")
            return
        totals["read"] += len(data)
        if v.head is None:
            v.received += data
            end = v.received.find(b"\r\n\r\n")
            if end < 0:
                if len(v.received) > 1 << 16:
                    finish(v, "garbage")
                return
            v.head = bytes(v.received[:end])
            rest = bytes(v.received[end + 4:])
            v.received = bytearray()
            line = v.head.split(b"\r\n", 1)[0].split()
            v.status = line[1].decode() if len(line) >= 2 else "garbage"
            for field in v.head.split(b"\r\n")[1:]:
                name, _, value = field.partition(b":")
                name = name.strip().lower()
                if name == b"content-length":
                    v.length = int(value.strip() or 0)
                elif name == b"transfer-encoding" and b"chunked" in value.lower():
                    v.chunked = True
            if args.read == "status":
                finish(v, v.status)
                return
            data = rest
        v.body_read += len(data)
        if v.chunked:
            v.received = (v.received + data)[-8:]
            if v.received.endswith(b"0\r\n\r\n"):
                finish(v, f"{v.status} whole")
        elif v.length is not None and v.body_read >= v.length:
            finish(v, f"{v.status} whole")

    began = time.monotonic()
    remaining = args.count
    while remaining or live:
        while remaining and len(live) < args.concurrency:
            remaining -= 1
            start_one()
        for key, mask in sel.select(timeout=0.05) if live else []:
            v = key.data
            if v.outcome is None and mask & selectors.EVENT_WRITE:
                on_write(v)
            if v.outcome is None and mask & selectors.EVENT_READ:
                on_read(v)
        now = time.monotonic()
        for v in [v for v in live if v.deadline <= now]:
            finish(v, at_deadline(v))
    ends = ", ".join(f"{k} x{n}" for k, n in sorted(outcomes.items()))
    mib = 1 << 20
    print(f"{args.count} visitors ({args.concurrency} at a time, each at most {args.hold:g}s), in "
          f"{time.monotonic() - began:.1f}s: {totals['sent'] / mib:.1f} MiB sent, {totals['read'] / mib:.1f} MiB read, "
          f"{totals['most']} open at most; ends: {ends}")
