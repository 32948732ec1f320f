"""A process forked (multiprocessing's fork start method) from one that made KvStores: the stores
it inherited refuse every call at once (none reports success for work it cannot do), freeing one
leaves the parent's client alone, and a store made in the child works. A child that hangs is
ended after a generous bound and fails the test."""
import gc
import multiprocessing
import os
import re
import uuid

from kv_helpers import HostBuffer, pattern, put

CHILD_BOUND_S = 120

INHERITED = re.compile(r"^this KvStore belongs to the parent process (\d+) \(its sockets and arena are the "
                       r"parent's\): make a new KvStore in this forked process (\d+)$")

# Every method of an inherited store but close(): each raises the error above, except the three
# that answer -1 for any failure (with a warning), which answer -1.
CALLS = {
    "register_buffer": lambda s, buf: s.register_buffer(buf.addr, buf.size),
    "set_block_size_bytes": lambda s, buf: s.set_block_size_bytes(4096),
    "set_block_size_classes": lambda s, buf: s.set_block_size_classes([4096]),
    "block_size_classes": lambda s, buf: s.block_size_classes(),
    "batch_is_exist": lambda s, buf: s.batch_is_exist(["k"]),
    "sample_regions": lambda s, buf: s.sample_regions([buf.addr], [buf.size]),
    "batch_put_from_multi_buffers": lambda s, buf: s.batch_put_from_multi_buffers(["k"], [[buf.addr]], [[buf.size]]),
    "batch_get_into_multi_buffers": lambda s, buf: s.batch_get_into_multi_buffers(["k"], [[buf.addr]], [[buf.size]]),
    "batch_get_into_multi_buffers_submit_local":
        lambda s, buf: s.batch_get_into_multi_buffers_submit_local(["k"], [[buf.addr]], [[buf.size]]),
    "batch_get_ranges_into_multi_buffers":
        lambda s, buf: s.batch_get_ranges_into_multi_buffers(["k"], [0], [8], [[buf.addr]], [[buf.size]]),
    "remove": lambda s, buf: s.remove("k"),
    "drain_connector_stats": lambda s, buf: s.drain_connector_stats(),
    "prometheus_metrics_text": lambda s, buf: s.prometheus_metrics_text(),
    "prometheus_content_type": lambda s, buf: s.prometheus_content_type(),
}
ANSWER_MINUS_ONE = {"register_buffer", "set_block_size_bytes", "set_block_size_classes"}


def store_args(redis, cluster, client_id):
    return dict(redis_url=redis.url, client_id=client_id, data_plane_addr="127.0.0.1:0", capacity=16 << 20,
                cluster=cluster, transport="tcp")


def round_trip(store, key, size, seed):
    """Puts a payload and reads it back; returns (codes, whether the bytes came back exact)."""
    data = pattern(size, seed)
    put(store, key, data)
    out = HostBuffer(bytes(size))
    codes = store.batch_get_into_multi_buffers([key], [[out.addr]], [[out.size]])
    return codes, out.bytes() == data


def in_child(conn, native, inherited, to_free, own_args):
    """The forked child: reports what each step did through `conn`."""
    report = {}
    try:
        scratch = HostBuffer(b"x" * 64)
        for name, call in CALLS.items():
            try:
                report[name] = ("answered", call(inherited, scratch))
            except RuntimeError as e:
                report[name] = ("raised", str(e))
        inherited.close()  # quietly does nothing: the client is the parent's
        # The last reference to the second inherited store goes: freeing it must neither wait for
        # the parent's threads nor stop the parent's client.
        store = to_free.pop()
        del store
        gc.collect()
        own = native.KvStore(**own_args)
        report["own"] = round_trip(own, "from-child", 64 << 10, 9)
        own.close()
    except BaseException as e:  # noqa: BLE001 - everything goes back to the test
        report["failure"] = repr(e)
    conn.send(report)


def test_inherited_stores_refuse_and_a_store_made_in_the_child_round_trips(native, redis, cluster):
    parent_store = native.KvStore(**store_args(redis, cluster, "parent"))
    to_free = [native.KvStore(**store_args(redis, cluster, "spare"))]
    try:
        assert round_trip(parent_store, "before-fork", 4096, 1) == ([0], True)
        registrations = redis.keys(f"kestrum:{cluster}:client:*")

        ctx = multiprocessing.get_context("fork")
        receiver, sender = ctx.Pipe(duplex=False)
        child = ctx.Process(target=in_child,
                            args=(sender, native, parent_store, to_free,
                                  store_args(redis, cluster, "child-" + uuid.uuid4().hex[:8])))
        child.start()
        sender.close()
        try:
            assert receiver.poll(CHILD_BOUND_S), "the child hung"
            report = receiver.recv()
        finally:
            child.join(CHILD_BOUND_S)
            if child.is_alive():
                child.kill()
                child.join()
        assert "failure" not in report, report["failure"]
        for name in CALLS:
            if name in ANSWER_MINUS_ONE:
                assert report[name] == ("answered", -1), name
                continue
            how, text = report[name]
            match = INHERITED.match(text) if how == "raised" else None
            assert match, f"{name}: {report[name]}"
            assert (int(match.group(1)), int(match.group(2))) == (os.getpid(), child.pid)
        assert report["own"] == ([0], True)
        assert child.exitcode == 0

        # The child touched nothing of the parent's: both stores stay registered and work.
        assert redis.keys(f"kestrum:{cluster}:client:*") == registrations
        assert round_trip(parent_store, "after-fork", 4096, 2) == ([0], True)
        assert round_trip(to_free[0], "spare-after-fork", 4096, 3) == ([0], True)
    finally:
        parent_store.close()
        for store in to_free:
            store.close()
