#!/usr/bin/env python3
"""Checks the hand-written frames of wire.py against independent implementations (Debian's
python3-wsproto, python3-h2 and its python3-hpack), so that the benchmark's attacks are what its
table says they are: a bomb that decodes to less than claimed, or frames a real peer would refuse,
would make a row measure something else. Run by hand: python3 wire_test.py
"""

import unittest

import wire

try:
    import h2.config
    import h2.connection
    import h2.events
    import hpack
    import wsproto
    import wsproto.events
    import wsproto.frame_protocol
except ImportError as missing:  # pragma: no cover
    raise SystemExit(f"skipped: {missing} (scripts/install-deps.sh installs python3-h2 and python3-wsproto)")


class WebSocketFrames(unittest.TestCase):
    def server_events(self, frames):
        """What a WebSocket server makes of `frames` sent after an upgrade."""
        server = wsproto.WSConnection(wsproto.ConnectionType.SERVER)
        server.receive_data(b"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        request = next(server.events())
        server.send(wsproto.events.AcceptConnection())
        self.assertIsInstance(request, wsproto.events.Request)
        server.receive_data(b"".join(bytes(part) for frame in frames for part in frame))
        return list(server.events())

    def test_messages_of_every_length_class_arrive_whole(self):
        # Lengths around the 7-bit, 16-bit and 64-bit length forms, cut into several frames.
        for length, frame_bytes in [(0, 10), (125, 1000), (126, 1000), (65535, 70000), (65536, 70000),
                                    (200000, 65536)]:
            with self.subTest(length=length, frame_bytes=frame_bytes):
                payload = bytes(range(256)) * (length // 256) + bytes(length % 256)
                events = self.server_events(wire.ws_message(wire.OP_BINARY, [payload[:7], payload[7:]], frame_bytes))
                data = b"".join(e.data for e in events if isinstance(e, wsproto.events.BytesMessage))
                self.assertEqual(data, payload)
                self.assertTrue(events[-1].message_finished)

    def test_control_frame_between_fragments_of_one_message(self):
        frames = wire.ws_message(wire.OP_TEXT, [b"a" * 30], frame_bytes=10)
        frames.insert(1, wire.ws_message(wire.OP_PING, [b"hi"])[0])
        events = self.server_events(frames)
        self.assertIsInstance(events[1], wsproto.events.Ping)
        text = "".join(e.data for e in events if isinstance(e, wsproto.events.TextMessage))
        self.assertEqual(text, "a" * 30)

    def test_parser_reads_server_frames_split_anywhere(self):
        big = b"z" * 70000
        raw = (wsproto.frame_protocol.FrameProtocol(client=False, extensions=[]).send_data("hello", True) +
               wsproto.frame_protocol.FrameProtocol(client=False, extensions=[]).send_data(big, True) +
               wsproto.frame_protocol.FrameProtocol(client=False, extensions=[]).ping(b"p"))
        parser = wire.WsParser(text_keep=3)
        events = []
        for i in range(0, len(raw), 7):
            events += parser.feed(raw[i:i + 7])
        self.assertEqual(events[0], ("text", b"hel", 5))
        self.assertEqual(b"".join(e[1] for e in events if e[0] == "binary"), big)
        self.assertEqual(events[-1], ("ping", b"p"))


class Http2Frames(unittest.TestCase):
    def test_answer_head_and_body_decode_in_a_real_client(self):
        client = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        client.initiate_connection()
        client.send_headers(1, [(":method", "GET"), (":path", "/"), (":scheme", "http"), (":authority", "x")],
                            end_stream=True)
        reader = wire.H2Reader()
        frames = reader.feed(client.data_to_send())
        self.assertIn((wire.HEADERS, wire.FLAG_END_STREAM | wire.FLAG_END_HEADERS, 1),
                      [(k, f, s) for k, f, s, _ in frames])
        block = wire.HPACK_STATUS_200 + wire.hpack_literal(wire.HPACK_CONTENT_LENGTH, b"5")
        out = wire.h2_settings([(wire.SETTINGS_INITIAL_WINDOW_SIZE, 0)])
        out += wire.h2_header_block(1, block, False, max_frame=3)  # HEADERS and CONTINUATIONs
        out += wire.h2_frame(wire.DATA, wire.FLAG_END_STREAM, 1, b"hello")
        events = client.receive_data(out)
        response = next(e for e in events if isinstance(e, h2.events.ResponseReceived))
        self.assertEqual(response.headers, [(b":status", b"200"), (b"content-length", b"5")])
        self.assertEqual(b"".join(e.data for e in events if isinstance(e, h2.events.DataReceived)), b"hello")
        self.assertEqual(client.remote_settings.initial_window_size, 0)

    def test_hpack_integers_at_prefix_boundaries(self):
        for value, prefix in [(0, 7), (126, 7), (127, 7), (128, 7), (1337, 5), (14, 4), (15, 4), (2 ** 20, 6)]:
            with self.subTest(value=value, prefix=prefix):
                encoded = wire.hpack_int(value, prefix)
                decoded, consumed = hpack.hpack.decode_integer(encoded, prefix)
                self.assertEqual((decoded, consumed), (value, len(encoded)))

    def test_bomb_decodes_to_the_size_it_claims(self):
        block, claimed = wire.hpack_bomb(wire.DEFAULT_TABLE, 1000)
        decoder = hpack.Decoder()
        decoder.max_header_list_size = 1 << 40
        fields = decoder.decode(block, raw=True)
        self.assertEqual(len(fields), 1001)
        self.assertEqual(sum(len(n) + len(v) for n, v in fields), claimed)
        # One entry as large as the table allows: the references all reach it.
        self.assertEqual(len(fields[0][0]) + len(fields[0][1]) + 32, wire.DEFAULT_TABLE)
        self.assertEqual(len(block), len(fields[0][1]) + 11 + 1000)


if __name__ == "__main__":
    unittest.main()
