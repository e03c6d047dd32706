"""The hostile tunnels of attack.py: tunnel clients that register a name with the relay like the
real client and then misbehave, each in one way (--mode):

  JSON protocol (never a binary message, so the relay keeps speaking JSON to it):
    noread       never reads its socket
    noanswer     reads every request and answers none
    answer       answers every request with a --answer-mib body (Base64 in the message)
    bad-base64   answers every request with a --answer-mib "body" that is valid Base64 but for its
                 last four characters
    unknown-ids  on SIGUSR1, sends --unknown-count answers of --answer-mib each for request ids
                 the relay never gave, then creates --done
  Multiplexed (the first binary message, this side's HTTP/2 SETTINGS, switches the relay):
    mux-noread   exchanges SETTINGS, opens its connection window wide, then never reads again
    mux-window0  advertises an initial stream window of 0 and never gives any; reads every
                 request, answers none
    mux-noanswer reads every request, answers none
    mux-answer   answers every request with 200 and a --answer-mib body, as fast as the relay's
                 windows let it
    mux-bomb     answers every request with a small head and body, then trailers whose header
                 block refers --bomb-refs times to one dynamic-table entry as large as the table
                 (an HPACK bomb); registers again when the relay ends the connection

--tunnels N registers N tunnels (names NAME-1…NAME-N, or NAME alone when N is 1), one thread
each, one after another (the relay checks one registration per address at a time). --ready is
created once all are registered and switched. Runs until SIGTERM; then prints one line of what
the tunnels saw and did. A tunnel sends the JSON "ping" every --ping-s, as the real client does,
and answers the relay's WebSocket pings whenever it reads.
"""

import base64
import json
import re
import select
import signal
import sys
import threading
import time

import wire

ADDRESS = "127.0.0.1"
REQUEST_ID = re.compile(rb'"request_id"\s*:\s*"((?:[^"\\]|\\.)*)"')
MUX_MODES = {"mux-noread", "mux-window0", "mux-noanswer", "mux-answer", "mux-bomb"}
# Below this, a tunnel that writes makes more of what it writes (answers' DATA frames).
LOW_WATER = 256 << 10

_bodies = {}


def base64_body(n):
    """The Base64 text of n zero bytes, made once per size and shared by every answer."""
    if n not in _bodies:
        _bodies[n] = base64.b64encode(bytes(n))
    return _bodies[n]


def json_answer(link, request_id, body_text):
    """Queues a "response" message whose body is `body_text`, without joining it to the rest."""
    head = ('{"type":"response","payload":{"request_id":' + json.dumps(request_id) +
            ',"status_code":200,"headers":{"Content-Type":["application/octet-stream"]},"body":"').encode()
    link.queue_message(wire.OP_TEXT, [head, body_text, b'","duration_ms":0}}'])


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.values = {}

    def add(self, key, n=1):
        with self.lock:
            self.values[key] = self.values.get(key, 0) + n

    def text(self):
        with self.lock:
            return ", ".join(f"{k} {v}" for k, v in sorted(self.values.items())) or "nothing"


