"""KvStore batch put, batch get and ranged batch get between ctypes buffers and the tiers."""
import ctypes
import json
import os
import subprocess
import sys
import textwrap
import time
import uuid

import pytest

from conftest import package_parent


class Buf:
    """A ctypes buffer with its address; `fill` writes a pattern that differs per seed."""

    def __init__(self, size, fill=None):
        self.raw = ctypes.create_string_buffer(size)
        self.addr = ctypes.addressof(self.raw)
        self.size = size
        if fill is not None:
            ctypes.memmove(self.raw, pattern(size, fill), size)

    def bytes(self):
        return self.raw.raw[:self.size]


def pattern(size, seed):
    return bytes((i * 131 + seed * 17 + (i >> 8)) & 0xFF for i in range(size))


def split(bufs):
    """addrs and sizes of one key's regions."""
    return [b.addr for b in bufs], [b.size for b in bufs]


def put(store, key, *bufs):
    addrs, sizes = split(bufs)
    return store.batch_put_from_multi_buffers([key], [addrs], [sizes])[0]


def get(store, key, *bufs):
    addrs, sizes = split(bufs)
    return store.batch_get_into_multi_buffers([key], [addrs], [sizes])[0]


def wait_for_record(redis, cluster, key):
    """Local puts publish their records after the call; wait (bounded) until Redis has it."""
    for _ in range(600):
        if redis.keys(f"kestrum:{cluster}:obj:{key}"):
            return
        time.sleep(0.05)
    pytest.fail(f"record of {key} never reached Redis")


@pytest.mark.parametrize("put_sizes, get_sizes", [
    ([100, 4096, 7], [4203]),
    ([4203], [1, 2, 4200]),
    ([256 << 10, 256 << 10, 13], [100 << 10, 500 << 10]),
    ([0, 64, 0], [10, 0, 54]),
    ([5], [3, 100]),
])
def test_multi_region_round_trip(open_store, put_sizes, get_sizes):
    store = open_store(capacity=32 << 20)
    sources = [Buf(n, fill=i + 1) for i, n in enumerate(put_sizes)]
    payload = b"".join(b.bytes() for b in sources)
    assert put(store, "obj", *sources) == 0
    targets = [Buf(n) for n in get_sizes]
    assert get(store, "obj", *targets) == 0
    got = b"".join(t.bytes() for t in targets)
    assert got[:len(payload)] == payload
    # Capacity beyond the object is not written.
    assert got[len(payload):] == bytes(len(got) - len(payload))


def test_missing_key_beside_present_ones(open_store):
    store = open_store()
    a, b = Buf(300, fill=1), Buf(500, fill=2)
    assert store.batch_put_from_multi_buffers(["a", "b"], [[a.addr], [b.addr]], [[a.size], [b.size]]) == [0, 0]
    ta, tm, tb, ta2 = Buf(300), Buf(300), Buf(500), Buf(300)
    codes = store.batch_get_into_multi_buffers(["a", "missing", "b", "a"], [[ta.addr], [tm.addr], [tb.addr], [ta2.addr]],
                                               [[300], [300], [500], [300]])
    assert codes == [0, -1, 0, 0]
    assert ta.bytes() == a.bytes() and ta2.bytes() == a.bytes() and tb.bytes() == b.bytes()
    assert tm.bytes() == bytes(300)


def test_regions_too_small_or_absent_fail_only_that_key(open_store):
    store = open_store()
    src = Buf(1000, fill=3)
    assert put(store, "k", src) == 0
    small, fits = Buf(999), Buf(1000)
    codes = store.batch_get_into_multi_buffers(["k", "k", "k"], [[small.addr], [], [fits.addr]], [[999], [], [1000]])
    assert codes == [-1, -1, 0]
    assert fits.bytes() == src.bytes()


def test_objects_are_immutable_and_repeated_keys_get_their_own_codes(open_store):
    store = open_store()
    first, second = Buf(64, fill=1), Buf(64, fill=2)
    assert store.batch_put_from_multi_buffers(["dup", "dup"], [[first.addr], [second.addr]], [[64], [64]]) == [0, 0]
    assert put(store, "k", first) == 0
    assert put(store, "k", second) == 0
    out = Buf(64)
    assert get(store, "k", out) == 0
    assert out.bytes() == first.bytes()


