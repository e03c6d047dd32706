#!/usr/bin/python3
"""A WebSocket client over HTTP/2 extended CONNECT (RFC 8441), for the local server's tests.

Opens one TLS connection (ALPN h2) to 127.0.0.1, sends the extended CONNECT, then, when the
answer is 200, exchanges WebSocket frames inside the stream's DATA and closes from the side the
test asks for. Prints what it saw as "key=value" lines; the test judges them. Exits non-zero
only when it could not run the exchange at all.
"""

import argparse
import hashlib
import os
import socket
import ssl
import sys

import h2.config
import h2.connection
import h2.events
import h2.settings
from wsproto.extensions import PerMessageDeflate
from wsproto.frame_protocol import CloseReason, FrameProtocol, Opcode


def report(key, value):
    print(f"{key}={value}", flush=True)


class Peer:
    def __init__(self, port, ca, authority):
        context = ssl.create_default_context(cafile=ca)
        context.set_alpn_protocols(["h2"])
        raw = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.sock = context.wrap_socket(raw, server_hostname=authority.split(":")[0])
        if self.sock.selected_alpn_protocol() != "h2":
            raise RuntimeError("ALPN did not choose h2")
        config = h2.config.H2Configuration(client_side=True, header_encoding="utf-8")
        self.conn = h2.connection.H2Connection(config=config)
        self.conn.initiate_connection()
        self.flush()
        self.pending = []
        self.connect_protocol = None

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def events(self):
        """Blocks until at least one event arrives and returns the events."""
        while not self.pending:
            data = self.sock.recv(65536)
            if not data:
                raise RuntimeError("connection closed by the server")
            for event in self.conn.receive_data(data):
                if isinstance(event, h2.events.RemoteSettingsChanged):
                    changed = event.changed_settings.get(h2.settings.SettingCodes.ENABLE_CONNECT_PROTOCOL)
                    if changed is not None:
                        self.connect_protocol = changed.new_value
                if isinstance(event, h2.events.DataReceived):
                    # The window reopens as this side reads, like a real client.
                    self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                self.pending.append(event)
            self.flush()
        out, self.pending = self.pending, []
        return out

    def send(self, stream_id, data, end_stream=False):
        view = memoryview(data)
        while True:
            room = min(self.conn.local_flow_control_window(stream_id), self.conn.max_outbound_frame_size)
            if room == 0 and len(view) > 0:
                # Wait for WINDOW_UPDATE; other events are kept for the caller.
                self.pending_keep(self.events())
                continue
            piece = view[:room]
            view = view[len(piece):]
            self.conn.send_data(stream_id, piece.tobytes(), end_stream=end_stream and len(view) == 0)
            self.flush()
            if len(view) == 0:
                return

    def pending_keep(self, events):
        self.kept = getattr(self, "kept", []) + [e for e in events if not isinstance(e, h2.events.WindowUpdated)]

    def next_events(self):
        kept = getattr(self, "kept", [])
        if kept:
            self.kept = []
            return kept
        return self.events()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--authority", default="app.test")
    parser.add_argument("--path", default="/ws")
    parser.add_argument("--close", choices=["client", "server"], default="client")
    parser.add_argument("--size", type=int, default=1 << 20)
    parser.add_argument("--deflate", action="store_true")
    args = parser.parse_args()

    peer = Peer(args.port, args.ca, f"{args.authority}:{args.port}")
    # The server's SETTINGS come first; extended CONNECT may be sent only once they allow it.
    while peer.connect_protocol is None:
        peer.pending_keep(peer.events())
    report("connect_protocol", peer.connect_protocol)

    stream_id = peer.conn.get_next_available_stream_id()
    headers = [
        (":method", "CONNECT"),
        (":protocol", "websocket"),
        (":scheme", "https"),
        (":path", args.path),
        (":authority", f"{args.authority}:{args.port}"),
        ("sec-websocket-version", "13"),
        ("sec-websocket-protocol", "chat, superchat"),
        ("origin", f"https://{args.authority}"),
    ]
    if args.deflate:
        headers.append(("sec-websocket-extensions", "permessage-deflate; client_max_window_bits"))
    peer.conn.send_headers(stream_id, headers)
    peer.flush()

    status = None
    response_headers = {}
    body = b""
    ended = False
    reset = None
    while status is None:
        events = peer.next_events()
        for index, event in enumerate(events):
            if isinstance(event, h2.events.ResponseReceived) and event.stream_id == stream_id:
                response_headers = dict(event.headers)
                status = response_headers.get(":status")
                # DATA and the stream's end may have come in the same read.
                peer.pending_keep(events[index + 1:])
                break
    report("status", status)
    for name in sorted(response_headers):
        if not name.startswith(":"):
            report("header." + name, response_headers[name])

    if status != "200":
        while not ended and reset is None:
            for event in peer.next_events():
                if isinstance(event, h2.events.DataReceived) and event.stream_id == stream_id:
                    body += event.data
                elif isinstance(event, h2.events.StreamEnded) and event.stream_id == stream_id:
                    ended = True
                elif isinstance(event, h2.events.StreamReset) and event.stream_id == stream_id:
                    reset = event.error_code
        report("body", body.decode(errors="replace"))
        report("ended", int(ended))
        return 0

    extensions = []
    if "sec-websocket-extensions" in response_headers:
        deflate = PerMessageDeflate()
        deflate.finalize(response_headers["sec-websocket-extensions"])
        extensions.append(deflate)
    proto = FrameProtocol(client=True, extensions=extensions)

    messages = []  # (opcode, payload) of whole messages
    current = {"opcode": None, "parts": []}
    close_code = None

    def pump_until(done):
        nonlocal ended, reset, close_code
        while not done() and not ended and reset is None:
            for event in peer.next_events():
                if isinstance(event, h2.events.DataReceived) and event.stream_id == stream_id:
                    proto.receive_bytes(event.data)
                    for frame in proto.received_frames():
                        if frame.opcode == Opcode.CLOSE:
                            close_code = frame.payload[0]
                        elif frame.opcode in (Opcode.TEXT, Opcode.BINARY, Opcode.CONTINUATION):
                            if frame.opcode != Opcode.CONTINUATION:
                                current["opcode"] = frame.opcode
                            piece = frame.payload
                            current["parts"].append(piece.encode() if isinstance(piece, str) else bytes(piece))
                            if frame.message_finished:
                                messages.append((current["opcode"], b"".join(current["parts"])))
                                current["parts"] = []
                elif isinstance(event, h2.events.StreamEnded) and event.stream_id == stream_id:
                    ended = True
                elif isinstance(event, h2.events.StreamReset) and event.stream_id == stream_id:
                    reset = event.error_code

    payload = os.urandom(args.size)
    peer.send(stream_id, proto.send_data(payload, fin=True))
    peer.send(stream_id, proto.send_data("hello, upstream", fin=True))
    pump_until(lambda: len(messages) >= 2)
    if len(messages) >= 2:
        report("echo_binary", int(messages[0][0] == Opcode.BINARY and messages[0][1] == payload))
        report("echo_sha256", hashlib.sha256(messages[0][1]).hexdigest() == hashlib.sha256(payload).hexdigest())
        report("echo_text", int(messages[1][0] == Opcode.TEXT and messages[1][1] == b"hello, upstream"))
    else:
        report("echo_binary", 0)

    if args.close == "client":
        peer.send(stream_id, proto.close(code=CloseReason.NORMAL_CLOSURE, reason="done"))
        pump_until(lambda: False)  # until the upstream's close ends the stream
    else:
        peer.send(stream_id, proto.send_data("close-please", fin=True))
        pump_until(lambda: close_code is not None)
        if close_code is not None:
            peer.send(stream_id, proto.close(code=CloseReason.NORMAL_CLOSURE, reason="ok"))
        pump_until(lambda: False)
    report("close_code", int(close_code) if close_code is not None else "none")
    report("ended", int(ended))
    report("reset", reset if reset is not None else "none")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as error:  # the test prints this to explain a failure
        print(f"error={type(error).__name__}: {error}", flush=True)
        sys.exit(2)