class Tunnel:
    def __init__(self, args, name, counts, stop, go):
        self.args = args
        self.name = name
        self.counts = counts
        self.stop = stop
        self.go = go
        self.mode = args.mode
        self.mux = self.mode in MUX_MODES
        self.link = None
        self.done = threading.Event()
        self.sending_unknown = False

    # -- registration --

    def connect(self):
        link = wire.WsLink(ADDRESS, self.args.port, self.args.ws_host)
        register = json.dumps({"type": "register", "payload": {"token": self.args.token, "subdomain": self.name}})
        link.send_now(wire.OP_TEXT, register.encode())
        while True:
            for event in link.next_events():
                if event[0] == "ping":
                    link.send_now(wire.OP_PONG, event[1])
                elif event[0] == "close":
                    raise ConnectionError("closed during registration")
                elif event[0] == "text":
                    message = json.loads(event[1])
                    if message.get("type") != "registered":
                        raise ConnectionError(f"registration refused: {message}")
                    payload = message["payload"]
                    if payload.get("subdomain") != self.name:
                        raise ConnectionError(f"got {payload} instead of {self.name}")
                    if self.mux and payload.get("multiplex") != "h2":
                        raise ConnectionError("the relay offers no multiplexed protocol")
                    self.start(link)
                    return

    def start(self, link):
        self.link = link
        self.h2 = wire.H2Reader()
        self.reading = self.mode != "noread"
        self.peer_window = wire.DEFAULT_WINDOW   # the relay's initial stream window
        self.peer_frame = wire.DEFAULT_FRAME
        self.conn_window = wire.DEFAULT_WINDOW   # what the relay lets this side send in all
        self.streams = {}                         # stream id -> [window, bytes left to send]
        self.headers_open = None                  # a request's header block still arriving
        if self.mux:
            settings = [(wire.SETTINGS_MAX_CONCURRENT_STREAMS, 4096),
                        (wire.SETTINGS_INITIAL_WINDOW_SIZE, 0 if self.mode == "mux-window0" else 1 << 20),
                        (wire.SETTINGS_ENABLE_CONNECT_PROTOCOL, 1)]
            out = wire.h2_settings(settings)
            if self.mode == "mux-noread":
                # The relay may send as much as it likes on the connection: only the streams bound it.
                out += wire.h2_window_update(0, (1 << 31) - 1 - wire.DEFAULT_WINDOW)
            # Sent at once, before --ready: this first binary message is the switch.
            link.send_now(wire.OP_BINARY, out)
            self.counts.add("switched")
        link.sock.setblocking(False)
        self.counts.add("registered")

    # -- the loop --

    def run(self):
        ping = json.dumps({"type": "ping", "payload": {}}).encode()
        next_ping = time.monotonic() + self.args.ping_s
        while not self.stop.is_set():
            if self.mode == "unknown-ids" and self.go.is_set() and not self.done.is_set():
                self.go.clear()
                body = base64_body(self.args.answer_mib << 20)
                for i in range(self.args.unknown_count):
                    json_answer(self.link, f"unknown-{i}", body)
                self.counts.add("answers for unknown ids", self.args.unknown_count)
                self.sending_unknown = True
            if self.mode == "mux-answer":
                self.feed_answers()
            readable = [self.link.sock] if self.reading else []
            writable = [self.link.sock] if self.link.frames else []
            try:
                r, w, _ = select.select(readable, writable, [], 0.2)
            except InterruptedError:
                continue
            if w and not self.link.flush():
                if not self.lost():
                    return
                continue
            if self.sending_unknown and not self.link.frames:
                self.sending_unknown = False
                self.done.set()
            if r:
                events = self.link.receive()
                if events is None:
                    if not self.lost():
                        return
                    continue
                for event in events:
                    self.on_event(event)
            if time.monotonic() >= next_ping:
                next_ping += self.args.ping_s
                self.link.queue_message(wire.OP_TEXT, [ping], urgent=True)
        if self.mode == "noread":
            self.drain()
        self.link.sock.close()

    def drain(self):
        """What the relay sent a tunnel that never read, read at last for a second: the kind of
        every message shows which protocol the relay kept speaking to it."""
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            r, _, _ = select.select([self.link.sock], [], [], 0.1)
            if not r:
                continue
            events = self.link.receive()
            if events is None:
                break
            for event in events:
                self.on_event(event)

    def lost(self):
        """The relay ended the connection: the bomb registers again, the others stop."""
        self.counts.add("connections ended by the relay")
        self.link.sock.close()
        if self.mode != "mux-bomb" or self.stop.is_set():
            return False
        for _ in range(50):
            try:
                self.connect()
                self.counts.add("registered again")
                return True
            except (OSError, ConnectionError):
                time.sleep(0.1)
        self.counts.add("could not register again")
        return False

    def on_event(self, event):
        kind = event[0]
        if kind == "text":
            head = event[1]
            if head.startswith(b'{"type":"request"'):
                self.counts.add("JSON requests" + (" (after the switch)" if self.mux else ""))
                match = REQUEST_ID.search(head)
                if match and self.mode in ("answer", "bad-base64"):
                    request_id = json.loads(b'"' + match.group(1) + b'"')
                    n = self.args.answer_mib << 20
                    if self.mode == "answer":
                        body = base64_body(n)
                    else:
                        body = _bodies.setdefault(("bad", n), b"A" * (n - 4) + b"!!!!")
                    json_answer(self.link, request_id, body)
                    self.counts.add("answers sent")
            else:
                self.counts.add("other text messages")
        elif kind == "binary":
            self.counts.add("binary bytes", len(event[1]))
            if not self.mux:
                return
            for frame in self.h2.feed(event[1]):
                self.on_frame(*frame)
        elif kind == "close":
            self.counts.add("close frames")

    # -- HTTP/2 --

    def send_h2(self, data):
        self.link.queue_message(wire.OP_BINARY, [data])

    def on_frame(self, kind, flags, stream, payload):
        if kind == wire.SETTINGS:
            if flags & wire.FLAG_ACK:
                return
            for i in range(0, len(payload) - 5, 6):
                key, value = int.from_bytes(payload[i:i + 2], "big"), int.from_bytes(payload[i + 2:i + 6], "big")
                if key == wire.SETTINGS_INITIAL_WINDOW_SIZE:
                    for s in self.streams.values():
                        s[0] += value - self.peer_window
                    self.peer_window = value
                elif key == wire.SETTINGS_MAX_FRAME_SIZE:
                    self.peer_frame = value
            self.send_h2(wire.h2_frame(wire.SETTINGS, wire.FLAG_ACK, 0))
            if self.mode == "mux-noread":
                # Settled with the relay: from here on nothing more is read.
                self.reading = False
        elif kind == wire.PING:
            if not flags & wire.FLAG_ACK:
                self.send_h2(wire.h2_frame(wire.PING, wire.FLAG_ACK, 0, payload))
        elif kind == wire.WINDOW_UPDATE:
            increment = int.from_bytes(payload[:4], "big") & 0x7FFFFFFF
            if stream == 0:
                self.conn_window += increment
            elif stream in self.streams:
                self.streams[stream][0] += increment
        elif kind in (wire.HEADERS, wire.CONTINUATION):
            if kind == wire.HEADERS and stream not in self.streams and stream != self.headers_open:
                self.counts.add("requests")
            self.headers_open = None if flags & wire.FLAG_END_HEADERS else stream
            if flags & wire.FLAG_END_HEADERS:
                self.answer(stream)
        elif kind == wire.DATA:
            self.counts.add("request body bytes", len(payload))
            if self.mode in ("mux-answer", "mux-bomb", "mux-noanswer") and payload:
                # Taken and dropped: the credit goes back, as a server that reads would give it.
                self.send_h2(wire.h2_window_update(0, len(payload)) + wire.h2_window_update(stream, len(payload)))
        elif kind == wire.RST_STREAM:
            self.counts.add("streams reset by the relay")
            self.streams.pop(stream, None)
        elif kind == wire.GOAWAY:
            code = int.from_bytes(payload[4:8], "big") if len(payload) >= 8 else -1
            self.counts.add(f"GOAWAY code {code}")

    def answer(self, stream):
        if stream in self.streams:
            return  # trailers of a request, or a repeated head
        if self.mode == "mux-answer":
            n = self.args.answer_mib << 20
            block = wire.HPACK_STATUS_200 + wire.hpack_literal(wire.HPACK_CONTENT_LENGTH, str(n).encode())
            self.send_h2(wire.h2_header_block(stream, block, False, self.peer_frame))
            self.streams[stream] = [self.peer_window, n]
        elif self.mode == "mux-bomb":
            block, decoded = bomb(self.args.bomb_refs)
            out = wire.h2_header_block(stream, wire.HPACK_STATUS_200, False, self.peer_frame)
            out += wire.h2_frame(wire.DATA, 0, stream, b"the trailers follow\n")
            out += wire.h2_header_block(stream, block, True, self.peer_frame)
            self.send_h2(out)
            self.counts.add("bombs sent")
            self.counts.add("bomb MB decoded", decoded // 1000000)
        else:
            self.streams[stream] = [self.peer_window, 0]

    def feed_answers(self):
        """DATA for the answers in progress, as far as the windows allow, while little waits."""
        zero = _bodies.setdefault("zeros", bytes(wire.DEFAULT_FRAME))
        out = []
        size = 0
        for stream, state in list(self.streams.items()):
            while state[1] > 0 and state[0] > 0 and self.conn_window > 0:
                if self.link.queued + size >= LOW_WATER:
                    break
                n = min(state[1], state[0], self.conn_window, self.peer_frame, len(zero))
                state[0] -= n
                state[1] -= n
                self.conn_window -= n
                flags = wire.FLAG_END_STREAM if state[1] == 0 else 0
                out.append(wire.h2_frame(wire.DATA, flags, stream, zero[:n]))
                size += n + 9
                self.counts.add("answer bytes sent", n)
            if state[1] == 0:
                del self.streams[stream]
                self.counts.add("answers completed")
        if out:
            self.send_h2(b"".join(out))


_bomb = {}


def bomb(references):
    if references not in _bomb:
        _bomb[references] = wire.hpack_bomb(wire.DEFAULT_TABLE, references)
    return _bomb[references]


def main(args):
    stop = threading.Event()
    go = threading.Event()
    signal.signal(signal.SIGTERM, lambda s, f: stop.set())
    signal.signal(signal.SIGINT, lambda s, f: stop.set())
    signal.signal(signal.SIGUSR1, lambda s, f: go.set())
    counts = Counts()
    names = [args.name] if args.tunnels == 1 else [f"{args.name}-{i}" for i in range(1, args.tunnels + 1)]
    tunnels = []
    for name in names:
        t = Tunnel(args, name, counts, stop, threading.Event())
        try:
            t.connect()
        except (OSError, ConnectionError) as e:
            sys.exit(f"tunnel {name}: {e}")
        tunnels.append(t)
    threads = [threading.Thread(target=t.run, daemon=True) for t in tunnels]
    for th in threads:
        th.start()
    open(args.ready, "w").close()
    done_written = False
    while any(th.is_alive() for th in threads) and not stop.is_set():
        if go.is_set():
            go.clear()
            for t in tunnels:
                t.go.set()
        if args.done and not done_written and args.mode == "unknown-ids" and all(t.done.is_set() for t in tunnels):
            open(args.done, "w").close()
            done_written = True
        time.sleep(0.05)
    stop.set()
    for th in threads:
        th.join(timeout=5)
    what = f"{len(names)} {args.mode} tunnel" + ("s" if len(names) > 1 else "")
    print(f"{what}: {counts.text()}")
