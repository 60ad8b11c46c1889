#!/usr/bin/env python3
"""A TCP proxy on loopback that makes a fast local link look like a distant one.

Every chunk read from one side is written to the other side one-way time
(half the round trip) after it arrived, in order.  Chunks are pipelined: while
one waits out its delay the next ones are already being read, so a stream of
data keeps flowing and only its first byte pays the delay, as on a real link.
A new connection pays one round trip (the TCP handshake) before the proxy
connects upstream and starts reading.  With a cap, each direction of each
connection is paced to that many bytes per second (a token bucket that holds
one read's worth), before the delay.

Bytes waiting in one direction are bounded (the window); when it is full the
proxy stops reading that side, so the sender sees TCP back-pressure.

With --cut-mib the link is cut: once a connection has delivered that many
bytes from upstream to the client (replies, headers included, counted over
every exchange on the connection), the client gets exactly that many and then
the end of the stream, and the upstream side is closed; a new connection
starts its count at zero.  Each cut is reported on standard error as
"cut N" (N counts the cuts so far).

    latency_proxy.py [--rtt-ms MS] [--cap-mib-s MIB] [--window-mib MIB]
                     [--cut-mib MIB] LISTEN_PORT UPSTREAM_HOST:PORT

LISTEN_PORT 0 picks a free port.  The port listened on is printed alone on the
first line of standard output once the proxy accepts connections.  SIGTERM or
SIGINT stops it.
"""

import argparse
import asyncio
import collections
import signal
import socket
import sys


class Pacer:
    """A token bucket holding at most one chunk: returns, for each chunk, the
    time at which its last byte has passed a link of the given rate."""

    def __init__(self, bytes_per_s):
        self.rate = bytes_per_s
        self.free_at = 0.0  # when the link has sent everything given so far

    def depart(self, now, n):
        if not self.rate:
            return now
        start = max(now, self.free_at)
        self.free_at = start + n / self.rate
        return self.free_at


class Pipe:
    """One direction of one connection: a delay line from one socket's
    protocol to the other's transport, holding at most `window` bytes."""

    def __init__(self, loop, one_way_s, rate, window, cut_after=0, on_cut=None):
        self.loop = loop
        self.one_way = one_way_s
        self.pacer = Pacer(rate)
        self.window = window
        # Bytes this direction delivers before the connection is cut (0: never).
        self.cut_after = cut_after
        self.on_cut = on_cut
        self.delivered = 0
        self.queued = 0
        self.items = collections.deque()  # (deliver_at, bytes, or None for the end)
        self.src = None  # Side reading
        self.dst = None  # Side written to
        self.timer = None
        self.done = False

    def push(self, data):
        now = self.loop.time()
        deliver = self.pacer.depart(now, len(data)) + self.one_way
        if deliver <= now and not self.items and not self.dst.write_paused:
            self._deliver(data)  # nothing to wait for: straight through
            return
        self.items.append((deliver, data))
        self.queued += len(data)
        if self.queued >= self.window:
            self.src.pause()
        self._arm()

    def end(self):
        """The reading side sent its end (EOF or closed): pass it on in turn."""
        if self.done or (self.items and self.items[-1][1] is None):
            return
        self.items.append((self.loop.time() + self.one_way, None))
        self._arm()

    def _deliver(self, data):
        """Writes `data` on, or its part up to the cut and then cuts; False
        once cut."""
        if self.done:
            return False
        if self.cut_after and self.delivered + len(data) >= self.cut_after:
            self.dst.write(data[:self.cut_after - self.delivered])
            self.delivered = self.cut_after
            self.done = True
            self.items.clear()
            self.on_cut()
            return False
        self.dst.write(data)
        self.delivered += len(data)
        return True

    def _arm(self):
        if self.timer is None and self.items and not self.dst.write_paused:
            self.timer = self.loop.call_at(self.items[0][0], self.flush)

    def flush(self):
        self.timer = None
        now = self.loop.time()
        while self.items and self.items[0][0] <= now and not self.dst.write_paused:
            _, data = self.items.popleft()
            if data is None:
                self.done = True
                self.dst.send_end()
                return
            self.queued -= len(data)
            if not self._deliver(data):
                return
        if self.queued < self.window:
            self.src.resume()
        self._arm()


class Side(asyncio.Protocol):
    """One socket of a proxied connection."""

    def __init__(self, conn):
        self.conn = conn
        self.transport = None
        self.out = None   # Pipe fed by what this socket reads
        self.into = None  # Pipe that writes to this socket
        self.write_paused = False
        self.read_paused = False
        self.eof_sent = False
        self.gone = False

    def connection_made(self, transport):
        self.transport = transport
        transport.set_write_buffer_limits(high=1024 * 1024)
        sock = transport.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def data_received(self, data):
        self.out.push(data)

    def eof_received(self):
        self.out.end()
        return True  # keep the other half open until the peer's end arrives

    def connection_lost(self, exc):
        self.conn.lost(self)

    def pause_writing(self):
        self.write_paused = True

    def resume_writing(self):
        self.write_paused = False
        if self.into is not None:
            self.into.flush()

    def pause(self):
        if not self.read_paused and not self.transport.is_closing():
            self.read_paused = True
            self.transport.pause_reading()

    def resume(self):
        if self.read_paused and not self.transport.is_closing():
            self.read_paused = False
            self.transport.resume_reading()

    def write(self, data):
        if not self.transport.is_closing():
            self.transport.write(data)

    def send_end(self):
        self.eof_sent = True
        if self.transport.is_closing():
            return
        if self.transport.can_write_eof():
            self.transport.write_eof()
        self.conn.check_done()


