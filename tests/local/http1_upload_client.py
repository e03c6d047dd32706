#!/usr/bin/python3
"""An HTTP/1.1 upload client for the early-answer tests, behaving as a load generator does.

Sends --count POSTs of --size bytes, each body sent whole before its answer is read, on one
connection for as long as the server keeps it (a new one after "Connection: close"). Prints one
line per request: "request=N status=S body=B connects=C" (C: connections opened so far).
Exits non-zero only when a request failed outright (its line then says error=...).
"""

import argparse
import http.client
import ssl
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--host", required=True, help="the Host header; TLS names it too")
    parser.add_argument("--ca", help="TLS, trusting this certificate")
    parser.add_argument("--path", default="/upload")
    parser.add_argument("--size", type=int, required=True)
    parser.add_argument("--count", type=int, default=2)
    args = parser.parse_args()

    connects = 0
    context = None
    if args.ca:
        context = ssl.create_default_context(cafile=args.ca)
        context.set_alpn_protocols(["http/1.1"])
    tls_name = args.host.split(":")[0]

    class Connection(http.client.HTTPConnection):
        def connect(self):
            nonlocal connects
            connects += 1
            super().connect()
            if context:
                # The test certificate names the host, not the address dialled.
                self.sock = context.wrap_socket(self.sock, server_hostname=tls_name)

    conn = Connection("127.0.0.1", args.port, timeout=30)
    body = b"u" * args.size
    for index in range(args.count):
        try:
            conn.request("POST", args.path, body=body,
                         headers={"Host": args.host, "Content-Type": "application/octet-stream"})
            response = conn.getresponse()
            data = response.read()
        except Exception as error:  # noqa: BLE001 - the test judges the line
            print(f"request={index} error={type(error).__name__}:{error} connects={connects}")
            return 1
        print(f"request={index} status={response.status} body={len(data)} connects={connects}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
