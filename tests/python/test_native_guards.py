"""What a KvStore refuses before any work: every call after close() (the batch methods answer
-1 for each key with one warning, the others raise or answer -1 as they do for any failure,
the metrics stay readable), and a null address in any method or CUDA helper that takes one."""
import pytest

from test_native_batches import Buf, get, put

CLOSED = "this KvStore is closed"


def closed_warnings(capfd):
    """The closed-store warning lines written since the last call."""
    return [line for line in capfd.readouterr().out.splitlines() if f"_native: {CLOSED}" in line]


def test_a_closed_store_reports_no_success_for_work_it_cannot_do(open_store, capfd):
    store = open_store(client_id="closing")
    other = open_store()
    src = Buf(4096, fill=5)
    assert put(store, "held", src) == 0
    assert store.batch_is_exist(["held"]) == [1]
    store.close()
    capfd.readouterr()

    out, new = Buf(4096), Buf(64, fill=9)
    batch_calls = {
        "batch_put_from_multi_buffers":
            lambda: store.batch_put_from_multi_buffers(["new", "new2"], [[new.addr], [new.addr]], [[64], [64]]),
        "batch_get_into_multi_buffers":
            lambda: store.batch_get_into_multi_buffers(["held", "new"], [[out.addr], [out.addr]], [[4096], [4096]]),
        "batch_get_ranges_into_multi_buffers":
            lambda: store.batch_get_ranges_into_multi_buffers(["held", "new"], [0, 0], [8, 8], [[out.addr], [out.addr]],
                                                              [[4096], [4096]]),
        "batch_is_exist": lambda: store.batch_is_exist(["held", "new"]),
    }
    for name, call in batch_calls.items():
        assert call() == [-1, -1], name
        lines = closed_warnings(capfd)
        assert len(lines) == 1, (name, lines)
        assert lines[0].endswith(f"_native: {CLOSED} method={name} keys=2"), lines[0]

    raising_calls = {
        "remove": lambda: store.remove("held"),
        "sample_regions": lambda: store.sample_regions([src.addr], [src.size]),
        "batch_get_into_multi_buffers_submit_local":
            lambda: store.batch_get_into_multi_buffers_submit_local(["held"], [[out.addr]], [[4096]]),
    }
    for name, call in raising_calls.items():
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == CLOSED, name

    # The methods that answer -1 for any failure do so, with their own warning naming the reason.
    assert store.register_buffer(new.addr, 64) == -1
    assert store.set_block_size_bytes(4096) == -1
    assert store.set_block_size_classes([4096]) == -1
    lines = capfd.readouterr().out.splitlines()
    for method in ("register_buffer", "set_block_size_bytes", "set_block_size_classes"):
        assert any(f"_native: {method} failed" in line and f'err="{CLOSED}"' in line for line in lines), method

    assert out.bytes() == bytes(4096)  # nothing was read into the caller's memory
    # Reading what the store holds goes on, and close() stays quiet however often it is called.
    assert 'role="connector"' in store.prometheus_metrics_text()
    assert store.prometheus_content_type() == "text/plain; version=0.0.4"
    assert store.drain_connector_stats()["counters"]["put_total"] == 1
    assert store.block_size_classes() == []
    store.close()
    store.close()
    assert capfd.readouterr().out == ""
    # Nothing of the refused put reached the cluster.
    assert other.batch_is_exist(["new", "new2"]) == [0, 0]