def test_a_key_put_twice_in_one_batch_reads_as_its_first_value(open_store):
    # The batch's publication keeps the first object and releases the second while readers may
    # already be reading the key: every get from the put's answer on finds the first value.
    store = open_store()
    first, second, out = Buf(4096, fill=1), Buf(4096, fill=2), Buf(4096)
    for round_ in range(200):
        key = f"twice-{round_}"
        assert store.batch_put_from_multi_buffers([key, key], [[first.addr], [second.addr]],
                                                  [[4096], [4096]]) == [0, 0]
        for attempt in range(3):
            ctypes.memset(out.raw, 0, out.size)
            assert get(store, key, out) == 0, (key, attempt)
            assert out.bytes() == first.bytes(), (key, attempt)


def test_empty_batches(open_store):
    store = open_store()
    assert store.batch_put_from_multi_buffers([], [], []) == []
    assert store.batch_get_into_multi_buffers((), (), ()) == []
    assert store.batch_get_ranges_into_multi_buffers([], [], [], [], []) == []


def test_key_that_fits_no_tier_fails_alone(open_store):
    store = open_store(capacity=1 << 20)
    big, small = Buf(4 << 20, fill=1), Buf(100, fill=2)
    codes = store.batch_put_from_multi_buffers(["big", "small"], [[big.addr], [small.addr]], [[big.size], [100]])
    assert codes == [-1, 0]


def test_fixed_block_size_pads_and_refuses_larger_payloads(open_store):
    store = open_store(block_size_bytes=4096)
    small, large = Buf(100, fill=1), Buf(5000, fill=2)
    assert store.batch_put_from_multi_buffers(["s", "l"], [[small.addr], [large.addr]], [[100], [5000]]) == [0, -1]
    out = Buf(4096)
    assert get(store, "s", out) == 0
    assert out.bytes()[:100] == small.bytes()


def test_objects_live_for_the_default_ttl(open_store, redis, cluster):
    store = open_store(default_ttl_ms=60000)
    assert put(store, "ttl", Buf(10, fill=1)) == 0
    wait_for_record(redis, cluster, "ttl")
    record = json.loads(redis.cli("HGET", f"kestrum:{cluster}:obj:ttl", "data"))
    assert record["expire_at_ms"] - record["created_at_ms"] == 60000


def test_in_memory_stores_do_not_reach_each_other(open_store, redis, cluster):
    a = open_store(client_id="a")
    b = open_store(client_id="b")
    src = Buf(128, fill=5)
    assert put(a, "only-a", src) == 0
    wait_for_record(redis, cluster, "only-a")
    out = Buf(128)
    assert get(b, "only-a", out) == -1
    assert out.bytes() == bytes(128)
    assert get(a, "only-a", out) == 0 and out.bytes() == src.bytes()


# (offset, length, region sizes, code). The object holds OBJECT bytes.
OBJECT = 1000
RANGES = [
    (0, OBJECT, [OBJECT], 0),
    (10, 20, [5, 100], 0),            # spills from the first region into the second
    (900, 100, [60, 60], 0),          # ends exactly at the object's end
    (0, 50, [100], 0),                # regions larger than the range
    (990, 20, [100], -1),             # past the end
    (OBJECT, 0, [], 0),               # zero length at the end, no regions
    (OBJECT, 0, [8], 0),
    (OBJECT + 1, 0, [], -1),          # zero length past the end
    (0, 100, [50, 40], -1),           # regions hold fewer bytes than the range
    ((1 << 64) - 1, 2, [8], -1),      # offset + length overflows
]


def test_ranged_get_table(open_store):
    store = open_store()
    src = Buf(OBJECT, fill=7)
    assert put(store, "obj", src) == 0
    keys, offsets, lengths, addrs, sizes, targets = [], [], [], [], [], []
    for offset, length, region_sizes, _ in RANGES:
        bufs = [Buf(n) for n in region_sizes]
        targets.append(bufs)
        keys.append("obj")
        offsets.append(offset)
        lengths.append(length)
        a, s = split(bufs)
        addrs.append(a)
        sizes.append(s)
    keys.append("absent")
    offsets.append(0)
    lengths.append(1)
    missing = Buf(1)
    addrs.append([missing.addr])
    sizes.append([1])
    codes = store.batch_get_ranges_into_multi_buffers(keys, offsets, lengths, addrs, sizes)
    assert codes == [case[3] for case in RANGES] + [-1]
    for (offset, length, _, code), bufs in zip(RANGES, targets):
        got = b"".join(b.bytes() for b in bufs)
        if code == 0:
            assert got[:length] == src.bytes()[offset:offset + length]
            assert got[length:] == bytes(len(got) - length), (offset, length)
        else:
            assert got == bytes(len(got)), (offset, length)


