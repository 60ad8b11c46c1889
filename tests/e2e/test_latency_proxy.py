"""The benchmarks' latency proxy (bench/latency_proxy.py): it adds its round
trip to every exchange and one more to every new connection, keeps data whole
and in order both ways while pipelining it, and holds each connection to its
bandwidth cap."""

import hashlib
import os
import random
import socket
import subprocess
import sys
import threading
import time
import unittest

PROXY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                     "bench", "latency_proxy.py")
MIB = 1024 * 1024
# Registered once: the proxy is tested on its own, with no storage server.
MOTO_ONLY = "no storage server is involved"
# Timers may fire a hair early against time.monotonic() in this process.
SLACK = 0.003


class Upstream:
    """A loopback TCP server running handler(conn) on a thread per connection."""

    def __init__(self, handler):
        self.handler = handler
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        with conn:
            try:
                self.handler(conn)
            except OSError:
                pass

    def close(self):
        self.sock.close()


def echo(conn):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    while data := conn.recv(65536):
        conn.sendall(data)


def recv_exactly(sock, n):
    out = bytearray()
    while len(out) < n:
        data = sock.recv(n - len(out))
        if not data:
            raise AssertionError(f"connection ended after {len(out)} of {n} bytes")
        out += data
    return bytes(out)


def recv_all(sock):
    out = bytearray()
    while data := sock.recv(1 << 20):
        out += data
    return bytes(out)


def seeded(seed, n):
    return random.Random(seed).randbytes(n)


class LatencyProxyCase(unittest.TestCase):
    def proxy(self, upstream, *opts):
        """Starts the proxy in front of `upstream`; returns its port."""
        proc = subprocess.Popen([sys.executable, PROXY, *opts, "0", f"127.0.0.1:{upstream.port}"],
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.wait, 10)
        self.addCleanup(proc.terminate)
        line = proc.stdout.readline()
        self.assertTrue(line.strip().isdigit(), f"the proxy printed {line!r}, not its port")
        return int(line)

    def upstream(self, handler):
        up = Upstream(handler)
        self.addCleanup(up.close)
        return up

    def connect(self, port):
        s = socket.create_connection(("127.0.0.1", port), timeout=20)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.addCleanup(s.close)
        return s


class Delay(LatencyProxyCase):
    RTT = 0.2

    def exchange(self, sock, payload=b"x"):
        t = time.monotonic()
        sock.sendall(payload)
        self.assertEqual(recv_exactly(sock, len(payload)), payload)
        return time.monotonic() - t

    def test_a_new_connection_costs_one_more_round_trip(self):
        port = self.proxy(self.upstream(echo), "--rtt-ms", str(self.RTT * 1000))
        for attempt in range(2):  # every new connection pays again
            with self.subTest(connection=attempt):
                t = time.monotonic()
                s = self.connect(port)
                self.exchange(s)
                first = time.monotonic() - t
                self.assertGreaterEqual(first, 2 * self.RTT - SLACK)
                self.assertLess(first, 3 * self.RTT)
                for _ in range(3):  # later exchanges on it pay one round trip
                    took = self.exchange(s, b"hello")
                    self.assertGreaterEqual(took, self.RTT - SLACK)
                    self.assertLess(took, 1.75 * self.RTT)
                s.close()

    def test_messages_in_flight_are_pipelined_not_queued_behind_each_other(self):
        port = self.proxy(self.upstream(echo), "--rtt-ms", str(self.RTT * 1000))
        s = self.connect(port)
        self.exchange(s)  # the connection's own round trip is paid
        count, gap = 10, 0.03
        sent = []
        arrived = []

        def receive():
            for i in range(count):
                self.assertEqual(recv_exactly(s, 4), b"m%03d" % i)
                arrived.append(time.monotonic())

        reader = threading.Thread(target=receive)
        reader.start()
        for i in range(count):
            sent.append(time.monotonic())
            s.sendall(b"m%03d" % i)
            time.sleep(gap)
        reader.join(20)
        self.assertEqual(len(arrived), count)
        for i, (a, b) in enumerate(zip(sent, arrived)):
            with self.subTest(message=i):
                # Each one a round trip after it left, not after the one before
                # it came back (which would add up to count round trips).
                self.assertGreaterEqual(b - a, self.RTT - SLACK)
                self.assertLess(b - a, self.RTT + 0.15)
        self.assertLess(arrived[-1] - sent[0], count * gap + self.RTT + 0.3)


