#!/usr/bin/python3
"""An HTTP/2 upload client for the local server's tests.

Opens one TLS connection (ALPN h2) to 127.0.0.1 and sends --count POSTs one after another, each
with a body of --size bytes announced by content-length. Each body is sent as flow control
allows, and goes on being sent after the answer has come (as a client busy uploading does),
until the whole body is out or the server resets the stream. Prints one line per request:
"request=N status=S body=B sent=X reset=R" (R: the RST_STREAM error code, or none), and
"connection=open" when the connection was still usable after the last one. Exits non-zero only
when it could not run the exchanges at all.
"""

import argparse
import socket
import ssl
import sys

import h2.config
import h2.connection
import h2.events


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--host", default="app.test")
    parser.add_argument("--path", default="/upload")
    parser.add_argument("--size", type=int, required=True)
    parser.add_argument("--count", type=int, default=2)
    args = parser.parse_args()

    context = ssl.create_default_context(cafile=args.ca)
    context.set_alpn_protocols(["h2"])
    sock = context.wrap_socket(socket.create_connection(("127.0.0.1", args.port), timeout=30),
                               server_hostname=args.host)
    if sock.selected_alpn_protocol() != "h2":
        print("no h2")
        return 1
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    piece = b"u" * 16384

    for index in range(args.count):
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, [(":method", "POST"), (":path", args.path), (":scheme", "https"),
                                (":authority", args.host), ("content-length", str(args.size))])
        sent, status, body, answered, reset = 0, None, 0, False, None
        while True:
            while sent < args.size and reset is None:
                n = min(len(piece), args.size - sent, conn.local_flow_control_window(sid),
                        conn.max_outbound_frame_size)
                if n <= 0:
                    break
                sent += n
                conn.send_data(sid, piece[:n], end_stream=sent == args.size)
            out = conn.data_to_send()
            if out:
                sock.sendall(out)
            if answered and (sent == args.size or reset is not None):
                break
            data = sock.recv(65536)
            if not data:
                print(f"request={index} status={status} body={body} sent={sent} reset={reset}")
                print("connection=closed")
                return 0
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived) and event.stream_id == sid:
                    status = dict(event.headers).get(b":status", b"").decode()
                elif isinstance(event, h2.events.DataReceived):
                    if event.stream_id == sid:
                        body += len(event.data)
                    conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, h2.events.StreamEnded) and event.stream_id == sid:
                    answered = True
                elif isinstance(event, h2.events.StreamReset) and event.stream_id == sid:
                    reset = int(event.error_code)
                    answered = True
                elif isinstance(event, h2.events.ConnectionTerminated):
                    print(f"request={index} status={status} body={body} sent={sent} reset={reset}")
                    print("connection=goaway")
                    return 0
        print(f"request={index} status={status} body={body} sent={sent} reset={reset}")
    # One more round trip shows the connection still serves.
    conn.ping(b"12345678")
    sock.sendall(conn.data_to_send())
    while True:
        data = sock.recv(65536)
        if not data:
            print("connection=closed")
            return 0
        if any(isinstance(e, h2.events.PingAckReceived) for e in conn.receive_data(data)):
            print("connection=open")
            return 0


if __name__ == "__main__":
    sys.exit(main())
