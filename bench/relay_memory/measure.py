#!/usr/bin/env python3
"""What pontivex-relay holds in memory (VmRSS from /proc) in three situations, for
bench/relay_memory/run.sh. Everything runs on 127.0.0.1; the relay runs as a child of this script.

  idle    N connections opened and left silent: RSS per connection beyond the idle relay's
  heads   N requests whose heads are SIZE bytes, to a tunnel (a real pontivex client) whose
          upstream takes each request and never answers: RSS per waiting head
  spike   COUNT visitors at once each fetching a body of MIB MiB through a tunnel of the JSON
          protocol (which holds each answer whole), twice; RSS each second for SETTLE seconds
          after each run

  cpu     the relay's CPU time per request over SECONDS of load: small answers through the
          multiplexed tunnel (wrk), then MIB MiB answers through the JSON tunnel (COUNT at once),
          where giving freed memory back costs page faults when the next large answer comes

Standard library only (and wrk for the cpu mode), besides wsproto for the JSON tunnel's WebSocket.
"""

import argparse
import base64
import json
import http.client
import http.server
import os
import resource
import selectors
import socket
import subprocess
import sys
import threading
import time

ADDRESS = "127.0.0.1"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def free_port():
    with socket.socket() as s:
        s.bind((ADDRESS, 0))
        return s.getsockname()[1]


def wait_until(what, condition, seconds=60.0):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            sys.exit(f"measure.py: timed out waiting for {what}")
        time.sleep(0.05)


def settled_rss(pid):
    """RSS once it stops moving: two readings 300 ms apart within 64 KiB of each other."""
    last = rss_kib(pid)
    for _ in range(50):
        time.sleep(0.3)
        now = rss_kib(pid)
        if abs(now - last) <= 64:
            return now
        last = now
    return last


