"""A read whose holder is down answers -1 as a miss does, but says why: one warning naming the
holder and the reason, at most once per holder per interval; a key that was never stored logs
nothing at the default level."""
import os
import signal
import subprocess
import sys
import textwrap
import time
import uuid

import pytest

from conftest import package_parent
from kv_helpers import HostBuffer, wait_published

WARNING = "cannot read from holder"
INTERVAL_S = 10  # at most one warning per holder in this many seconds


def start_writer(redis, cluster, client_id, keys):
    """A process that stores `keys` (4 KiB each) through its own KvStore and then waits."""
    code = textwrap.dedent(f"""
        import ctypes, sys
        from kestrum import _native
        store = _native.KvStore(redis_url={redis.url!r}, client_id={client_id!r}, data_plane_addr="127.0.0.1:0",
                                capacity=16 << 20, cluster={cluster!r}, transport="tcp")
        keys = {keys!r}
        data = [ctypes.create_string_buffer(bytes([i + 1]) * 4096, 4096) for i in range(len(keys))]
        codes = store.batch_put_from_multi_buffers(keys, [[ctypes.addressof(d)] for d in data], [[4096]] * len(keys))
        print(codes, flush=True)
        sys.stdin.read()
    """)
    env = dict(os.environ, PYTHONPATH=str(package_parent()))
    proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            env=env)
    assert proc.stdout.readline().strip() == str([0] * len(keys))
    return proc


def warnings_in(text):
    return [line for line in text.splitlines() if WARNING in line]


@pytest.mark.parametrize("holder_state, reason", [
    ("unreachable", "Connection refused"),  # killed: its registration is still there
    ("dead", "not registered in Redis"),    # killed and no longer registered
])
def test_a_miss_caused_by_a_holder_names_the_holder_and_the_reason(open_store, redis, cluster, capfd, holder_state,
                                                                     reason):
    holder = "writer-" + uuid.uuid4().hex[:8]
    keys = [f"held/{i}" for i in range(4)]
    writer = start_writer(redis, cluster, holder, keys)
    try:
        for key in keys:
            wait_published(redis, cluster, key)
        reader = open_store(transport="tcp")
        buffers = [HostBuffer(bytes(4096)) for _ in keys]
        addrs = [[b.addr] for b in buffers]
        sizes = [[4096]] * len(keys)
        capfd.readouterr()
        # A key never stored is a plain miss: -1 and no warning.
        assert reader.batch_get_into_multi_buffers(["never-stored"], [[buffers[0].addr]], [[4096]]) == [-1]
        assert warnings_in(capfd.readouterr().out) == []
    finally:
        writer.kill()  # SIGKILL: the holder ends without deregistering
        writer.wait(timeout=60)
        writer.stdout.close()
        writer.stdin.close()
    live_key = f"kestrum:{cluster}:client:{holder}:live"
    if holder_state == "dead":
        redis.cli("DEL", live_key)
    else:
        # Registered and alive as far as Redis knows for the whole test (a killed holder's own
        # marker would run out about 10 seconds later).
        redis.cli("SET", live_key, "1", "EX", "600")

    started = time.monotonic()
    for _ in range(3):
        for i, key in enumerate(keys):
            assert reader.batch_get_into_multi_buffers([key], [addrs[i]], [sizes[i]]) == [-1]
        assert reader.batch_get_into_multi_buffers(keys, addrs, sizes) == [-1] * len(keys)
    elapsed = time.monotonic() - started
    assert reader.batch_get_into_multi_buffers(["never-stored"], [[buffers[0].addr]], [[4096]]) == [-1]

    lines = warnings_in(capfd.readouterr().out)
    # One line, unless this loaded machine took longer than the interval for the reads.
    assert 1 <= len(lines) <= 1 + int(elapsed // INTERVAL_S), lines
    assert f"holder={holder}" in lines[0], lines[0]
    assert reason in lines[0], lines[0]
