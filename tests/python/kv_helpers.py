"""Helpers for the KvStore tests: a Redis server of the test's own that it may kill, host
buffers by address, and the fingerprint a put stored in Redis."""
import ctypes
import json
import os
import signal
import subprocess
import time

import pytest

from conftest import Redis, build_dir


class PrivateRedis(Redis):
    """A redis-server for one test alone, so the test may end it abruptly."""

    def __init__(self):
        exe = build_dir() / "tests" / "kestrum_redis_fixture"
        assert exe.exists(), f"build kestrum_redis_fixture first ({exe})"
        self.proc = subprocess.Popen([str(exe)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        server = json.loads(self.proc.stdout.readline())["servers"][0]
        super().__init__(server["url"])
        self.pid = server["pid"]

    def kill_server(self):
        """Ends the server at once: the store's next Redis request fails."""
        os.kill(self.pid, signal.SIGKILL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                with open(f"/proc/{self.pid}/stat") as f:
                    if f.read().split()[2] == "Z":
                        return
            except FileNotFoundError:
                return
            time.sleep(0.01)

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


@pytest.fixture
def private_redis():
    r = PrivateRedis()
    yield r
    r.stop()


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


def put(store, key, *chunks):
    """Stores the chunks, in order, as one object; returns the buffers (keep them alive)."""
    buffers = [HostBuffer(c) for c in chunks]
    assert store.batch_put_from_multi_buffers([key], [[b.addr for b in buffers]], [[b.size for b in buffers]]) == [0]
    return buffers


def stored_fingerprint(redis, cluster, key):
    """The fingerprint bytes of the key's object record in Redis."""
    record = json.loads(redis.cli("HGET", f"kestrum:{cluster}:obj:{key}", "data"))
    return record.get("fingerprint", [])


def wait_published(redis, cluster, key, timeout=60):
    """Waits until the key's record is in Redis: a local put publishes it after the call returned."""
    deadline = time.monotonic() + timeout
    while redis.cli("EXISTS", f"kestrum:{cluster}:obj:{key}").strip() != "1":
        assert time.monotonic() < deadline, f"{key} never reached Redis"
        time.sleep(0.02)