class Relay:
    def __init__(self, binary, threads, extra):
        self.port = free_port()
        # MEASURE_WRAP: a command the relay runs under (a heap profiler, say).
        self.proc = subprocess.Popen(
            os.environ.get("MEASURE_WRAP", "").split() + [binary, "-dev", "-listen", f"{ADDRESS}:{self.port}", "-threads", str(threads),
             "-max-conns-per-ip", "100000"] + extra,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        def accepts():
            try:
                socket.create_connection((ADDRESS, self.port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_until("the relay to listen", accepts, 10)
        self.pid = self._relay_pid(self.proc.pid)

    @staticmethod
    def _relay_pid(pid):
        """The relay's own process: the child itself, or under a wrapper, its descendant."""
        pending = [pid]
        while pending:
            p = pending.pop()
            with open(f"/proc/{p}/comm") as f:
                if f.read().strip() == "pontivex-relay":
                    return p
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    pending += [int(c) for c in f.read().split()]
        sys.exit("measure.py: no pontivex-relay process found")

    def stop(self):
        os.kill(self.pid, 15)
        self.proc.wait()


class HoldingUpstream:
    """Takes every request, reads its head, counts it and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind((ADDRESS, 0))
        self.sock.listen(4096)
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]
        self.heads = 0
        self.held = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        sel = selectors.DefaultSelector()
        sel.register(self.sock, selectors.EVENT_READ, None)
        pending = {}
        while True:
            for key, _ in sel.select():
                if key.data is None:
                    conn, _ = self.sock.accept()
                    conn.setblocking(False)
                    pending[conn] = b""
                    sel.register(conn, selectors.EVENT_READ, conn)
                    continue
                conn = key.data
                try:
                    data = conn.recv(1 << 16)
                except BlockingIOError:
                    continue
                if not data:
                    sel.unregister(conn)
                    pending.pop(conn, None)
                    conn.close()
                    continue
                if conn in pending:
                    pending[conn] += data
                    if b"\r\n\r\n" in pending[conn]:
                        del pending[conn]
                        self.heads += 1
                        self.held.append(conn)


class BigHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    piece = b"x" * (1 << 20)

    def do_GET(self):
        mib = int(self.path.rsplit("/", 1)[-1]) if self.path.startswith("/big/") else 0
        self.send_response(200)
        self.send_header("Content-Length", str(mib << 20))
        self.end_headers()
        for _ in range(mib):
            self.wfile.write(self.piece)

    def log_message(self, *args):
        pass


class Tunnel:
    def __init__(self, client, relay):
        self.hold = HoldingUpstream()
        server = http.server.ThreadingHTTPServer((ADDRESS, 0), BigHandler)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.host = f"m.localhost:{relay.port}"
        self.relay = relay
        self.proc = subprocess.Popen(
            [client, "-server", f"ws://{ADDRESS}:{relay.port}", "-token", "t", "-subdomain", "m",
             "-route", f"/:{self.hold.port}", "-route", f"/big:{server.server_address[1]}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def registered():
            try:
                return self.get("/big/0")[0] == 200
            except OSError:
                return False
        wait_until("the tunnel to register", registered, 20)

    def get(self, path):
        conn = http.client.HTTPConnection(ADDRESS, self.relay.port, timeout=120)
        conn.request("GET", path, headers={"Host": self.host})
        res = conn.getresponse()
        n = 0
        while True:
            piece = res.read(1 << 20)
            if not piece:
                break
            n += len(piece)
        conn.close()
        return res.status, n

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class JsonTunnel:
    """A tunnel of the JSON protocol: registers "j" and answers every request with MIB MiB."""

    def __init__(self, relay, mib):
        from wsproto import ConnectionType, WSConnection
        from wsproto.events import AcceptConnection, Ping, Request, TextMessage
        self.relay = relay
        self.host = f"j.localhost:{relay.port}"
        self.sock = socket.create_connection((ADDRESS, relay.port))
        self.ws = WSConnection(ConnectionType.CLIENT)
        self.lock = threading.Lock()
        self.body = base64.b64encode(b"x" * (mib << 20)).decode()
        self.sock.sendall(self.ws.send(Request(host=f"{ADDRESS}:{relay.port}", target="/ws")))
        registered = threading.Event()

        def run():
            text = ""
            while True:
                data = self.sock.recv(1 << 20)
                if not data:
                    return
                self.ws.receive_data(data)
                for event in self.ws.events():
                    if isinstance(event, AcceptConnection):
                        self._send(TextMessage(data=json.dumps(
                            {"type": "register", "payload": {"token": "t", "subdomain": "j"}})))
                    elif isinstance(event, Ping):
                        self._send(event.response())
                    elif isinstance(event, TextMessage):
                        text += event.data
                        if not event.message_finished:
                            continue
                        message = json.loads(text)
                        text = ""
                        if message["type"] == "registered":
                            registered.set()
                        elif message["type"] == "request":
                            rid = message["payload"]["request_id"]
                            body = "" if message["payload"]["path"] == "/ready" else self.body
                            threading.Thread(target=self._answer, args=(rid, body), daemon=True).start()
        threading.Thread(target=run, daemon=True).start()
        if not registered.wait(10):
            sys.exit("measure.py: the JSON tunnel did not register")

    def _send(self, event):
        with self.lock:
            self.sock.sendall(self.ws.send(event))

    def _answer(self, rid, body):
        from wsproto.events import TextMessage
        text = ('{"type":"response","payload":{"request_id":' + json.dumps(rid) +
                ',"status_code":200,"headers":null,"body":"' + body + '","duration_ms":1}}')
        self._send(TextMessage(data=text))

    def get(self, path):
        return Tunnel.get(self, path)


def idle(args):
    relay = Relay(args.relay, args.threads, [])
    try:
        base = settled_rss(relay.pid)
        fds = open_fds(relay.pid)
        socks = []
        for _ in range(args.n):
            socks.append(socket.create_connection((ADDRESS, relay.port)))
        wait_until("the relay to take every connection", lambda: open_fds(relay.pid) >= fds + args.n)
        held = settled_rss(relay.pid)
        print(f"idle: {args.n} connections, relay RSS {base} KiB idle -> {held} KiB, "
              f"{(held - base) * 1024 / args.n / 1024:.2f} KiB per connection")
        # Each still gets served once it speaks.
        sample = socks[:: max(1, len(socks) // 20)]
        for s in sample:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        for s in sample:
            s.settimeout(10)
            if not s.recv(64).startswith(b"HTTP/1.1 200"):
                sys.exit("measure.py: an idle connection was not served when it spoke")
        for s in socks:
            s.close()
    finally:
        relay.stop()


def heads(args):
    relay = Relay(args.relay, args.threads, ["-max-memory", "1GiB"])
    tunnel = Tunnel(args.client, relay)
    try:
        base = settled_rss(relay.pid)
        # One long header line and a few ordinary ones.
        pad = "p" * (args.size - 200)
        head = (f"GET /held HTTP/1.1\r\nHost: {tunnel.host}\r\nUser-Agent: measure\r\n"
                f"X-Pad: {pad}\r\n\r\n").encode()
        socks = []
        for _ in range(args.n):
            s = socket.create_connection((ADDRESS, relay.port))
            s.sendall(head)
            socks.append(s)
            if args.paced:
                # One at a time: no two heads are ever being read or sent on at once, so what
                # stays is what each waiting head holds, not the peak of a crowd.
                deadline = time.monotonic() + 10
                while tunnel.hold.heads < len(socks) and time.monotonic() < deadline:
                    time.sleep(0.001)
        wait_until("every head to reach the upstream", lambda: tunnel.hold.heads >= args.n, 120)
        held = settled_rss(relay.pid)
        print(f"heads: {args.n} heads of {len(head)} bytes waiting, relay RSS {base} KiB -> {held} KiB, "
              f"{(held - base) / args.n:.1f} KiB per head")
        # What the crowd's reading left free goes back some 4 to 5 s later (memory_release.h).
        time.sleep(6)
        later = rss_kib(relay.pid)
        print(f"heads: 6 s later, relay RSS {later} KiB, {(later - base) / args.n:.1f} KiB per head")
        for s in socks:
            s.close()
    finally:
        tunnel.stop()
        relay.stop()


def spike(args):
    relay = Relay(args.relay, args.threads, ["-max-memory", "1GiB"])
    tunnel = JsonTunnel(relay, args.mib)
    try:
        tunnel.get("/ready")
        base = settled_rss(relay.pid)
        print(f"spike: relay idle with its tunnel: {base} KiB")
        for run in (1, 2):
            peak = [0]
            done = threading.Event()

            def watch():
                while not done.is_set():
                    peak[0] = max(peak[0], rss_kib(relay.pid))
                    time.sleep(0.05)
            threading.Thread(target=watch, daemon=True).start()
            results = []
            workers = [threading.Thread(target=lambda: results.append(tunnel.get("/big")))
                       for _ in range(args.count)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
            done.set()
            if any(r != (200, args.mib << 20) for r in results):
                sys.exit(f"measure.py: a large answer came back wrong: {results}")
            samples = []
            for _ in range(args.settle):
                time.sleep(1)
                samples.append(rss_kib(relay.pid))
            within = next((i + 1 for i, v in enumerate(samples) if v <= 2 * base), None)
            print(f"spike run {run}: {args.count} x {args.mib} MiB, peak {peak[0]} KiB; after it, each second: "
                  + " ".join(str(v) for v in samples)
                  + (f"; within 2x idle after {within} s" if within else "; never within 2x idle"))
    finally:
        relay.stop()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu(args):
    relay = Relay(args.relay, args.threads, ["-max-memory", "1GiB"])
    tunnel = Tunnel(args.client, relay)
    json_tunnel = JsonTunnel(relay, args.mib)
    try:
        before = cpu_seconds(relay.pid)
        out = subprocess.run(["wrk", "-t1", "-c16", f"-d{args.seconds}s", "-H", f"Host: {tunnel.host}",
                              f"http://{ADDRESS}:{relay.port}/big/0"], capture_output=True, text=True).stdout
        used = cpu_seconds(relay.pid) - before
        done = int(next(line for line in out.splitlines() if "requests in" in line).split()[0])
        print(f"cpu small: {done} requests, relay {used:.2f} s CPU, {used / done * 1e6:.1f} us per request")

        before = cpu_seconds(relay.pid)
        count = [0]
        lock = threading.Lock()
        stop_at = time.monotonic() + args.seconds

        def visitor():
            while time.monotonic() < stop_at:
                status, n = json_tunnel.get("/big")
                if status != 200 or n != args.mib << 20:
                    sys.exit(f"measure.py: a large answer came back wrong: {status} {n}")
                with lock:
                    count[0] += 1
        workers = [threading.Thread(target=visitor) for _ in range(args.count)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        used = cpu_seconds(relay.pid) - before
        print(f"cpu large: {count[0]} answers of {args.mib} MiB, relay {used:.2f} s CPU, "
              f"{used / count[0] * 1e3:.1f} ms per answer")
    finally:
        tunnel.stop()
        relay.stop()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--relay", required=True)
    p.add_argument("--client", default="")
    p.add_argument("--threads", type=int, default=2)
    sub = p.add_subparsers(dest="mode", required=True)
    i = sub.add_parser("idle")
    i.add_argument("--n", type=int, default=5000)
    h = sub.add_parser("heads")
    h.add_argument("--n", type=int, default=1000)
    h.add_argument("--size", type=int, default=60 * 1024)
    h.add_argument("--paced", action="store_true", help="send each head once the one before has arrived")
    s = sub.add_parser("spike")
    s.add_argument("--count", type=int, default=8)
    s.add_argument("--mib", type=int, default=50)
    s.add_argument("--settle", type=int, default=15)
    c = sub.add_parser("cpu")
    c.add_argument("--seconds", type=int, default=10)
    c.add_argument("--count", type=int, default=4)
    c.add_argument("--mib", type=int, default=4)
    args = p.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    {"idle": idle, "heads": heads, "spike": spike, "cpu": cpu}[args.mode](args)


if __name__ == "__main__":
    main()