class Connection:
    def __init__(self, proxy, loop):
        self.proxy = proxy
        self.loop = loop
        self.client = ClientSide(self)
        self.upstream = None
        self.task = None
        self.closed = False

    def client_made(self):
        # Nothing is read from the client until the upstream side exists.
        self.client.pause()
        self.task = self.loop.create_task(self._connect())

    async def _connect(self):
        p = self.proxy
        try:
            # The handshake of a distant connection: one round trip before
            # anything can be sent.
            if p.rtt:
                await asyncio.sleep(p.rtt)
            _, up = await self.loop.create_connection(lambda: Side(self), *p.upstream)
        except (OSError, asyncio.CancelledError):
            self.close()
            return
        if self.closed:
            up.transport.close()
            return
        self.upstream = up
        one_way = p.rtt / 2
        a = Pipe(self.loop, one_way, p.rate, p.window)
        b = Pipe(self.loop, one_way, p.rate, p.window, p.cut_after, self.cut)
        a.src, a.dst = self.client, up
        b.src, b.dst = up, self.client
        self.client.out, up.into = a, a
        up.out, self.client.into = b, b
        self.client.resume()

    def lost(self, side):
        if self.closed:
            return
        if self.upstream is None:
            self.close()
            return
        # A socket that is gone ends its direction; once the other side has
        # been told, the whole connection closes.
        side.out.end()
        side.gone = True
        other = self.upstream if side is self.client else self.client
        if other.gone:
            self.close()

    def cut(self):
        """The client has had its share: it gets what was written and then
        the end of the stream; the upstream side is dropped."""
        self.proxy.cuts += 1
        print(f"cut {self.proxy.cuts}", file=sys.stderr, flush=True)
        self.close()

    def check_done(self):
        if self.client.eof_sent and self.upstream.eof_sent:
            self.close()

    def close(self):
        if self.closed:
            return
        self.closed = True
        self.proxy.conns.discard(self)
        for s in (self.client, self.upstream):
            if s is not None and s.transport is not None:
                s.transport.close()
            if s is not None and s.out is not None and s.out.timer is not None:
                s.out.timer.cancel()


class ClientSide(Side):
    def connection_made(self, transport):
        super().connection_made(transport)
        self.conn.client_made()


class LatencyProxy:
    def __init__(self, upstream_host, upstream_port, rtt_ms=0.0, cap_mib_s=0.0,
                 window_mib=16.0, cut_mib=0.0):
        self.upstream = (upstream_host, upstream_port)
        self.rtt = rtt_ms / 1000.0
        self.rate = cap_mib_s * 1024 * 1024
        self.window = int(window_mib * 1024 * 1024)
        self.cut_after = int(cut_mib * 1024 * 1024)
        self.cuts = 0
        self.server = None
        self.conns = set()

    async def start(self, port, host="127.0.0.1"):
        loop = asyncio.get_running_loop()

        def accept():
            conn = Connection(self, loop)
            self.conns.add(conn)
            return conn.client

        self.server = await loop.create_server(accept, host, port)
        return self.server.sockets[0].getsockname()[1]

    async def stop(self):
        self.server.close()
        for c in list(self.conns):
            if c.task is not None:
                c.task.cancel()
            c.close()
        await self.server.wait_closed()


def parse_upstream(text):
    host, sep, port = text.rpartition(":")
    if not sep or not host or not port.isdigit():
        raise argparse.ArgumentTypeError(f"expected HOST:PORT, got {text!r}")
    return host.strip("[]"), int(port)


async def run(args):
    proxy = LatencyProxy(args.upstream[0], args.upstream[1], args.rtt_ms,
                         args.cap_mib_s, args.window_mib, args.cut_mib)
    port = await proxy.start(args.listen_port, args.listen_host)
    print(port, flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    await proxy.stop()


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("listen_port", type=int, help="port to listen on (0: a free one, printed)")
    p.add_argument("upstream", type=parse_upstream, help="HOST:PORT to forward to")
    p.add_argument("--rtt-ms", type=float, default=0.0,
                   help="round-trip time to add; each direction gets half (default 0)")
    p.add_argument("--cap-mib-s", type=float, default=0.0,
                   help="per-connection, per-direction bandwidth in MiB/s (default 0: none)")
    p.add_argument("--window-mib", type=float, default=16.0,
                   help="bytes held per direction before reading pauses (default 16)")
    p.add_argument("--cut-mib", type=float, default=0.0,
                   help="cut each connection once it has delivered this many MiB "
                        "from upstream to the client (default 0: never)")
    p.add_argument("--listen-host", default="127.0.0.1")
    args = p.parse_args(argv)
    if args.rtt_ms < 0 or args.cap_mib_s < 0 or args.window_mib <= 0 or args.cut_mib < 0:
        p.error("--rtt-ms, --cap-mib-s and --cut-mib must be >= 0, --window-mib > 0")
    asyncio.run(run(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
