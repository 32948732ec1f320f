"""KvStore existence, removal, buffer registration and fingerprint sampling, against a real
redis-server, with host buffers made with ctypes."""
import re

import pytest

from conftest import build_dir
from fake_cuda import run_scenario
from kv_helpers import HostBuffer, pattern, private_redis, put, stored_fingerprint, wait_published  # noqa: F401


def exists_count(store):
    text = store.prometheus_metrics_text()
    return int(re.search(r"^kestrum_exists_latency_us_count\{[^}]*\} (\d+)$", text, re.M).group(1))


def test_batch_is_exist_answers_each_position(open_store):
    store = open_store()
    put(store, "k1", b"one")
    put(store, "k2", b"two")
    assert store.batch_is_exist(["k1", "absent", "k2", "k1"]) == [1, 0, 1, 1]
    assert store.batch_is_exist(("absent", "absent")) == [0, 0]


def test_every_call_counts_one_exists_observation(open_store):
    store = open_store()
    before = exists_count(store)
    assert store.batch_is_exist([]) == []
    assert exists_count(store) == before + 1
    store.batch_is_exist(["a", "b", "c"])
    assert exists_count(store) == before + 2


def test_batch_is_exist_gives_minus_one_for_keys_that_need_the_stopped_redis(open_store, private_redis):
    store = open_store(redis_url=private_redis.url)
    put(store, "held-here", b"local bytes")
    private_redis.kill_server()
    # Keys this store neither holds nor has cached need Redis; the one it holds does not.
    assert store.batch_is_exist(["never-seen-1", "held-here", "never-seen-2"]) == [-1, 1, -1]


def test_batch_is_exist_argument_errors(open_store):
    store = open_store()
    for bad in ("k1", [b"k1"], [1], 5):
        with pytest.raises(TypeError, match="argument 'keys'"):
            store.batch_is_exist(bad)


def test_remove_reports_whether_the_key_existed(open_store, redis, cluster):
    store = open_store()
    put(store, "gone-soon", b"payload")
    wait_published(redis, cluster, "gone-soon")
    assert store.remove("gone-soon") is True
    assert store.remove(key="gone-soon") is False
    assert store.remove("never-stored") is False
    assert store.batch_is_exist(["gone-soon"]) == [0]
    with pytest.raises(TypeError, match="argument 'key'"):
        store.remove(5)


def test_remove_raises_when_redis_is_stopped(open_store, private_redis):
    store = open_store(redis_url=private_redis.url)
    private_redis.kill_server()
    with pytest.raises(RuntimeError):
        store.remove("never-stored")


def test_register_buffer_is_a_no_op_on_tcp_and_in_process(open_store):
    buf = HostBuffer(bytes(4096))
    for transport in ("tcp", "inmemory"):
        store = open_store(transport=transport)
        assert store.register_buffer(buf.addr, buf.size) == 0
        assert store.register_buffer(addr=buf.addr, size=0) == 0
        with pytest.raises(OverflowError):
            store.register_buffer(-1, 10)
        with pytest.raises(TypeError, match="argument 'size'"):
            store.register_buffer(buf.addr, 1.5)


def test_register_buffer_answers_minus_one_for_any_failed_nixl_registration(redis):
    # A registration that returns a failure status and one whose library call throws a C++
    # exception of its own: both are one WARN line and -1, never an exception in Python.
    out = run_scenario("""
    import ctypes, os
    from kestrum import _native as n
    from kv_helpers import HostBuffer
    store = n.KvStore(redis_url=os.environ["TEST_REDIS_URL"], client_id="nixl-register",
                      data_plane_addr="127.0.0.1:0", capacity=1 << 24, transport="nixl")
    fake = ctypes.CDLL(os.path.join(os.environ["KESTRUM_NIXL_LIB_DIR"], "libnixl_capi.so"))
    fake.fake_nixl_calls.restype = ctypes.c_longlong
    fake.fake_nixl_calls.argtypes = [ctypes.c_char_p]
    fake.fake_nixl_set.argtypes = [ctypes.c_char_p, ctypes.c_longlong]
    buffers = []
    for knob in (b"register_mem_FAIL_AT", b"register_mem_THROW_AT"):
        fake.fake_nixl_set(knob, fake.fake_nixl_calls(b"register_mem") + 1)
        buffers.append(HostBuffer(bytes(4096)))
        assert store.register_buffer(buffers[-1].addr, 4096) == -1, knob
    buffers.append(HostBuffer(bytes(4096)))
    assert store.register_buffer(buffers[-1].addr, 4096) == 0
    store.close()
    """, env={"TEST_REDIS_URL": redis.url,
              "KESTRUM_NIXL_LIB_DIR": str(build_dir() / "tests" / "fakes" / "nixl" / "runtime")})
    warnings = [line for line in out.splitlines() if "_native: register_buffer failed" in line]
    assert len(warnings) == 2, out
    assert warnings[0].endswith(' size=4096 err="nixl error: nixl_capi_register_mem failed with status -7"')
    assert warnings[1].endswith(' size=4096 err="fake NIXL: register_mem threw"')