def sequence_errors(method, n_lists):
    """Argument error cases shared by the three batch methods. n_lists: how many outer lists
    come before addrs and sizes besides keys (0 for put/get, 2 for the ranged get)."""
    ints = [[0]] * n_lists

    def args(keys, addrs, sizes, extra=None):
        extra = extra if extra is not None else [[0] * len(keys) if isinstance(keys, list) else [0]] * n_lists
        return [keys, *extra, addrs, sizes]

    return [
        (args("ab", [[1]], [[8]]), TypeError, r"^argument 'keys': "),
        (args(["a"], ["1"], [[8]]), TypeError, r"^argument 'addrs': "),
        (args(["a"], [["x"]], [[8]]), TypeError, r"^argument 'addrs': "),
        (args(["a"], [[1]], [[8.0]]), TypeError, r"^argument 'sizes': "),
        (args(["a"], [[1]], ["8"]), TypeError, r"^argument 'sizes': "),
        (args([1], [[1]], [[8]]), TypeError, r"^argument 'keys': "),
        (args(["a"], 5, [[8]]), TypeError, r"^argument 'addrs': "),
        (args(["a"], {1: 2}, [[8]]), TypeError, r"^argument 'addrs': "),
        (args(["a"], ([1] for _ in range(1)), [[8]]), TypeError, r"^argument 'addrs': "),
        (args({"a"}, [[1]], [[8]]), TypeError, r"^argument 'keys': "),
        (args(["a"], [[-1]], [[8]]), OverflowError, None),
        (args(["a"], [[1]], [[1 << 64]]), OverflowError, None),
        # Conversion comes before the shape checks.
        (args(["a", "b"], [[1]], [[8], ["x"]]), TypeError, r"^argument 'sizes': "),
        (args(["a", "b"], [[1], [2], [3]], [[8], [8]]), ValueError, None),
        (args(["a", "b"], [[1, 2], [3]], [[8, 8], [8, 8]]), ValueError,
         r"^per-key addrs/sizes length mismatch for b$"),
    ]


SHAPE_MESSAGES = {
    "batch_put_from_multi_buffers": "keys/addrs/sizes must all have the same length",
    "batch_get_into_multi_buffers": "keys/addrs/sizes must all have the same length",
    "batch_get_ranges_into_multi_buffers": "keys/offsets/lengths/addrs/sizes must all have the same length",
}


@pytest.mark.parametrize("method, n_lists", [("batch_put_from_multi_buffers", 0),
                                             ("batch_get_into_multi_buffers", 0),
                                             ("batch_get_ranges_into_multi_buffers", 2)])
def test_argument_errors(open_store, method, n_lists):
    store = open_store()
    call = getattr(store, method)
    for args, exc, pattern in sequence_errors(method, n_lists):
        with pytest.raises(exc) as info:
            call(*args)
        assert type(info.value) is exc, args
        message = str(info.value)
        if exc is ValueError and pattern is None:
            assert message == SHAPE_MESSAGES[method]
        elif pattern:
            import re
            assert re.search(pattern, message), (args, message)
    # Nothing was stored by the refused puts, not even the keys before the offending one.
    out = Buf(8)
    assert get(store, "a", out) == -1


def test_ranged_outer_lengths_must_all_match(open_store):
    store = open_store()
    base = [["a", "b", "c"], [0, 0, 0], [1, 1, 1], [[1], [2], [3]], [[1], [1], [1]]]
    for i in range(5):
        args = [list(x) for x in base]
        args[i] = args[i][:2]
        with pytest.raises(ValueError, match="^keys/offsets/lengths/addrs/sizes must all have the same length$"):
            store.batch_get_ranges_into_multi_buffers(*args)


