"""End-to-end tests of a run stopped by SIGINT, SIGTERM or SIGHUP in the
middle of its work, at any number of jobs: the process dies by that signal,
and what it leaves behind is only what was finished.

- A download of a tree: every object being written when the signal lands
  has a temporary file beside its destination (`.<name>.rerizad-XXXXXX`);
  none of them may stay, however many jobs run at once, and the files that
  are there are whole.
- An upload of several large files in parts: every multipart upload opened
  is aborted before the process ends, so the bucket lists none open.

The fault proxy between the program and the server holds the requests
(object GETs, part PUTs), so that the signal lands while they are in
flight; held requests are cut afterwards, never forwarded.
"""

import itertools
import os
import re
import signal
import subprocess
import time
import unittest
import urllib.parse

from faults import FaultProxy
from harness import E2ECase, Home, Layer, backend, files_below, rerizad_bin, walk_below

MIB = 1024 * 1024

moto = layer = proxy = None
_names = itertools.count()

# 100 small objects in a few folders.
TREE = {f"d{i % 4}/s{i % 3}/o{i:03d}.txt": (f"object {i}\n" * (i % 9 + 1)).encode()
        for i in range(100)}
# The first few objects come through; every later GET is held.
PASSED = 5

TEMP_NAME = re.compile(r"\..+\.rerizad-[A-Za-z0-9]{6}")


def setUpModule():
    global moto, layer, proxy
    moto = backend(auth=False)
    layer = Layer.for_backend(moto, verify_all=True).start()
    proxy = FaultProxy(layer.port).start()


def tearDownModule():
    for server in (proxy, layer, moto):
        if server:
            server.stop()


def temp_files(root):
    """Every entry below root named as our temporary files are; polled while
    the run renames them into place, so it reads no file."""
    return sorted(rel for rel, _, _ in walk_below(root)
                  if TEMP_NAME.fullmatch(os.path.basename(rel)))


