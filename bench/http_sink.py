#!/usr/bin/env python3
"""A minimal HTTP/1.1 server for raw throughput figures: GET /N answers N
bytes (sent with sendfile from a file of zeros), PUT reads the body and drops
it.  Connections are kept alive.  Prints the port on the first line.

    http_sink.py [PORT]   (0 or none: a free port)
"""

import os
import socket
import sys
import tempfile
import threading

BLOCK = 64 * 1024 * 1024


def serve(conn, zeros_fd):
    buf = bytearray(1024 * 1024)
    view = memoryview(buf)
    pending = b""
    with conn:
        while True:
            while b"\r\n\r\n" not in pending:
                data = conn.recv(65536)
                if not data:
                    return
                pending += data
            head, _, pending = pending.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, target, _ = lines[0].split(" ", 2)
            headers = {}
            for line in lines[1:]:
                k, _, v = line.partition(":")
                headers[k.strip().lower()] = v.strip()
            if method == "PUT":
                if headers.get("expect", "").lower() == "100-continue":
                    conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                left = int(headers.get("content-length", "0")) - len(pending)
                pending = b""
                while left > 0:
                    n = conn.recv_into(view[:min(left, len(buf))])
                    if not n:
                        return
                    left -= n
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
            elif method == "GET":
                size = int(target.lstrip("/") or "0")
                conn.sendall(f"HTTP/1.1 200 OK\r\nContent-Length: {size}\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n".encode())
                while size > 0:
                    n = os.sendfile(conn.fileno(), zeros_fd, 0, min(size, BLOCK))
                    if n <= 0:
                        return
                    size -= n
            else:
                conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    with tempfile.TemporaryFile() as zeros:
        zeros.truncate(BLOCK)
        srv = socket.create_server(("127.0.0.1", port))
        print(srv.getsockname()[1], flush=True)
        while True:
            conn, _ = srv.accept()
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=serve, args=(conn, zeros.fileno()), daemon=True).start()


if __name__ == "__main__":
    main()
