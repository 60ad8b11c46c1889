"""End-to-end test of the run's shared pace: a throttling reply slows every
request of a run with many jobs, not only the refused one.

The fault proxy plays a service in a storm: for a few seconds it answers
503 SlowDown to a random share of the uploads (program -> FaultProxy ->
Layer -> moto).  Each request is still sent at most twice (one retry); the
run gets through because it stops pressing: after the first refusals new
attempts wait for the shared pace, so few reach the service while the storm
lasts, and the retries of the refused ones go out when it has passed.
"""

import itertools
import os
import unittest

from faults import FaultProxy
from harness import E2ECase, Home, Layer, backend
from test_copy import objects

MOTO_ONLY = "the storm is the proxy's own; the server behind it plays no part in the pace"

moto = layer = proxy = None
_ids = itertools.count()

FILES = 300          # small files in a tree, one PutObject each
STORM_AFTER = 100    # uploads passed before the storm begins
STORM_SECONDS = 2.0
SHARE = 0.4          # of the uploads in the storm refused
JOBS = 16
# The storm's draws; the arrival times still vary from run to run.
SEED = int(os.environ.get("RERIZAD_E2E_STORM_SEED", "1723"))


def setUpModule():
    global moto, layer, proxy
    moto = backend(auth=False)
    layer = Layer.for_backend(moto, verify_all=True).start()
    proxy = FaultProxy(layer.port).start()


def tearDownModule():
    for server in (proxy, layer, moto):
        if server:
            server.stop()


def rate(times, start, end):
    """Requests per second among `times` in [start, end)."""
    return sum(1 for t in times if start <= t < end) / (end - start)


class Pacing(E2ECase):
    def setUp(self):
        self.home = Home(endpoint=proxy.endpoint, access_key=moto.access_key,
                         secret=moto.secret)
        self.addCleanup(self.home.cleanup)
        self.home.write_config({"endpoint": proxy.endpoint, "region": "cn-east-1"})
        self.home.write_global({"regions": [{"name": "cn-east-1", "host": proxy.endpoint}],
                                "created_at": "2017-03-01T14:05:09+08:00",
                                "updated_at": "2017-03-01T14:05:09+08:00"})
        proxy.clear()

    def test_a_storm_of_slowdowns_slows_the_whole_run_and_every_file_arrives(self):
        print(f"\nstorm seed {SEED} (RERIZAD_E2E_STORM_SEED)", flush=True)
        bucket = f"pace-{next(_ids)}"
        moto.create_bucket(bucket, endpoint=layer.endpoint)
        src = os.path.join(self.home.workdir, "tree")
        files = {f"d{i % 4}/s{i % 5}/f{i:03d}.txt": f"file {i}\n".encode() * (i % 9 + 1)
                 for i in range(FILES)}
        for rel, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(src, rel)), exist_ok=True)
            with open(os.path.join(src, rel), "wb") as f:
                f.write(data)

        upload = rf"/{bucket}/.+"
        storm = proxy.storm(STORM_SECONDS, share=SHARE, seed=SEED, method="PUT", path=upload,
                            nth=STORM_AFTER + 1)
        r = self.home.run("copy", "--jobs", str(JOBS), "-r", src, f"vuro://{bucket}",
                          timeout=300)
        self.assertEqual(0, r.status, r.stderr[-3000:])
        self.assertEqual(files, objects(moto.client(), bucket))

        puts = [q for q in proxy.requests if q.method == "PUT" and q.path != f"/{bucket}"]
        start, end = storm.window
        first = puts[0].at
        # A run that ends inside the storm (a retry refused again) is measured
        # over the part it lived through, not over all of it.
        stop = min(end, puts[-1].at + 0.001)
        before = rate([q.at for q in puts], first, start)
        during = rate([q.at for q in puts], start, stop)
        in_storm = [q for q in puts if start <= q.at < end]
        refused = [q for q in in_storm if q.fault == "storm"]
        print(f"{len(puts)} uploads; {before:.1f}/s before the storm, {during:.1f}/s in its "
              f"first {stop - start:.1f} s; {len(refused)} of {len(in_storm)} in it refused",
              flush=True)
        # The storm refused some, and the run pressed far less while it lasted.
        self.assertGreater(len(refused), 0)
        self.assertEqual(storm.fired, len(refused))
        # (Without the pace the refused jobs' own backoffs bring it to 0.3-0.5
        # of the rate before; with it, to about 0.05.)
        self.assertLess(during, 0.2 * before)
        # When, never how many: each refused upload was sent once more, no
        # upload more than twice.
        self.assertEqual(FILES + len(refused), len(puts))
        sent = {}
        for q in puts:
            sent[q.path] = sent.get(q.path, 0) + 1
        self.assertEqual(FILES, len(sent))
        self.assertLessEqual(max(sent.values()), 2)


if __name__ == "__main__":
    unittest.main()