class InterruptCase(E2ECase):
    def setUp(self):
        self.home = Home(endpoint=proxy.endpoint, access_key=moto.access_key,
                         secret=moto.secret)
        self.addCleanup(self.home.cleanup)
        self.home.write_config({"endpoint": proxy.endpoint, "region": "cn-east-1"})
        self.s3 = moto.client()
        proxy.clear()
        self.addCleanup(proxy.clear)

    def bucket(self, stem):
        name = f"{stem}-{next(_names)}"
        moto.create_bucket(name)
        return name

    def start(self, *args):
        proc = subprocess.Popen([rerizad_bin(), *args], env=self.home.env(),
                                cwd=self.home.workdir, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(self.end, proc)
        return proc

    @staticmethod
    def end(proc):
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()

    def wait_for(self, what, proc, timeout=30):
        deadline = time.monotonic() + timeout
        while not what():
            if proc.poll() is not None:
                self.fail(f"the run ended early with {proc.returncode}: "
                          + proc.stderr.read().decode(errors="replace")[-2000:])
            if time.monotonic() > deadline:
                self.fail("timed out waiting for the run to get under way")
            time.sleep(0.05)

    def stop_by(self, proc, sig):
        proc.send_signal(sig)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.fail(f"the run went on after {sig.name}")
        err = proc.stderr.read().decode(errors="replace")
        self.assertEqual(-sig, proc.returncode, err[-2000:])


class Downloads(InterruptCase):
    @classmethod
    def setUpClass(cls):
        s3 = moto.client()
        cls.src = f"tree-{next(_names)}"
        moto.create_bucket(cls.src)
        for key, data in TREE.items():
            s3.put_object(Bucket=cls.src, Key=key, Body=data)

    def test_no_temporary_file_stays_whatever_the_jobs(self):
        cases = [(1, signal.SIGINT), (16, signal.SIGINT), (64, signal.SIGINT),
                 (256, signal.SIGINT), (16, signal.SIGTERM), (64, signal.SIGHUP)]
        for jobs, sig in cases:
            with self.subTest(jobs=jobs, signal=sig.name):
                proxy.clear()
                proxy.add("stall", method="GET", path=rf"/{self.src}/.+", nth=PASSED + 1,
                          times=None, seconds=60, then="drop")
                out = os.path.join(self.home.workdir, f"out-{jobs}-{sig.name}")
                proc = self.start("copy", "-j", str(jobs), f"vuro://{self.src}", out)
                # Every job but those the passed objects freed is held on
                # an object with its temporary file open.
                held = min(jobs, len(TREE) - PASSED)
                self.wait_for(lambda: len(temp_files(out)) >= held, proc)
                self.stop_by(proc, sig)

                self.assertEqual([], temp_files(out))
                got = files_below(out)
                self.assertLessEqual(len(got), PASSED)
                for rel, data in got.items():
                    self.assertEqual(TREE.get(rel), data, rel)


class Uploads(InterruptCase):
    def test_no_multipart_upload_stays_open(self):
        # Three files that go up in 13 parts each (from 64 MiB with more
        # than one job), and a small one in a single request.
        src = os.path.join(self.home.workdir, "big")
        os.makedirs(src)
        names = [f"big{i}.bin" for i in range(3)]
        for name in names:
            subprocess.run(["truncate", "-s", str(64 * MIB + 1), os.path.join(src, name)],
                           check=True)
        with open(os.path.join(src, "small.txt"), "wb") as f:
            f.write(b"small\n")
        for jobs, sig in [(4, signal.SIGHUP), (16, signal.SIGINT), (64, signal.SIGTERM)]:
            with self.subTest(jobs=jobs, signal=sig.name):
                proxy.clear()
                dst = self.bucket("up")
                proxy.add("stall", method="PUT", query=r"partNumber=.*", times=None,
                          seconds=60, then="drop")
                proc = self.start("copy", "-j", str(jobs), "--part-size", "5", "-r", src,
                                  f"vuro://{dst}")

                # A part of every file on its way: each upload is open, and
                # no Create is left in flight.
                def parts_of_every_file():
                    keys = {q.path.rsplit("/", 1)[-1] for q in proxy.requests
                            if q.method == "PUT" and "partNumber=" in q.query}
                    return keys >= set(names)
                self.wait_for(parts_of_every_file, proc)
                opened = len([q for q in proxy.requests
                              if q.method == "POST" and q.query.startswith("uploads")])
                self.assertEqual(len(names), opened)
                self.stop_by(proc, sig)

                self.assertEqual([], self.s3.list_multipart_uploads(Bucket=dst)
                                 .get("Uploads", []))
                aborted = [q for q in proxy.requests
                           if q.method == "DELETE" and "uploadId=" in q.query]
                self.assertEqual(len(names), len(aborted))
                stored = [o["Key"] for o in self.s3.list_objects(Bucket=dst).get("Contents", [])]
                self.assertLessEqual(set(stored), {"big/small.txt", "small.txt"})

    def test_a_tree_upload_run_again_sends_only_what_is_missing(self):
        src = os.path.join(self.home.workdir, "tree")
        for rel, data in TREE.items():
            os.makedirs(os.path.dirname(os.path.join(src, rel)), exist_ok=True)
            with open(os.path.join(src, rel), "wb") as f:
                f.write(data)
        for jobs, sig in [(1, signal.SIGINT), (16, signal.SIGTERM)]:
            with self.subTest(jobs=jobs, signal=sig.name):
                proxy.clear()
                dst = self.bucket("again")
                proxy.add("stall", method="PUT", path=rf"/{dst}/.+", nth=PASSED + 1,
                          times=None, seconds=60, then="drop")
                args = ["copy", "-r", "-j", str(jobs), "--skip-same", src, f"vuro://{dst}"]
                proc = self.start(*args)
                held = min(jobs, len(TREE) - PASSED)
                self.wait_for(lambda: len([q for q in proxy.requests if q.method == "PUT"])
                              >= PASSED + held, proc)
                self.stop_by(proc, sig)
                stored = {o["Key"] for o in self.s3.list_objects(Bucket=dst).get("Contents", [])}
                self.assertLessEqual(len(stored), PASSED)

                proxy.clear()
                r = self.home.run(*args)
                self.assertEqual(0, r.status, r.stderr)
                sent = sorted(urllib.parse.unquote(q.path.split("/", 2)[2])
                              for q in proxy.requests if q.method == "PUT")
                self.assertEqual(sorted(set(TREE) - stored), sent)
                for key, data in TREE.items():
                    self.assertEqual(data, self.s3.get_object(Bucket=dst, Key=key)["Body"].read(),
                                     key)

    def test_an_upload_whose_create_is_on_its_way_is_aborted_once_it_answers(self):
        src = os.path.join(self.home.workdir, "one")
        os.makedirs(src)
        subprocess.run(["truncate", "-s", str(64 * MIB + 1), os.path.join(src, "big.bin")],
                       check=True)
        for jobs in (2, 16):
            with self.subTest(jobs=jobs):
                proxy.clear()
                dst = self.bucket("create")
                # The Create reaches the service; its reply is held back.
                proxy.add("stall", method="POST", query=r"uploads=?", seconds=2.0)
                proc = self.start("object", "put", "-j", str(jobs), "--part-size", "5", "--input",
                                  os.path.join(src, "big.bin"), f"vuro://{dst}/big.bin")
                self.wait_for(lambda: any(q.method == "POST" for q in proxy.requests), proc)
                self.stop_by(proc, signal.SIGINT)
                # The held Create reaches the service whether or not the
                # program still waits for it.
                time.sleep(2.5)
                self.assertEqual([], self.s3.list_multipart_uploads(Bucket=dst)
                                 .get("Uploads", []))
                aborted = [q for q in proxy.requests
                           if q.method == "DELETE" and "uploadId=" in q.query]
                self.assertEqual(1, len(aborted))


if __name__ == "__main__":
    unittest.main()