def test_keyword_arguments_and_other_sequences(open_store):
    store = open_store()
    src = Buf(16, fill=1)
    assert store.batch_put_from_multi_buffers(sizes=((16,),), addrs=((src.addr,),), keys=("kw",)) == [0]
    out = Buf(16)
    assert store.batch_get_ranges_into_multi_buffers(keys=["kw"], offsets=range(1), lengths=b"\x10",
                                                     addrs=[(out.addr,)], sizes=[[16]]) == [0]
    assert out.bytes() == src.bytes()
    # A list subclass is read through its own iteration, and a number through its __index__.
    class Iterated(list):
        def __iter__(self):
            return iter([16])

    class Index:
        def __init__(self, value):
            self.value = value

        def __index__(self):
            return self.value

    assert store.batch_put_from_multi_buffers(["sub"], [[Index(src.addr)]], [Iterated([1 << 40])]) == [0]
    out = Buf(16)
    assert get(store, "sub", out) == 0
    assert out.bytes() == src.bytes()


def test_lists_changed_while_converted(open_store):
    """A number's __index__ may change the list it is read from: the walk follows the list as
    it is at each step, as iteration does, and the number stays alive while it is read even
    when the list held its last reference."""
    store = open_store()
    src = Buf(16, fill=3)

    class Changes:
        def __init__(self, value, change):
            self.value, self.change = value, change

        def __index__(self):
            self.change()
            return self.value

    def emptied():  # [src.addr, 0]: the first item empties the list, the second is never read
        inner = []
        inner.extend([Changes(src.addr, inner.clear), 0])
        return inner

    def grown():  # [16]: the item appends a second size
        inner = []
        inner.append(Changes(16, lambda: inner.append(16)))
        return inner

    assert store.batch_put_from_multi_buffers(["emptied"], [emptied()], [[16]]) == [0]
    out = Buf(16)
    assert get(store, "emptied", out) == 0
    assert out.bytes() == src.bytes()
    with pytest.raises(ValueError, match="^per-key addrs/sizes length mismatch for grown$"):
        store.batch_put_from_multi_buffers(["grown"], [[src.addr]], [grown()])
    # The outer list emptied while its first key's regions are read: one key, which is stored.
    outer = []
    outer.append([Changes(src.addr, outer.clear)])
    assert store.batch_put_from_multi_buffers(["outer"], outer, [[16]]) == [0]


def test_batches_answer_per_key_when_redis_is_gone(native, cluster):
    fixture = subprocess.Popen([str(pytest.importorskip("conftest").build_dir() / "tests" / "kestrum_redis_fixture")],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    url = json.loads(fixture.stdout.readline())["servers"][0]["url"]
    store = native.KvStore(redis_url=url, client_id="lonely", data_plane_addr="127.0.0.1:0", capacity=1 << 20,
                           cluster=cluster, transport="inmemory")
    fixture.stdin.close()
    fixture.wait(timeout=60)
    out = Buf(8)
    assert store.batch_get_into_multi_buffers(["x", "y"], [[out.addr], [out.addr]], [[8], [8]]) == [-1, -1]
    assert store.batch_get_ranges_into_multi_buffers(["x"], [0], [1], [[out.addr]], [[8]]) == [-1]
    store.close()


def test_remote_read_between_processes_over_tcp(open_store, redis, cluster):
    payload_size = 300 << 10
    writer = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import ctypes, sys
        import kestrum._native as n
        store = n.KvStore(redis_url="{redis.url}", client_id="writer", data_plane_addr="127.0.0.1:0",
                          capacity=8 << 20, cluster="{cluster}", transport="tcp")
        size = {payload_size}
        data = bytes((i * 131 + 17 + (i >> 8)) & 0xFF for i in range(size))
        head, tail = ctypes.create_string_buffer(data[:1000], 1000), ctypes.create_string_buffer(data[1000:], size - 1000)
        codes = store.batch_put_from_multi_buffers(["shared"], [[ctypes.addressof(head), ctypes.addressof(tail)]],
                                                   [[1000, size - 1000]])
        print(codes[0], flush=True)
        sys.stdin.read()
        store.close()
    """)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        env={**os.environ, "PYTHONPATH": str(package_parent())})
    try:
        assert writer.stdout.readline().strip() == "0"
        wait_for_record(redis, cluster, "shared")
        reader = open_store(client_id="reader", transport="tcp")
        whole = Buf(payload_size)
        assert get(reader, "shared", whole) == 0
        assert whole.bytes() == pattern(payload_size, 1)
        part = [Buf(10), Buf(20)]
        a, s = split(part)
        assert reader.batch_get_ranges_into_multi_buffers(["shared"], [5000], [30], [a], [s]) == [0]
        assert b"".join(b.bytes() for b in part) == pattern(payload_size, 1)[5000:5030]
    finally:
        writer.stdin.close()
        assert writer.wait(timeout=120) == 0