def test_sample_regions_without_a_sample(open_store):
    store = open_store()
    a = HostBuffer(b"abc")
    for addrs, sizes in (([], []), ([a.addr], [0]), ((a.addr, a.addr), (0, 0))):
        assert store.sample_regions(addrs, sizes) is None, (addrs, sizes)
    with pytest.raises(ValueError, match="^addrs/sizes must have the same length$"):
        store.sample_regions([1, 2], [8])
    with pytest.raises(TypeError, match="argument 'addrs'"):
        store.sample_regions("12", [1, 2])
    with pytest.raises(OverflowError):
        store.sample_regions([a.addr], [-3])


def test_sample_regions_equals_the_fingerprint_a_put_stored(open_store, redis, cluster):
    store = open_store()
    chunks = [pattern(1000, 1), pattern(24, 2), pattern(3000, 3)]
    buffers = put(store, "sampled", *chunks)
    addrs, sizes = [b.addr for b in buffers], [b.size for b in buffers]
    sample = store.sample_regions(addrs, sizes)
    assert type(sample) is list and len(sample) == 48 and all(type(v) is int and 0 <= v <= 255 for v in sample)
    assert store.sample_regions(addrs, sizes) == sample
    assert stored_fingerprint(redis, cluster, "sampled") == sample
    # The sample reads the payload the regions make up, however it is split.
    joined = HostBuffer(b"".join(chunks))
    assert store.sample_regions([joined.addr], [joined.size]) == sample
    last = buffers[2].buf
    last[2999] = bytes([last.raw[2999] ^ 0xFF])  # the last window ends at the payload's end
    assert store.sample_regions(addrs, sizes) != sample


def test_sample_regions_with_fingerprints_disabled(redis):
    # The setting is read once per process: a fresh interpreter with it set to 0.
    run_scenario("""
    import os
    from kestrum import _native as n
    from kv_helpers import HostBuffer
    store = n.KvStore(redis_url=os.environ["TEST_REDIS_URL"], client_id="no-fingerprints",
                      data_plane_addr="127.0.0.1:0", capacity=1 << 24, transport="inmemory")
    buf = HostBuffer(b"x" * 100)
    assert store.sample_regions([buf.addr], [buf.size]) is None
    try:
        store.sample_regions([1, 2], [8])
        raise AssertionError("no ValueError")
    except ValueError as e:
        assert str(e) == "addrs/sizes must have the same length"
    store.close()
    """, env={"TEST_REDIS_URL": redis.url, "KESTRUM_FINGERPRINT_SAMPLE_BYTES": "0"})


LIMIT = 65536


def test_keys_over_the_limit_are_refused_by_every_method(open_store, capfd):
    store = open_store()
    at_limit, over = "a" * LIMIT, "b" * (LIMIT + 1)
    refusal = f"key is {LIMIT + 1} bytes, longer than the limit of {LIMIT}"
    keys = [at_limit, over, "short"]
    src = HostBuffer(b"payload")
    dst = [HostBuffer(bytes(7)) for _ in keys]
    ranged = [HostBuffer(bytes(3)) for _ in keys]
    # The methods with one code per key: -1 for the long key alone, one WARN line naming it (by its
    # first 256 bytes only) and the reason; the other keys are served in their positions.
    table = [
        ("batch_put_from_multi_buffers",
         lambda: store.batch_put_from_multi_buffers(keys, [[src.addr]] * 3, [[src.size]] * 3), [0, -1, 0]),
        ("batch_is_exist", lambda: store.batch_is_exist(keys), [1, -1, 1]),
        ("batch_get_into_multi_buffers",
         lambda: store.batch_get_into_multi_buffers(keys, [[d.addr] for d in dst], [[7]] * 3), [0, -1, 0]),
        ("batch_get_ranges_into_multi_buffers",
         lambda: store.batch_get_ranges_into_multi_buffers(keys, [1] * 3, [3] * 3, [[r.addr] for r in ranged],
                                                           [[3]] * 3), [0, -1, 0]),
    ]
    capfd.readouterr()
    for method, call, want in table:
        assert call() == want, method
        lines = [line for line in capfd.readouterr().out.splitlines() if f"_native: {method} failed" in line]
        assert len(lines) == 1 and lines[0].endswith(f' failed key={"b" * 256} err="{refusal}"'), (method, lines)
    assert [d.bytes() for d in dst] == [b"payload", bytes(7), b"payload"]
    assert [r.bytes() for r in ranged] == [b"ayl", bytes(3), b"ayl"]
    # remove, without per-key codes, raises ValueError (submit-local: test_native_submit_local.py).
    with pytest.raises(ValueError, match=f"^{refusal}$"):
        store.remove(over)
    assert store.remove(at_limit) is True
