"""Helpers for the KvStore tests: a real redis-server per test (through kestrum_redis_fixture,
the C++ suites' fixture as a program) and stores over TCP on loopback.
"""
import ctypes
import gc
import itertools
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from fake_cuda import ROOT, build_dir

# The built module lands in the package folder of the source tree.
if str(ROOT / "python") not in sys.path:
    sys.path.insert(0, str(ROOT / "python"))
from kestrum import _native as native  # noqa: E402

_ids = itertools.count()


class Redis:
    """One redis-server on a free loopback port; stop() ends it (and the fixture program)."""

    def __init__(self):
        exe = build_dir() / "tests" / "kestrum_redis_fixture"
        assert exe.exists(), f"build kestrum_redis_fixture first ({exe})"
        self.proc = subprocess.Popen([str(exe)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        server = json.loads(self.proc.stdout.readline())["servers"][0]
        self.url, self.port, self.pid = server["url"], server["port"], server["pid"]

    def cli(self, *args):
        out = subprocess.run(["redis-cli", "-p", str(self.port), *args], capture_output=True, text=True, timeout=30)
        return out.stdout.strip()

    def kill_server(self):
        """Ends the server abruptly: the store's next Redis request fails."""
        os.kill(self.pid, signal.SIGKILL)
        deadline = time.monotonic() + 30
        while os.path.exists(f"/proc/{self.pid}") and time.monotonic() < deadline:
            with open(f"/proc/{self.pid}/stat") as f:
                if f.read().split()[2] == "Z":
                    break
            time.sleep(0.01)

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def open_store(redis, **kwargs):
    """A started KvStore over TCP with a fresh client id, 64 MiB of local DRAM."""
    args = dict(redis_url=redis.url, client_id=f"py-extras-{os.getpid()}-{next(_ids)}",
                data_plane_addr="127.0.0.1:0", capacity="64MiB", transport="tcp")
    args.update(kwargs)
    return native.KvStore(**args)


@pytest.fixture
def redis():
    r = Redis()
    yield r
    r.stop()


@pytest.fixture
def stores(redis):
    """Opens stores on the test's Redis (keyword arguments as open_store). At the end every store
    is closed and, once the test has let go of it, freed while Redis still runs: freeing runs the
    stop sequence once more."""
    opened = []

    def open_(**kwargs):
        opened.append(open_store(redis, **kwargs))
        return opened[-1]

    yield open_
    for s in opened:
        s.close()
    opened.clear()
    gc.collect()


class HostBuffer:
    """Host memory the store reads from or writes into, by address."""

    def __init__(self, data):
        self.buf = ctypes.create_string_buffer(bytes(data), len(data))
        self.addr = ctypes.addressof(self.buf)
        self.size = len(data)

    def bytes(self):
        return self.buf.raw[:self.size]


def pattern(size, seed):
    return bytes((seed + 7 * i) % 251 for i in range(size))


def stored_fingerprint(redis, cluster, key):
    """The fingerprint bytes of the key's object record in Redis."""
    record = json.loads(redis.cli("HGET", f"kestrum:{cluster}:obj:{key}", "data"))
    return record.get("fingerprint", [])
