#!/usr/bin/python3
"""An HTTPS server for the proxy's tests that tells whether each TLS connection
resumed an earlier session (RFC 8446 section 2.2), as its server side sees it.

Prints "listening <port>", then for each connection, once its first request
has been answered, "connection <n> resumed <0|1>". Each connection answers
one request with a fixed 200 reply, keeps the connection, and reads on until
the client closes. One SSLContext for every connection, so its tickets resume.
"""

import argparse
import socket
import ssl
import sys
import threading

REPLY = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


def read_request(conn, buffer):
    """Reads one request (header block and Content-Length body); None at the close."""
    while True:
        while buffer.startswith(b"\r\n"):
            buffer = buffer[2:]
        end = buffer.find(b"\r\n\r\n")
        if end >= 0:
            length = 0
            for line in buffer[:end].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            if len(buffer) >= end + 4 + length:
                return buffer[end + 4 + length:]
        data = conn.recv(65536)
        if not data:
            return None
        buffer += data


def serve(conn, number, lock):
    try:
        buffer = read_request(conn, b"")
        resumed = int(conn.session_reused)
        with lock:
            print("connection %d resumed %d" % (number, resumed), flush=True)
        while buffer is not None:
            conn.sendall(REPLY)
            buffer = read_request(conn, buffer)
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--tls-cert", required=True)
    parser.add_argument("--tls-key", required=True)
    args = parser.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    context.load_cert_chain(args.tls_cert, args.tls_key)
    listener = socket.create_server(("127.0.0.1", 0))
    print("listening %d" % listener.getsockname()[1], flush=True)
    lock = threading.Lock()
    number = 0
    while True:
        raw, _ = listener.accept()
        try:
            conn = context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError) as error:
            print("handshake failed: %s" % error, file=sys.stderr, flush=True)
            continue
        threading.Thread(target=serve, args=(conn, number, lock), daemon=True).start()
        number += 1


if __name__ == "__main__":
    main()
