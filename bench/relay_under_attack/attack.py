#!/usr/bin/env python3
"""The clients of bench/relay_under_attack/run.sh: the normal visitor, the attackers and the
hostile tunnel, picked by the first argument. Every connection goes to 127.0.0.1.

  visitor      small GETs over one keep-alive connection (a new one when it is closed), one every
               --interval-ms; one line per request, "start_epoch_s latency_ms status", to --out
               (status 0: no answer). Creates --ready after the first 200. Runs until SIGTERM.
  stats        p50/p99/max latency of the visitor's requests that started inside a time window
  big-ext      chunked POSTs whose first chunk-size line carries an endless extension, sent as
               fast as the relay takes it until it answers or closes; then a new connection, until
               --seconds pass
  partial      POSTs that announce a large Content-Length, send all but the last byte, and hold
               for --hold seconds once every connection has sent what it could
  tunnel       hostile tunnel clients, JSON or multiplexed, each misbehaving in one way (--mode;
               see hostile.py)
  slow-posts   POSTs with a body to a name whose tunnel never answers; each visitor waits a
               bounded time for the answer, then leaves
  abandon      connections that each send one GET and close at once
  crowd        hundreds or thousands of visitors at once from one thread: heads padded to a size,
               bodies streamed, answers read whole, read only to the head, or never read (see
               crowd.py)

Every attacker ends by itself (bounded in time and count) and prints one summary line; the
tunnels run until SIGTERM and then print theirs. Standard library only: the tunnels speak
WebSocket and HTTP/2 through wire.py, written by hand so that they can send exactly what an
attacker would, and large messages without a pass over every byte.
"""

import argparse
import collections
import http.client
import select
import signal
import socket
import threading
import time

import crowd
import hostile

ADDRESS = "127.0.0.1"


def mib(n):
    return n / (1 << 20)


def connect(port, timeout=10.0):
    return socket.create_connection((ADDRESS, port), timeout=timeout)


def status_of(answer):
    """The status code of the first response line in `answer`, or None."""
    line = answer.split(b"\r\n", 1)[0].split()
    if len(line) >= 2 and line[0].startswith(b"HTTP/") and line[1].isdigit():
        return int(line[1])
    return None


def read_status(sock, timeout):
    """The status of the answer waiting on `sock` within `timeout`, "closed" when the peer ends
    the connection without one, "reset" on a reset, or "none" when nothing came in time."""
    sock.settimeout(timeout)
    data = b""
    try:
        while b"\r\n" not in data:
            part = sock.recv(4096)
            if not part:
                break
            data += part
    except socket.timeout:
        if not data:
            return "none"
    except ConnectionResetError:
        if not data:
            return "reset"
    except OSError:
        return "error"
    code = status_of(data)
    if code is not None:
        return str(code)
    return "closed" if not data else "garbage"


def counts_text(counter):
    return ",".join(f"{k}x{v}" for k, v in sorted(counter.items(), key=lambda kv: str(kv[0]))) or "-"


def percentile(sorted_values, q):
    """Nearest-rank percentile of an ascending list."""
    if not sorted_values:
        return float("nan")
    rank = max(1, -(-len(sorted_values) * q // 100))
    return sorted_values[int(rank) - 1]


# --- the normal visitor ---------------------------------------------------------------------

def visitor(args):
    stop = False

    def on_term(signum, frame):
        nonlocal stop
        stop = True

    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGINT, on_term)
    interval = args.interval_ms / 1000.0
    headers = {"Host": args.host, "User-Agent": "relay-bench-visitor"}
    conn = None
    ready = False
    with open(args.out, "w", buffering=1) as out:
        next_start = time.perf_counter()
        while not stop:
            if conn is None:
                conn = http.client.HTTPConnection(ADDRESS, args.port, timeout=args.timeout)
            wall = time.time()
            t0 = time.perf_counter()
            status = 0
            try:
                conn.request("GET", "/", headers=headers)
                res = conn.getresponse()
                res.read()
                status = res.status
                if res.will_close:
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException):
                conn.close()
                conn = None
            latency_ms = (time.perf_counter() - t0) * 1000.0
            out.write(f"{wall:.6f} {latency_ms:.3f} {status}\n")
            if status == 200 and not ready:
                ready = True
                open(args.ready, "w").close()
            next_start += interval
            delay = next_start - time.perf_counter()
            if delay > 0:
                time.sleep(delay)
            else:
                # Late (a slow answer): start again from now rather than catch up in a burst.
                next_start = time.perf_counter()
    if conn is not None:
        conn.close()


