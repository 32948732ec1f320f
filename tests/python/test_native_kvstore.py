"""KvStore construction, close and freeing against a real Redis server."""
import gc
import json
import os
import re
import textwrap
import time
import uuid

import pytest

from conftest import run_python

UNREACHABLE = "redis://127.0.0.1:1"


def base_args(redis, cluster, **overrides):
    args = dict(redis_url=redis.url, client_id="c-" + uuid.uuid4().hex[:8], data_plane_addr="127.0.0.1:0",
                capacity=1 << 20, cluster=cluster, transport="inmemory")
    args.update(overrides)
    return args


# (overrides, exception, message pattern or None). Each is checked with Redis reachable.
CONSTRUCTOR_ERRORS = [
    (dict(default_ttl_ms=0), ValueError, r"^default_ttl_ms must be > 0$"),
    (dict(capacity=-1), ValueError, r"^capacity must be an int or size string; a size cannot be negative$"),
    (dict(capacity=1.5), ValueError, r"^capacity must be an int or size string$"),
    (dict(capacity=None), ValueError, r"^capacity must be an int or size string$"),
    (dict(capacity=1 << 64), ValueError, r"^capacity must be an int or size string$"),
    (dict(capacity="12 parsecs"), ValueError, r"^unknown size suffix \"parsecs\""),
    (dict(transport="rdma"), ValueError, r"^unknown transport: rdma; expected one of inmemory/tcp/nixl$"),
    (dict(transport="RDMA"), ValueError, r"^unknown transport: rdma; expected one of inmemory/tcp/nixl$"),
    (dict(transport=""), ValueError, r"^unknown transport: ; expected one of inmemory/tcp/nixl$"),
    (dict(shared_fs_backend="zfs"), ValueError, r'^unsupported shared-fs backend "zfs"; expected posix or gds$'),
    (dict(hot_cache_fraction=1.5), RuntimeError, r"^hot cache fraction must be between 0.0 and 1.0$"),
    (dict(hot_cache_fraction=float("nan")), RuntimeError, r"^hot cache fraction must be between 0.0 and 1.0$"),
    (dict(block_size_bytes=0), RuntimeError, r"^fixed block size must be > 0$"),
    (dict(client_id=".."), RuntimeError, None),
    (dict(client_id="a/b"), RuntimeError, None),
    (dict(hot_cache_fraction=None), TypeError, r"^argument 'hot_cache_fraction': "),
    (dict(hostname=None), TypeError, r"^argument 'hostname': "),
    (dict(enable_remote_dram=1), TypeError, r"^argument 'enable_remote_dram': "),
    (dict(block_size_bytes=4.0), TypeError, r"^argument 'block_size_bytes': "),
    (dict(redis_url=b"redis://x"), TypeError, r"^argument 'redis_url': "),
    (dict(default_ttl_ms=-1), OverflowError, None),
    (dict(default_ttl_ms=1 << 64), OverflowError, None),
    (dict(hot_cache_min_shared_fs_reads=1 << 32), OverflowError, None),
    (dict(bogus=1), TypeError, None),
    (dict(redis_url="http://localhost"), RuntimeError, None),
    # A shared-filesystem root that cannot be created or written: the parameter, the path, the reason.
    (dict(shared_fs_root=__file__), RuntimeError,
     "^" + re.escape(f"cannot use shared_fs_root {__file__}: Not a directory (os error 20)") + "$"),
    (dict(shared_fs_root=os.path.join(__file__, "root")), RuntimeError,
     "^" + re.escape(f"cannot use shared_fs_root {__file__}/root: Not a directory (os error 20)") + "$"),
] + ([(dict(shared_fs_root="/sys/kernel"), RuntimeError,  # nobody may create files here, root included
       r"^cannot use shared_fs_root /sys/kernel: [^:]+ \(os error (1|13|30)\)$")] if os.path.isdir("/sys/kernel") else [])


@pytest.mark.parametrize("overrides, exc, pattern", CONSTRUCTOR_ERRORS, ids=[str(c[0]) for c in CONSTRUCTOR_ERRORS])
def test_constructor_errors(native, redis, cluster, overrides, exc, pattern):
    with pytest.raises(exc) as info:
        native.KvStore(**base_args(redis, cluster, **overrides))
    assert type(info.value) is exc
    if pattern:
        assert re.search(pattern, str(info.value)), str(info.value)
    # A failed construction registers nothing.
    assert redis.keys(f"kestrum:{cluster}:*") == []


def test_missing_and_positional_arguments_raise_type_error(native, redis, cluster):
    args = base_args(redis, cluster)
    del args["capacity"]
    with pytest.raises(TypeError):
        native.KvStore(**args)
    with pytest.raises(TypeError):
        native.KvStore(redis.url, **base_args(redis, cluster, redis_url=None) | {"redis_url": redis.url})


