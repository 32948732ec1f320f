"""The _native module as a whole: what it holds, its signatures, its threads and its logging."""
import inspect
import pydoc
import textwrap
import weakref

import pytest

from conftest import run_python

MODULE_ATTRIBUTES = ["KvStore", "CopyHandle", "cuda_ipc_export_handle", "cuda_ipc_open_handle",
                     "cuda_ipc_close_handle", "cuda_copy_peer_batch", "cuda_copy_peer_batch_on_stream",
                     "set_cuda_device", "get_cuda_device"]

KVSTORE_METHODS = [
    ("register_buffer", "(self, addr, size)"),
    ("set_block_size_bytes", "(self, block_size_bytes)"),
    ("set_block_size_classes", "(self, classes)"),
    ("block_size_classes", "(self)"),
    ("batch_is_exist", "(self, keys)"),
    ("sample_regions", "(self, addrs, sizes)"),
    ("batch_put_from_multi_buffers", "(self, keys, addrs, sizes)"),
    ("batch_get_into_multi_buffers", "(self, keys, addrs, sizes)"),
    ("batch_get_into_multi_buffers_submit_local", "(self, keys, addrs, sizes)"),
    ("batch_get_ranges_into_multi_buffers", "(self, keys, offsets, lengths, addrs, sizes)"),
    ("remove", "(self, key)"),
    ("close", "(self)"),
    ("drain_connector_stats", "(self)"),
    ("prometheus_metrics_text", "(self, role=None, instance=None)"),
    ("prometheus_content_type", "(self)"),
]

CONSTRUCTOR_SIGNATURE = (
    "(*, redis_url, client_id, data_plane_addr, capacity, hostname=..., cluster=..., transport=..., "
    "shared_fs_root=None, shared_fs_backend=..., block_size_bytes=None, hot_cache_fraction=0.20, "
    "hot_cache_min_shared_fs_reads=2, default_ttl_ms=..., cache_node_rpc_addr=None, enable_remote_dram=False)")


def test_attributes_are_added_in_order(native):
    public = [name for name in native.__dict__ if not name.startswith("__")]
    assert public == [name for name in MODULE_ATTRIBUTES if hasattr(native, name)]
    assert public[0] == "KvStore"
    assert native.__doc__ == ""


def test_methods_in_table_order_with_text_signatures(native):
    present = [(name, sig) for name, sig in KVSTORE_METHODS if name in native.KvStore.__dict__]
    assert [n for n in native.KvStore.__dict__ if not n.startswith("__")] == [n for n, _ in present]
    for name, sig in present:
        method = getattr(native.KvStore, name)
        assert method.__text_signature__ == sig, name
        assert str(inspect.signature(method)) == sig, name


def test_bound_methods_drop_self(open_store):
    store = open_store()
    assert str(inspect.signature(store.close)) == "()"
    assert str(inspect.signature(store.batch_put_from_multi_buffers)) == "(keys, addrs, sizes)"


def test_constructor_signature(native):
    assert native.KvStore.__text_signature__ == CONSTRUCTOR_SIGNATURE
    params = inspect.signature(native.KvStore).parameters
    assert list(params)[:4] == ["redis_url", "client_id", "data_plane_addr", "capacity"]
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in params.values())
    assert params["hot_cache_fraction"].default == 0.2
    assert params["capacity"].default is inspect.Parameter.empty
    assert native.KvStore.__doc__ == ""
    # help() shows the real defaults where the text signature has "...".
    defaults = {name: p.default for name, p in params.items()}
    assert (defaults["hostname"], defaults["cluster"], defaults["transport"], defaults["shared_fs_backend"],
            defaults["default_ttl_ms"]) == ("localhost", "default", "nixl", "posix", 1800000)
    shown = pydoc.render_doc(native.KvStore, renderer=pydoc.plaintext)
    assert "transport='nixl'" in shown and "Ellipsis" not in shown


def test_kvstore_is_final_without_dict_or_weakrefs(native, open_store):
    with pytest.raises(TypeError):
        type("Sub", (native.KvStore,), {})
    store = open_store()
    with pytest.raises(AttributeError):
        store.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(store)


def test_method_on_a_foreign_object_raises_type_error(native):
    with pytest.raises(TypeError):
        native.KvStore.close(object())


def test_worker_threads_start_with_the_first_store(redis):
    code = textwrap.dedent(f"""
        import os, time, uuid
        def names():
            found = []
            for t in os.listdir("/proc/self/task"):
                try:
                    with open(f"/proc/self/task/{{t}}/comm") as f:
                        found.append(f.read().strip())
                except (FileNotFoundError, ProcessLookupError):
                    pass  # a short-lived thread (the arena's fault-in) ended after the listing
            return found
        def settled():
            # Threads name themselves as they start: wait (bounded) until every one but the main has.
            for _ in range(600):
                if names().count("kestrum-py-work") == len(names()) - 1:  # 15 bytes of "kestrum-py-worker"
                    break
                time.sleep(0.05)
            return len(names()), names().count("kestrum-py-work")
        import kestrum._native as n
        print(*settled())
        cluster = "py-" + uuid.uuid4().hex[:12]
        def store(cid):
            return n.KvStore(redis_url="{redis.url}", client_id=cid, data_plane_addr="127.0.0.1:0",
                             capacity=1 << 20, cluster=cluster, transport="inmemory")
        a = store("a")
        print(*settled())
        b = store("b")
        print(*settled())
        a.close(); b.close()
    """)
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    (total0, named0), (total1, named1), (total2, named2) = (
        tuple(int(x) for x in line.split()) for line in done.stdout.split("\n")[:3])
    assert (total0, named0) == (1, 0)
    assert named1 == total1 - 1 and named1 >= 4
    assert (total2, named2) == (total1, named1)


@pytest.mark.parametrize("value, shows_info", [(None, False), ("debug", True), ("info", True),
                                               ("not a filter ===", False), ("", False)])
def test_log_filter_comes_from_kestrum_log(redis, value, shows_info):
    code = textwrap.dedent(f"""
        import kestrum._native as n
        s = n.KvStore(redis_url="{redis.url}", client_id="logger", data_plane_addr="127.0.0.1:0",
                      capacity=1 << 20, cluster="py-log-{abs(hash(str(value)))}", transport="inmemory")
        s.close()
    """)
    done = run_python(code, env={"KESTRUM_LOG": value, "SPDLOG_LEVEL": "debug"})
    assert done.returncode == 0, done.stderr
    assert ("starting client daemon" in done.stdout) == shows_info, done.stdout