def test_a_get_into_regions_too_small_logs_the_key_and_both_sizes(open_store, capfd):
    store = open_store()
    src = Buf(1000, fill=3)
    assert put(store, "k", src) == 0
    small = Buf(999)
    capfd.readouterr()
    # A batch this node serves from memory, then one that needs Redis for another key.
    for keys in (["k"], ["k", "never-stored"]):
        codes = store.batch_get_into_multi_buffers(keys, [[small.addr]] * len(keys), [[999]] * len(keys))
        assert codes == [-1] * len(keys)
        lines = [line for line in capfd.readouterr().out.splitlines() if "regions too small" in line]
        assert len(lines) == 1, (keys, lines)
        assert lines[0].endswith("get regions too small for the object key=k object_size=1000 regions_total=999")
    assert small.bytes() == bytes(999)
    # A range longer than its regions: the same, with the range's length.
    codes = store.batch_get_ranges_into_multi_buffers(["k"], [10], [500], [[small.addr]], [[400]])
    assert codes == [-1]
    lines = [line for line in capfd.readouterr().out.splitlines() if "regions too small" in line]
    assert len(lines) == 1 and lines[0].endswith(
        "get regions too small for the range key=k object_size=1000 range_length=500 regions_total=400"), lines


def null_address_calls(buf):
    """(name, call, message) for every method and CUDA helper that copies to or from addresses,
    each with one null address of a region that has bytes. (The IPC helpers refuse a null
    address with their own RuntimeError.)"""
    a = buf.addr
    return [
        ("batch_put_from_multi_buffers",
         lambda s, n: s.batch_put_from_multi_buffers(["k", "z"], [[a], [a, 0]], [[8], [8, 8]]),
         "null address in addrs for z"),
        ("batch_get_into_multi_buffers",
         lambda s, n: s.batch_get_into_multi_buffers(["k"], [[0]], [[4096]]), "null address in addrs for k"),
        ("batch_get_ranges_into_multi_buffers",
         lambda s, n: s.batch_get_ranges_into_multi_buffers(["k"], [0], [8], [[0]], [[8]]),
         "null address in addrs for k"),
        ("batch_get_into_multi_buffers_submit_local",
         lambda s, n: s.batch_get_into_multi_buffers_submit_local(["k"], [[0]], [[8]]), "null address in addrs for k"),
        ("register_buffer", lambda s, n: s.register_buffer(0, 4096), "null address in addr"),
        ("sample_regions", lambda s, n: s.sample_regions([a, 0], [8, 8]), "null address in addrs"),
        ("cuda_copy_peer_batch dst", lambda s, n: n.cuda_copy_peer_batch(0, [0], [a], [8]), "null address in dsts"),
        ("cuda_copy_peer_batch src", lambda s, n: n.cuda_copy_peer_batch(0, [a], [0], [8]), "null address in srcs"),
        ("cuda_copy_peer_batch_on_stream",
         lambda s, n: n.cuda_copy_peer_batch_on_stream(0, 1, [0], [a], [8]), "null address in dsts"),
    ]


def test_a_null_address_is_refused_before_any_work(native, open_store):
    store = open_store()
    buf = Buf(4096, fill=1)
    for name, call, message in null_address_calls(buf):
        with pytest.raises(ValueError) as info:
            call(store, native)
        assert str(info.value) == message, name
    # The put refused for its second key stored nothing, not even its first.
    assert get(store, "k", Buf(8)) == -1
    # A region of no bytes touches no memory: at address 0 it is accepted.
    assert put(store, "k", buf) == 0
    out = Buf(4096)
    assert store.batch_get_into_multi_buffers(["k"], [[out.addr, 0]], [[4096, 0]]) == [0]
    assert out.bytes() == buf.bytes()


@pytest.mark.parametrize("capacity, message", [
    (-1, "capacity must be an int or size string; a size cannot be negative"),
    ("-5MiB", 'size "-5MiB" is missing a number; a size cannot be negative'),
    (" -1 ", 'size "-1" is missing a number; a size cannot be negative'),
])
def test_a_negative_capacity_says_so(native, redis, cluster, capacity, message):
    with pytest.raises(ValueError) as info:
        native.KvStore(redis_url=redis.url, client_id="neg", data_plane_addr="127.0.0.1:0", capacity=capacity,
                       cluster=cluster, transport="inmemory")
    assert str(info.value) == message
    assert redis.keys(f"kestrum:{cluster}:*") == []