# With Redis down, only the checks before the connection raise their own errors; everything the
# constructor checks later is preceded by the connection's RuntimeError.
@pytest.mark.parametrize("overrides, exc", [
    (dict(), RuntimeError),
    (dict(transport="rdma"), RuntimeError),
    (dict(shared_fs_backend="zfs"), RuntimeError),
    (dict(hot_cache_fraction=2.0), RuntimeError),
    (dict(default_ttl_ms=0), ValueError),
    (dict(capacity="lots"), ValueError),
    (dict(hostname=7), TypeError),
])
def test_checks_with_redis_down(native, cluster, overrides, exc):
    with pytest.raises(exc) as info:
        native.KvStore(**base_args(type("R", (), {"url": UNREACHABLE}), cluster, **overrides))
    assert type(info.value) is exc


def test_nixl_without_its_library_raises_runtime_error(native, redis, cluster):
    with pytest.raises(RuntimeError):
        native.KvStore(**base_args(redis, cluster, transport="nixl"))


def registration(redis, cluster, client_id):
    return json.loads(redis.get(f"kestrum:{cluster}:client:{client_id}"))


@pytest.mark.parametrize("capacity", [1 << 30, "1GiB", " 1_024 MiB "])
def test_capacity_as_int_or_size_text(open_store, redis, cluster, capacity):
    store = open_store(client_id="cap", capacity=capacity)
    assert registration(redis, cluster, "cap")["total_dram"] == 1 << 30
    store.close()


def test_transport_name_in_any_case_and_blank_rpc_address(open_store, redis, cluster):
    open_store(client_id="tcp-node", transport="TCP", cache_node_rpc_addr="   ")
    record = registration(redis, cluster, "tcp-node")
    # No cache node: no control address published, and absent from the cache-node index.
    assert record.get("remote_rpc_addr") is None
    assert not record.get("accepts_remote_writes")
    assert redis.keys(f"kestrum:{cluster}:cache_nodes") == []
    assert re.match(r"^127\.0\.0\.1:\d+$", record["data_plane_addr"]) and not record["data_plane_addr"].endswith(":0")


def test_rpc_address_makes_a_cache_node(open_store, redis, cluster):
    open_store(client_id="node", transport="tcp", cache_node_rpc_addr="127.0.0.1:0")
    assert registration(redis, cluster, "node")["accepts_remote_writes"]


def test_registration_goes_with_close(open_store, redis, cluster):
    store = open_store(client_id="closing")
    assert f"kestrum:{cluster}:client:closing" in redis.keys(f"kestrum:{cluster}:*")
    assert store.close() is None
    assert redis.keys(f"kestrum:{cluster}:*") == []
    # Closing again does nothing more; the object stays usable.
    store.close()
    assert store.batch_put_from_multi_buffers([], [], []) == []


def test_a_closed_store_stops_once(redis, cluster):
    """close(), a second close() and freeing the store write the stop lines once."""
    code = textwrap.dedent(f"""
        import gc
        from kestrum import _native
        s = _native.KvStore(redis_url={redis.url!r}, client_id="stop-once", data_plane_addr="127.0.0.1:0",
                            capacity=1 << 20, cluster={cluster!r}, transport="inmemory")
        s.close()
        s.close()
        del s
        gc.collect()
        print("freed", flush=True)
    """)
    done = run_python(code, env={"KESTRUM_LOG": "info"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.rstrip().endswith("freed"), done.stdout
    assert done.stdout.count("stopping client daemon") == 1, done.stdout
    assert redis.keys(f"kestrum:{cluster}:*") == []


def test_registration_goes_when_the_store_is_freed(native, redis, cluster):
    store = native.KvStore(**base_args(redis, cluster, client_id="freed"))
    assert f"kestrum:{cluster}:client:freed" in redis.keys(f"kestrum:{cluster}:*")
    del store
    gc.collect()
    assert redis.keys(f"kestrum:{cluster}:*") == []


def test_two_stores_share_nothing_but_redis(open_store, redis, cluster):
    a = open_store(client_id="left")
    b = open_store(client_id="right")
    assert redis.keys(f"kestrum:{cluster}:client:*") == [f"kestrum:{cluster}:client:left",
                                                            f"kestrum:{cluster}:client:left:live",
                                                            f"kestrum:{cluster}:client:right",
                                                            f"kestrum:{cluster}:client:right:live"]
    a.close()
    assert redis.keys(f"kestrum:{cluster}:client:*") == [f"kestrum:{cluster}:client:right",
                                                            f"kestrum:{cluster}:client:right:live"]
    b.close()


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def open_fds():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize("transport", ["inmemory", "tcp"])
def test_closed_and_freed_stores_release_arena_and_sockets(native, redis, cluster, transport):
    def cycle(n):
        for i in range(n):
            store = native.KvStore(**base_args(redis, cluster, client_id=f"cycle-{i}", transport=transport,
                                               capacity=32 << 20))
            store.close()
            del store
            gc.collect()

    cycle(3)  # warm up: the runtime, its pools and the Redis side settle first
    fds, rss = open_fds(), rss_bytes()
    cycle(40)
    # Servers stop in the background after their client is gone: give them time, not forever.
    # 40 stores of 32 MiB each would keep 1.25 GiB if arenas stayed; allow far less than that.
    for _ in range(300):
        if rss_bytes() - rss < 256 << 20 and open_fds() - fds <= 4:
            break
        time.sleep(0.1)
    assert rss_bytes() - rss < 256 << 20
    assert open_fds() - fds <= 4
