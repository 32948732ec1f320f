"""A writer that puts faster than Redis publishes: while Redis is slow but answering, puts wait for
the publisher instead of failing, and what was put last is readable by another store soon after."""
import subprocess
import threading
import time

from kv_helpers import HostBuffer, pattern, private_redis  # noqa: F401 (fixture)

# Spins Redis for 250 ms per call: every other command waits behind one, well within its limit.
SPIN = ("local s = redis.call('TIME') local t0 = s[1] * 1000000 + s[2] "
        "repeat local n = redis.call('TIME') until n[1] * 1000000 + n[2] - t0 >= 250000")


def test_a_full_speed_writer_through_a_slow_redis_loses_no_put(native, private_redis, cluster):  # noqa: F811
    args = dict(redis_url=private_redis.url, data_plane_addr="127.0.0.1:0", cluster=cluster, transport="tcp")
    writer = native.KvStore(client_id="writer", capacity=256 << 20, **args)
    reader = native.KvStore(client_id="reader", capacity=16 << 20, **args)
    try:
        size, per_call = 4096, 32
        block = HostBuffer(pattern(size, 1))
        slow = threading.Thread(target=lambda: subprocess.run(
            ["redis-cli", "-u", private_redis.url, "-r", "12", "EVAL", SPIN, "0"],
            capture_output=True, timeout=120))
        failed, calls = 0, 0
        start = time.monotonic()
        slow_started = False
        last_keys, last_buffers = [], []
        while time.monotonic() - start < 5.0:
            if not slow_started and time.monotonic() - start > 0.5:
                slow.start()
                slow_started = True
            keys = [f"k{calls}-{i}" for i in range(per_call)]
            buffers = [block] * per_call
            if time.monotonic() - start > 4.8:
                buffers = [HostBuffer(pattern(size, 3 + i)) for i in range(per_call)]
            codes = writer.batch_put_from_multi_buffers(keys, [[b.addr] for b in buffers],
                                                        [[b.size] for b in buffers])
            failed += sum(1 for c in codes if c != 0)
            last_keys, last_buffers = keys, buffers
            calls += 1
        answered = time.monotonic()
        slow.join(timeout=120)
        assert failed == 0, f"{failed} of {calls * per_call} puts failed"

        # The last objects are readable, with their bytes, by another store within seconds.
        outs = [HostBuffer(bytes(size)) for _ in last_keys]
        while True:
            codes = reader.batch_get_into_multi_buffers(last_keys, [[o.addr] for o in outs],
                                                        [[o.size] for o in outs])
            if all(c == 0 for c in codes):
                break
            assert time.monotonic() - answered < 10, f"last objects not readable: {codes[:4]}"
            time.sleep(0.05)
        for out, put_buffer in zip(outs, last_buffers):
            assert out.bytes() == put_buffer.bytes()
    finally:
        reader.close()
        writer.close()
