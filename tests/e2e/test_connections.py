"""One run keeps one connection: a thousand objects through every copy
direction cost one TCP connection each run, not one per request."""

import os
import unittest

from harness import E2ECase, Home, Layer, Moto

COUNT = 1000


class OneConnectionPerRun(E2ECase):
    @classmethod
    def setUpClass(cls):
        # Listing pages resume after a key such as d0/f0099.txt; moto's own
        # signature check refuses right signatures with a "/" in a query
        # value, so the layer checks every signature instead.
        cls.moto = Moto(auth=False).start()
        cls.layer = Layer.for_moto(cls.moto, verify_all=True).start()
        cls.moto.create_bucket("conn-src")
        cls.moto.create_bucket("conn-dst")

    @classmethod
    def tearDownClass(cls):
        cls.layer.stop()
        cls.moto.stop()

    def test_thousand_objects_over_one_connection_in_each_direction(self):
        with Home(endpoint=self.layer.endpoint, access_key=self.moto.access_key,
                  secret=self.moto.secret) as home:
            tree = os.path.join(home.workdir, "tree")
            for i in range(COUNT):
                sub = os.path.join(tree, f"d{i % 10}")
                os.makedirs(sub, exist_ok=True)
                with open(os.path.join(sub, f"f{i:04d}.txt"), "w") as f:
                    f.write(str(i))
            runs = [("local to storage", ["copy", "--recursive", "tree", "vuro://conn-src"]),
                    ("storage to storage", ["copy", "vuro://conn-src", "vuro://conn-dst"]),
                    ("storage to local", ["copy", "vuro://conn-dst", "out"])]
            for name, args in runs:
                with self.subTest(name):
                    before_conn = self.layer.connections
                    before_req = len(self.layer.requests)
                    r = home.run(*args, timeout=600)
                    self.assertEqual(0, r.status, r.stderr[-2000:])
                    requests = len(self.layer.requests) - before_req
                    self.assertGreaterEqual(requests, COUNT)
                    self.assertEqual(1, self.layer.connections - before_conn,
                                     f"{requests} requests")
            listed = sum(len(files) for _, _, files in os.walk(os.path.join(home.workdir, "out")))
            self.assertEqual(COUNT, listed)


if __name__ == "__main__":
    unittest.main()
