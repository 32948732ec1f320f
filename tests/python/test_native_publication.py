"""A writer that puts faster than Redis publishes: while Redis is slow but answering, puts wait for
the publisher instead of failing, and what was put last is readable by another store soon after."""
import json
import os
import pathlib
import subprocess
import sys
import threading
import time

from conftest import package_parent
from kv_helpers import HostBuffer, pattern, private_redis  # noqa: F401 (fixture)

# Spins Redis for 250 ms per call: every other command waits behind one, well within its limit.
SPIN = ("local s = redis.call('TIME') local t0 = s[1] * 1000000 + s[2] "
        "repeat local n = redis.call('TIME') until n[1] * 1000000 + n[2] - t0 >= 250000")

# The writer, a process of its own with its own runtime and log: 32 x 4 KiB per call at full
# speed for 6 s, the last call's blocks of their own content; it prints one JSON line at the end.
WRITER = """
import ctypes, json, sys, time
import kestrum._native as native
from kv_helpers import HostBuffer, pattern
url, cluster = sys.argv[1], sys.argv[2]
store = native.KvStore(redis_url=url, client_id="writer", data_plane_addr="127.0.0.1:0", capacity=512 << 20,
                       cluster=cluster, transport="tcp")
print("started", flush=True)
block = HostBuffer(pattern(4096, 1))
failed, calls, start = 0, 0, time.monotonic()
while time.monotonic() - start < 6.0:
    keys = [f"k{calls}-{i}" for i in range(32)]
    codes = store.batch_put_from_multi_buffers(keys, [[block.addr]] * 32, [[block.size]] * 32)
    failed += sum(1 for c in codes if c != 0)
    calls += 1
last = [HostBuffer(pattern(4096, 3 + i)) for i in range(32)]
keys = [f"last-{i}" for i in range(32)]
codes = store.batch_put_from_multi_buffers(keys, [[b.addr] for b in last], [[b.size] for b in last])
failed += sum(1 for c in codes if c != 0)
print(json.dumps({"failed": failed, "puts": (calls + 1) * 32, "answered": time.monotonic()}), flush=True)
sys.stdin.read()
store.close()
"""


def test_a_full_speed_writer_through_a_slow_redis_loses_no_put(native, private_redis, cluster):  # noqa: F811
    reader = native.KvStore(redis_url=private_redis.url, client_id="reader", data_plane_addr="127.0.0.1:0",
                            capacity=16 << 20, cluster=cluster, transport="tcp")
    writer = None
    try:
        env = dict(os.environ, KESTRUM_LOG="warn",
                   PYTHONPATH=os.pathsep.join([str(package_parent()), str(pathlib.Path(__file__).parent)]))
        writer = subprocess.Popen([sys.executable, "-c", WRITER, private_redis.url, cluster],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        lines = []
        line = writer.stdout.readline()
        while line and line.strip() != "started":
            lines.append(line)
            line = writer.stdout.readline()
        time.sleep(1.0)
        slow = threading.Thread(target=lambda: subprocess.run(
            ["redis-cli", "-u", private_redis.url, "-r", "12", "EVAL", SPIN, "0"], capture_output=True, timeout=120))
        slow.start()
        summary = None
        for line in writer.stdout:
            lines.append(line)
            if line.startswith("{"):
                summary = json.loads(line)
                break
        slow.join(timeout=120)
        assert summary is not None, "".join(lines[-20:])
        assert summary["failed"] == 0, f"{summary['failed']} of {summary['puts']} puts failed"

        # The last objects are readable, with their bytes, by another store within seconds.
        keys = [f"last-{i}" for i in range(32)]
        outs = [HostBuffer(bytes(4096)) for _ in keys]
        while True:
            codes = reader.batch_get_into_multi_buffers(keys, [[o.addr] for o in outs], [[o.size] for o in outs])
            if all(c == 0 for c in codes):
                break
            assert time.monotonic() - summary["answered"] < 10, f"last objects not readable: {codes[:4]}"
            time.sleep(0.05)
        for i, out in enumerate(outs):
            assert out.bytes() == pattern(4096, 3 + i)
    finally:
        if writer is not None:
            writer.stdin.close()
            writer.wait(timeout=120)
        reader.close()
