"""One run keeps one connection: a thousand objects through every copy
direction cost one TCP connection each run, not one per request.

The connections are counted by a plain TCP relay between the program and the
server.  In front of moto (which closes every connection) the server is our
layer, which keeps connections alive; on the gateway the relay leads straight
to it, so a connection the gateway closes shows up as a second one."""

import os
import socket
import threading
import unittest

from harness import E2ECase, Home, Layer, backend

COUNT = 1000


class CountingRelay:
    """Listens on a free loopback port, passes the bytes of every accepted
    connection both ways to 127.0.0.1:upstream_port, and counts the
    connections it accepted."""

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.connections = 0
        self._lock = threading.Lock()
        self._sock = socket.socket()
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self.port = self._sock.getsockname()[1]
        self.endpoint = f"http://127.0.0.1:{self.port}"
        self._stopped = False
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stopped = True
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
        except OSError:
            pass
        self._thread.join(timeout=5)
        self._sock.close()

    def _accept_loop(self):
        while True:
            client, _ = self._sock.accept()
            if self._stopped:
                client.close()
                return
            with self._lock:
                self.connections += 1
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        with client:
            try:
                upstream = socket.create_connection(("127.0.0.1", self.upstream_port))
            except OSError:
                return
            with upstream:
                back = threading.Thread(target=self._pump, args=(upstream, client), daemon=True)
                back.start()
                self._pump(client, upstream)
                back.join()

    @staticmethod
    def _pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s, how in ((dst, socket.SHUT_WR), (src, socket.SHUT_RD)):
                try:
                    s.shutdown(how)
                except OSError:
                    pass


class OneConnectionPerRun(E2ECase):
    @classmethod
    def setUpClass(cls):
        # Listing pages resume after a key such as d0/f0099.txt; moto's own
        # signature check refuses right signatures with a "/" in a query
        # value, so the layer checks every signature instead.
        cls.server = backend(auth=False)
        cls.layer = None
        upstream = cls.server.port
        if cls.server.kind == "moto":
            cls.layer = Layer.for_backend(cls.server, verify_all=True).start()
            upstream = cls.layer.port
        cls.relay = CountingRelay(upstream).start()
        cls.server.create_bucket("conn-src")
        cls.server.create_bucket("conn-dst")

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        if cls.layer is not None:
            cls.layer.stop()
        cls.server.stop()

    def stored_keys(self, bucket):
        s3 = self.server.client()
        keys = []
        for page in s3.get_paginator("list_objects").paginate(Bucket=bucket):
            keys += [o["Key"] for o in page.get("Contents", [])]
        return sorted(keys)

    def test_thousand_objects_over_one_connection_in_each_direction(self):
        with Home(endpoint=self.relay.endpoint, access_key=self.server.access_key,
                  secret=self.server.secret) as home:
            tree = os.path.join(home.workdir, "tree")
            want = []
            for i in range(COUNT):
                sub = os.path.join(tree, f"d{i % 10}")
                os.makedirs(sub, exist_ok=True)
                with open(os.path.join(sub, f"f{i:04d}.txt"), "w") as f:
                    f.write(str(i))
                want.append(f"d{i % 10}/f{i:04d}.txt")
            want.sort()
            out = os.path.join(home.workdir, "out")
            runs = [("local to storage", ["copy", "--recursive", "tree", "vuro://conn-src"],
                     lambda: self.stored_keys("conn-src")),
                    ("storage to storage", ["copy", "vuro://conn-src", "vuro://conn-dst"],
                     lambda: self.stored_keys("conn-dst")),
                    ("storage to local", ["copy", "vuro://conn-dst", "out"],
                     lambda: sorted(os.path.relpath(os.path.join(d, f), out)
                                    for d, _, files in os.walk(out) for f in files))]
            for name, args, copied in runs:
                with self.subTest(name):
                    before = self.relay.connections
                    r = home.run(*args, timeout=600)
                    self.assertEqual(0, r.status, r.stderr[-2000:])
                    self.assertEqual(1, self.relay.connections - before)
                    self.assertEqual(want, copied())
            with open(os.path.join(out, "d7", "f0427.txt")) as f:
                self.assertEqual("427", f.read())


if __name__ == "__main__":
    unittest.main()