class Integrity(LatencyProxyCase):
    def test_both_directions_at_once_arrive_whole_and_in_order(self):
        port = self.proxy(self.upstream(echo), "--rtt-ms", "10")
        s = self.connect(port)
        data = os.urandom(6 * MIB)
        rng = random.Random(7)

        def send():
            pos = 0
            while pos < len(data):  # uneven pieces, so reads split anywhere
                n = rng.randint(1, 200_000)
                s.sendall(data[pos:pos + n])
                pos += n

        writer = threading.Thread(target=send)
        writer.start()
        back = recv_exactly(s, len(data))
        writer.join(20)
        self.assertEqual(hashlib.sha256(back).hexdigest(), hashlib.sha256(data).hexdigest())

    def test_each_side_gets_the_others_bytes_and_end(self):
        # The upstream reads until the client's end, then answers with its own
        # stream and the digest of what it got: distinct data each way, and a
        # half-close that has to travel through the proxy.
        def digest_then_stream(conn):
            got = recv_all(conn)
            conn.sendall(seeded(11, 3 * MIB) + hashlib.sha256(got).digest())

        port = self.proxy(self.upstream(digest_then_stream), "--rtt-ms", "10")
        s = self.connect(port)
        data = seeded(5, 5 * MIB)
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        reply = recv_all(s)
        self.assertEqual(len(reply), 3 * MIB + 32)
        self.assertEqual(reply[:-32], seeded(11, 3 * MIB))
        self.assertEqual(reply[-32:], hashlib.sha256(data).digest())


class Cap(LatencyProxyCase):
    CAP_MIB = 8
    SIZE = 8 * MIB

    def assertNearCap(self, nbytes, seconds):
        rate = nbytes / seconds / MIB
        self.assertGreater(rate, 0.8 * self.CAP_MIB, f"{rate:.2f} MiB/s")
        self.assertLess(rate, 1.2 * self.CAP_MIB, f"{rate:.2f} MiB/s")

    def test_upload_is_held_to_the_cap(self):
        # The upstream times its own receipt: first byte to last.
        def timed_sink(conn):
            first, total = None, 0
            while data := conn.recv(1 << 20):
                first = first or time.monotonic()
                total += len(data)
            conn.sendall(b"%d %.6f" % (total, time.monotonic() - first))

        port = self.proxy(self.upstream(timed_sink), "--cap-mib-s", str(self.CAP_MIB))
        s = self.connect(port)
        s.sendall(os.urandom(self.SIZE))
        s.shutdown(socket.SHUT_WR)
        total, seconds = recv_all(s).split()
        self.assertEqual(int(total), self.SIZE)
        self.assertNearCap(self.SIZE, float(seconds))

    def test_each_connection_downloads_at_the_cap(self):
        def source(conn):
            conn.sendall(seeded(3, self.SIZE))

        port = self.proxy(self.upstream(source), "--cap-mib-s", str(self.CAP_MIB))
        results = {}

        def download(i):
            s = self.connect(port)
            first, got = None, bytearray()
            while data := s.recv(1 << 20):
                first = first or time.monotonic()
                got += data
            results[i] = (bytes(got), time.monotonic() - first)

        # Two at once: the cap is per connection, so both get all of it.
        threads = [threading.Thread(target=download, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(sorted(results), [0, 1])
        for i, (got, seconds) in results.items():
            with self.subTest(connection=i):
                self.assertEqual(got, seeded(3, self.SIZE))
                self.assertNearCap(len(got), seconds)


class Cut(LatencyProxyCase):
    CUT = MIB // 4  # --cut-mib 0.25

    def test_each_connection_is_cut_after_its_share_of_reply_bytes(self):
        # The upstream answers each request line with its own 100 KiB: the
        # cut falls inside the third reply, counted over the connection.
        def replies(conn):
            f = conn.makefile("rb")
            while line := f.readline():
                conn.sendall(seeded(int(line), 100 * 1024))

        port = self.proxy(self.upstream(replies), "--rtt-ms", "10", "--cut-mib", "0.25")
        want = b"".join(seeded(i, 100 * 1024) for i in range(3))[:self.CUT]
        for attempt in range(2):  # a new connection starts its count afresh
            with self.subTest(connection=attempt):
                s = self.connect(port)
                got = bytearray()
                for i in range(3):
                    s.sendall(b"%d\n" % i)  # requests are not counted
                    got += recv_exactly(s, min(100 * 1024, self.CUT - len(got)))
                got += recv_all(s)  # then the end, with nothing more
                self.assertEqual(bytes(got), want)
                s.close()

    def test_the_cut_falls_on_the_byte_that_completes_the_share(self):
        port = self.proxy(self.upstream(echo), "--cut-mib", "0.25")
        s = self.connect(port)
        data = seeded(5, self.CUT - 1)
        s.sendall(data)
        self.assertEqual(recv_exactly(s, len(data)), data)  # still open here
        s.sendall(b"xy")
        self.assertEqual(recv_all(s), b"x")


if __name__ == "__main__":
    unittest.main()