def stats(args):
    latencies = []
    errors = 0
    with open(args.file) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 3:
                continue  # a line still being written
            start, latency, status = float(parts[0]), float(parts[1]), int(parts[2])
            if start < args.start or start > args.end:
                continue
            latencies.append(latency)
            if status != 200:
                errors += 1
    latencies.sort()
    print(f"requests={len(latencies)} errors={errors} p50_ms={percentile(latencies, 50):.2f} "
          f"p99_ms={percentile(latencies, 99):.2f} max_ms={(latencies[-1] if latencies else float('nan')):.2f}")


# --- 1. big chunk extension -----------------------------------------------------------------

def big_ext(args):
    deadline = time.monotonic() + args.seconds
    cap = args.ext_mib << 20
    lock = threading.Lock()
    totals = {"connections": 0, "bytes": 0, "max_per_conn": 0}
    ends = collections.Counter()
    block = memoryview(b"a" * (1 << 20))
    head = (f"POST /upload HTTP/1.1\r\nHost: {args.host}\r\nTransfer-Encoding: chunked\r\n"
            "Content-Type: application/octet-stream\r\n\r\n5;x=").encode()

    def one_connection():
        try:
            sock = connect(args.port)
        except OSError:
            return 0, "connect-error"
        sent = 0
        end = "deadline"
        answer = b""
        try:
            sock.sendall(head)
            sock.setblocking(False)
            while time.monotonic() < deadline:
                if sent >= cap:
                    end = "cap"
                    break
                readable, writable, _ = select.select([sock], [sock], [], 0.2)
                if readable:
                    part = sock.recv(4096)
                    if not part:
                        end = str(status_of(answer) or "closed")
                        break
                    answer += part
                    if b"\r\n" in answer:
                        end = str(status_of(answer) or "garbage")
                        break
                if writable:
                    try:
                        sent += sock.send(block[: min(len(block), cap - sent)])
                    except BlockingIOError:
                        pass
        except (ConnectionResetError, BrokenPipeError):
            end = str(status_of(answer) or "reset")
        except OSError:
            end = "error"
        finally:
            sock.close()
        return sent, end

    def worker():
        while time.monotonic() < deadline:
            sent, end = one_connection()
            with lock:
                totals["connections"] += 1
                totals["bytes"] += sent
                totals["max_per_conn"] = max(totals["max_per_conn"], sent)
                ends[end] += 1
            if end == "connect-error":
                time.sleep(0.05)

    threads = [threading.Thread(target=worker) for _ in range(args.conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"{args.conns} at a time for {args.seconds}s: {totals['connections']} connections, "
          f"{mib(totals['bytes']):.0f} MiB of extension sent (most on one: {mib(totals['max_per_conn']):.1f} MiB); "
          f"ends: {counts_text(ends)}")


# --- 2. partial bodies ----------------------------------------------------------------------

def partial(args):
    length = args.length_mib << 20
    block = memoryview(b"p" * (1 << 20))
    hosts = args.hosts.split(",")
    lock = threading.Lock()
    results = {h: collections.Counter() for h in hosts}
    sent_bytes = {h: 0 for h in hosts}
    done = threading.Barrier(len(hosts) * args.conns + 1)
    release = threading.Event()

    def worker(host):
        outcome = "held"
        sent = 0
        sock = None
        try:
            sock = connect(args.port)
            sock.sendall((f"POST /upload HTTP/1.1\r\nHost: {host}\r\nContent-Length: {length}\r\n"
                          "Content-Type: application/octet-stream\r\n\r\n").encode())
            left = length - 1
            while left > 0:
                n = sock.send(block[: min(len(block), left)])
                left -= n
                sent += n
        except (ConnectionResetError, BrokenPipeError):
            outcome = "cut"
        except socket.timeout:
            outcome = "stalled"  # the relay stopped reading
        except OSError:
            outcome = "error"
        with lock:
            sent_bytes[host] += sent
        try:
            done.wait()
        except threading.BrokenBarrierError:
            pass
        release.wait()
        if sock is not None:
            # What the relay said, if anything, while the body was held back.
            answer = read_status(sock, 0.05) if outcome == "held" else outcome
            sock.close()
            with lock:
                results[host][outcome if answer == "none" else f"{outcome}/{answer}"] += 1
        else:
            with lock:
                results[host][outcome] += 1

    threads = [threading.Thread(target=worker, args=(h,)) for h in hosts for _ in range(args.conns)]
    started = time.monotonic()
    for t in threads:
        t.start()
    try:
        done.wait(timeout=args.send_limit)
    except threading.BrokenBarrierError:
        pass  # some are still sending: the hold starts anyway
    sending = time.monotonic() - started
    # The hold itself is the attack: every connection sits one byte short of its body.
    time.sleep(args.hold)
    release.set()
    for t in threads:
        t.join()
    parts = [f"{h}: {mib(sent_bytes[h]):.0f} MiB sent, {counts_text(results[h])}" for h in hosts]
    print(f"{args.conns} connections per name, {args.length_mib} MiB announced each, all sent in {sending:.1f}s, "
          f"held {args.hold}s; " + "; ".join(parts))


# --- 3. posts to a tunnel that never answers -------------------------------------------------

def slow_posts(args):
    body = b"s" * (args.size_kib << 10)
    head = (f"POST /upload HTTP/1.1\r\nHost: {args.host}\r\nContent-Length: {len(body)}\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode()
    lock = threading.Lock()
    outcomes = collections.Counter()
    remaining = [args.count]

    def take():
        with lock:
            if remaining[0] == 0:
                return False
            remaining[0] -= 1
            return True

    def worker():
        while take():
            outcome = "connect-error"
            try:
                sock = connect(args.port, timeout=args.wait)
            except OSError:
                pass
            else:
                try:
                    sock.sendall(head + body)
                    outcome = read_status(sock, args.wait)
                    if outcome == "none":
                        outcome = "gave-up"
                except (ConnectionResetError, BrokenPipeError):
                    outcome = "reset"
                except socket.timeout:
                    outcome = "send-timeout"
                except OSError:
                    outcome = "error"
                finally:
                    sock.close()
            with lock:
                outcomes[outcome] += 1

    started = time.monotonic()
    threads = [threading.Thread(target=worker) for _ in range(min(args.concurrency, args.count))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"{args.count} POSTs of {args.size_kib} KiB, {args.concurrency} at a time, each waiting up to "
          f"{args.wait}s, in {time.monotonic() - started:.1f}s; outcomes: {counts_text(outcomes)}")


# --- 4. abandoned visitors ------------------------------------------------------------------

def abandon(args):
    request = f"GET /abandoned HTTP/1.1\r\nHost: {args.host}\r\n\r\n".encode()
    lock = threading.Lock()
    outcomes = collections.Counter()
    remaining = [args.count]

    def worker():
        while True:
            with lock:
                if remaining[0] == 0:
                    return
                remaining[0] -= 1
            outcome = "sent"
            try:
                with connect(args.port, timeout=5) as sock:
                    sock.sendall(request)
            except OSError as e:
                outcome = type(e).__name__
            with lock:
                outcomes[outcome] += 1

    started = time.monotonic()
    threads = [threading.Thread(target=worker) for _ in range(args.threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"{args.count} GETs sent and their connections closed at once, in "
          f"{time.monotonic() - started:.1f}s; outcomes: {counts_text(outcomes)}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)

    s = sub.add_parser("visitor")
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--host", required=True)
    s.add_argument("--out", required=True)
    s.add_argument("--ready", required=True)
    s.add_argument("--interval-ms", type=float, default=5.0)
    s.add_argument("--timeout", type=float, default=10.0)

    s = sub.add_parser("stats")
    s.add_argument("--start", type=float, required=True)
    s.add_argument("--end", type=float, required=True)
    s.add_argument("file")

    s = sub.add_parser("big-ext")
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--host", required=True)
    s.add_argument("--conns", type=int, default=4)
    s.add_argument("--seconds", type=float, default=5.0)
    s.add_argument("--ext-mib", type=int, default=512)

    s = sub.add_parser("partial")
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--hosts", required=True)
    s.add_argument("--conns", type=int, default=25)
    s.add_argument("--length-mib", type=int, default=45)
    s.add_argument("--hold", type=float, default=5.0)
    s.add_argument("--send-limit", type=float, default=60.0)

    s = sub.add_parser("tunnel")
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--ws-host", help="the upgrade's Host (default 127.0.0.1:PORT)")
    s.add_argument("--name", required=True)
    s.add_argument("--token", required=True)
    s.add_argument("--mode", choices=["noread", "noanswer", "answer", "bad-base64", "unknown-ids", "mux-noread",
                                      "mux-window0", "mux-noanswer", "mux-answer", "mux-bomb"], required=True)
    s.add_argument("--tunnels", type=int, default=1)
    s.add_argument("--ready", required=True)
    s.add_argument("--done", help="created once the unknown-ids answers are written (unknown-ids)")
    s.add_argument("--ping-s", type=float, default=20.0)
    s.add_argument("--answer-mib", type=int, default=50)
    s.add_argument("--unknown-count", type=int, default=20)
    s.add_argument("--bomb-refs", type=int, default=94700)

    s = sub.add_parser("crowd")
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--host", required=True)
    s.add_argument("--count", type=int, required=True)
    s.add_argument("--concurrency", type=int, help="at once (default: all)")
    s.add_argument("--method", default="GET")
    s.add_argument("--path", default="/crowd")
    s.add_argument("--pad-kib", type=int, default=0)
    s.add_argument("--body-kib", type=int, default=0)
    s.add_argument("--chunked", action="store_true")
    s.add_argument("--read", choices=["none", "status", "all"], default="status")
    s.add_argument("--hold", type=float, default=5.0)
    s.add_argument("--idle", action="store_true", help="send nothing at all")
    s.add_argument("--sources", help="source addresses, e.g. 127.0.0.2-127.0.0.9")

    s = sub.add_parser("slow-posts")
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--host", required=True)
    s.add_argument("--count", type=int, default=200)
    s.add_argument("--concurrency", type=int, default=50)
    s.add_argument("--size-kib", type=int, default=1024)
    s.add_argument("--wait", type=float, default=3.0)

    s = sub.add_parser("abandon")
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--host", required=True)
    s.add_argument("--count", type=int, default=2000)
    s.add_argument("--threads", type=int, default=8)

    args = p.parse_args()
    if args.command == "tunnel" and not args.ws_host:
        args.ws_host = f"{ADDRESS}:{args.port}"
    if args.command == "crowd" and not args.concurrency:
        args.concurrency = args.count
    {"visitor": visitor, "stats": stats, "big-ext": big_ext, "partial": partial, "tunnel": hostile.main,
     "slow-posts": slow_posts, "abandon": abandon, "crowd": crowd.crowd}[args.command](args)


if __name__ == "__main__":
    main()
