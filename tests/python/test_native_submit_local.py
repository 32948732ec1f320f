"""KvStore submit-local get against the fake CUDA runtime (copies queued until waited for) and a
real redis-server: local objects into host buffers, the all-or-nothing refusals, and copies
that must have landed before a failure is raised."""
from fake_cuda import run_scenario

PRELUDE = """
import os, subprocess, time
from kestrum import _native as n
from fake_cuda import FakeCuda, raises
from kv_helpers import HostBuffer, pattern
fake = FakeCuda()
URL, CLUSTER = os.environ["TEST_REDIS_URL"], os.environ["TEST_CLUSTER"]

def open_store(client_id):
    return n.KvStore(redis_url=URL, client_id=client_id, data_plane_addr="127.0.0.1:0", capacity=1 << 26,
                     cluster=CLUSTER, transport="tcp")

def put(store, key, data):
    buf = HostBuffer(data)
    assert store.batch_put_from_multi_buffers([key], [[buf.addr]], [[buf.size]]) == [0]

def published(key):
    # A local put reaches Redis after the call returned; another store sees it only then.
    deadline = time.monotonic() + 60
    while subprocess.run(["redis-cli", "-u", URL, "EXISTS", f"kestrum:{CLUSTER}:obj:{key}"],
                         capture_output=True, text=True).stdout.strip() != "1":
        assert time.monotonic() < deadline, key
        time.sleep(0.02)

store = open_store("submit-a")
one, two = pattern(5000, 1), pattern(3000, 2)
put(store, "l1", one)
put(store, "l2", two)
"""


def scenario(redis, cluster, body):
    return run_scenario(body, prelude=PRELUDE, env={"TEST_REDIS_URL": redis.url, "TEST_CLUSTER": cluster})


def test_local_objects_land_in_host_buffers_when_the_handle_completes(redis, cluster):
    scenario(redis, cluster, """
    d1a, d1b, d2 = HostBuffer(bytes(2000)), HostBuffer(bytes(3000)), HostBuffer(bytes(4000))
    h = store.batch_get_into_multi_buffers_submit_local(
        ["l1", "l2"], [[d1a.addr, d1b.addr], (d2.addr,)], [[2000, 3000], [4000]])
    assert type(h).__name__ == "CopyHandle"
    assert h.is_done() is False and d1a.bytes() == bytes(2000)   # queued, not copied
    assert h.wait() is None
    assert d1a.bytes() + d1b.bytes() == one
    assert d2.bytes() == two + bytes(1000)                        # capacity past the object untouched
    assert h.is_done() is True

    # Polling instead of waiting; the same key twice is read twice.
    e1, e2 = HostBuffer(bytes(5000)), HostBuffer(bytes(5000))
    h = store.batch_get_into_multi_buffers_submit_local(keys=["l1", "l1"], addrs=[[e1.addr], [e2.addr]],
                                                         sizes=[[5000], [5000]])
    assert h.is_done() is False
    fake.run_all_streams()
    assert h.is_done() is True and e1.bytes() == one and e2.bytes() == one

    assert store.batch_get_into_multi_buffers_submit_local([], [], []).is_done() is True
    store.close()
    """)


def test_a_remote_key_fails_the_whole_batch_and_queues_nothing(redis, cluster):
    scenario(redis, cluster, """
    peer = open_store("submit-b")
    remote = pattern(2048, 9)
    put(peer, "r1", remote)
    published("r1")
    d1, dr = HostBuffer(bytes(5000)), HostBuffer(bytes(2048))
    copies = fake.calls("cudaMemcpyAsync")
    raises(RuntimeError, store.batch_get_into_multi_buffers_submit_local, ["l1", "r1"],
           [[d1.addr], [dr.addr]], [[5000], [2048]], text="object r1 is remote, not local")
    assert fake.calls("cudaMemcpyAsync") == copies and fake.pending() == 0
    assert d1.bytes() == bytes(5000)
    # The blocking get reads what submit-local refused.
    assert store.batch_get_into_multi_buffers(["r1"], [[dr.addr]], [[2048]]) == [0]
    assert dr.bytes() == remote
    peer.close()
    store.close()
    """)


def test_refusals_before_and_after_the_lookup(redis, cluster):
    scenario(redis, cluster, """
    d = HostBuffer(bytes(5000))
    cases = [
        (ValueError, (["l1", "l2", "l1"], [[d.addr], [d.addr]], [[1], [1], [1]]),
         "keys/addrs/sizes must all have the same length"),
        (ValueError, (["l2", "l1"], [[d.addr], [d.addr, d.addr]], [[1], [1]]),
         "per-key addrs/sizes length mismatch for l1"),
        (TypeError, ("l1", [[d.addr]], [[1]]), None),
        (TypeError, (["l1"], ["ab"], [[1]]), None),
        (OverflowError, (["l1"], [[d.addr]], [[-1]]), None),
        (RuntimeError, (["l1", "nope"], [[d.addr], [d.addr]], [[5000], [5000]]), "cache miss: nope"),
        (RuntimeError, (["l2", "l1"], [[d.addr], [d.addr]], [[3000], [100]]),
         "object l1 is 5000 bytes, total dst capacity is 100"),
    ]
    copies = fake.calls("cudaMemcpyAsync")
    for exc, args, text in cases:
        raises(exc, store.batch_get_into_multi_buffers_submit_local, *args, text=text)
    assert fake.calls("cudaMemcpyAsync") == copies and fake.pending() == 0
    assert d.bytes() == bytes(5000)
    store.close()
    """)


def test_a_key_at_the_limit_is_served_and_a_longer_one_refuses_the_call_before_any_copy(redis, cluster):
    scenario(redis, cluster, """
    at_limit, over = "a" * 65536, "b" * 65537
    put(store, at_limit, one)
    d = HostBuffer(bytes(5000))
    copies = fake.calls("cudaMemcpyAsync")
    raises(ValueError, store.batch_get_into_multi_buffers_submit_local, [at_limit, over], [[d.addr], [d.addr]],
           [[5000], [5000]], text="key is 65537 bytes, longer than the limit of 65536")
    assert fake.calls("cudaMemcpyAsync") == copies and fake.pending() == 0
    h = store.batch_get_into_multi_buffers_submit_local([at_limit], [[d.addr]], [[5000]])
    assert h.wait() is None and d.bytes() == one
    store.close()
    """)


def test_copies_queued_before_a_failure_have_landed_when_it_is_raised(redis, cluster):
    # The completion event cannot be recorded after the copies were queued: no handle comes
    # back, so the copies must be complete before the caller may free its buffers.
    scenario(redis, cluster, """
    d1, d2 = HostBuffer(bytes(5000)), HostBuffer(bytes(3000))
    fake.set("cudaEventRecord_STATUS", 6)
    raises(RuntimeError, store.batch_get_into_multi_buffers_submit_local, ["l1", "l2"],
           [[d1.addr], [d2.addr]], [[5000], [3000]], text="cudaEventRecord failed with status 6")
    fake.set("cudaEventRecord_STATUS", 0)
    assert fake.pending() == 0
    assert d1.bytes() == one and d2.bytes() == two
    store.close()
    """)
