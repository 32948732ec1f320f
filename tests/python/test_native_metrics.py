"""KvStore metrics methods: the cumulative Prometheus text with its labels (checked by promtool)
and the connector drain with its key order and per-drain deltas."""
import re
import subprocess

import pytest

from kv_helpers import HostBuffer, wait_published

DRAIN_KEYS = ["counters", "gauges", "put_latency_us", "get_latency_us_local", "get_latency_us_remote",
              "get_latency_us_shared_fs", "get_latency_us_miss", "transport_read_latency_us", "remove_latency_us"]
COUNTER_KEYS = [
    "put_total", "put_failed", "put_fingerprint_mismatch", "get_total", "get_hit_local", "get_hit_remote",
    "get_hit_shared_fs", "get_miss", "get_fingerprint_mismatch", "bytes_put", "bytes_get", "put_path_local",
    "put_path_remote", "put_path_shared_fs", "put_bytes_local", "put_bytes_remote", "put_bytes_shared_fs",
    "get_bytes_local", "get_bytes_remote", "get_bytes_shared_fs", "local_evictions",
    "local_admission_bypass_remote", "local_admission_bypass_shared_fs", "local_tinylfu_protected",
    "shared_fs_demote_total", "shared_fs_demote_failed", "shared_fs_read_total", "shared_fs_read_bytes",
    "remove_total", "remove_failed", "remote_dram_reserve_total", "remote_dram_reserve_no_space",
    "remote_dram_reserve_failed", "remote_dram_bind_total", "remote_dram_bind_failed", "remote_dram_free_total",
    "remote_dram_free_failed", "remote_dram_reserve_reaped", "remote_dram_evictions",
    "remote_dram_window_evictions", "remote_dram_main_evictions", "remote_dram_window_promotions",
    "remote_dram_tinylfu_protected", "remote_dram_evicted_bytes", "remote_dram_write_bytes",
]
GAUGE_KEYS = [
    "local_objects_current", "local_bytes_current", "local_capacity_bytes", "local_free_bytes",
    "kvcache_capacity_bytes", "remote_dram_slots_current", "remote_dram_bytes_current",
    "remote_dram_window_percent_bps", "remote_dram_window_slots_current", "remote_dram_window_bytes_current",
    "remote_dram_main_slots_current", "remote_dram_main_bytes_current", "remote_dram_capacity_bytes",
    "remote_dram_free_bytes",
]


def metric(text, name):
    """The value of an unlabelled-family sample `name{...} value` (the first one)."""
    m = re.search(rf"^{name}(?:\{{[^}}]*\}})? (\S+)$", text, re.M)
    assert m, f"{name} not in the text"
    return float(m.group(1))


def instance_info(text):
    return re.findall(r"^kestrum_instance_info\{([^}]*)\} (\S+)$", text, re.M)


def test_first_drain_of_a_new_store_has_every_key_in_order_and_nothing_drained(open_store):
    store = open_store(client_id="metrics-node")
    drained = store.drain_connector_stats()
    assert list(drained) == DRAIN_KEYS
    assert list(drained["counters"]) == COUNTER_KEYS
    assert list(drained["gauges"]) == GAUGE_KEYS
    assert all(type(v) is int for v in drained["gauges"].values())
    assert set(drained["counters"].values()) == {0}
    assert all(drained[k] == [] for k in DRAIN_KEYS[2:])
    assert drained["gauges"]["local_capacity_bytes"] == 16 << 20


def test_drain_gives_deltas_while_the_text_stays_cumulative(open_store, redis, cluster):
    store = open_store(client_id="metrics-node")
    a, b = HostBuffer(b"a" * 4096), HostBuffer(b"b" * 4096)
    assert store.batch_put_from_multi_buffers(["m1", "m2"], [[a.addr], [b.addr]], [[a.size], [b.size]]) == [0, 0]
    wait_published(redis, cluster, "m1")  # a remove counts only records it deletes in Redis
    assert store.remove("m1") is True

    first = store.drain_connector_stats()
    assert first["counters"]["put_total"] == 2
    assert first["counters"]["bytes_put"] == 8192
    assert first["counters"]["remove_total"] == 1
    assert len(first["put_latency_us"]) == 1 and len(first["remove_latency_us"]) == 1
    assert all(type(v) is int and v >= 0 for v in first["put_latency_us"])

    second = store.drain_connector_stats()
    assert set(second["counters"].values()) == {0}
    assert all(second[k] == [] for k in DRAIN_KEYS[2:])
    assert second["gauges"]["local_capacity_bytes"] == 16 << 20  # gauges are current values, not deltas

    text = store.prometheus_metrics_text()
    assert metric(text, "kestrum_put_total") == 2
    assert metric(text, "kestrum_remove_total") == 1


def test_instance_and_role_labels(open_store):
    store = open_store(client_id="metrics-node")
    cases = [
        ((), {}, ("connector", "metrics-node")),
        (("router", "node-7"), {}, ("router", "node-7")),
        ((), {"instance": "node-8"}, ("connector", "node-8")),
        ((None, None), {}, ("connector", "metrics-node")),
        (("", ""), {}, ("", "")),
    ]
    for args, kwargs, (role, instance) in cases:
        text = store.prometheus_metrics_text(*args, **kwargs)
        assert f'role="{role}"' in text and f'instance="{instance}"' in text, (args, kwargs)
        labelled = [labels for labels, value in instance_info(text)
                    if f'role="{role}"' in labels and f'instance="{instance}"' in labels]
        assert labelled, (args, kwargs)
    with pytest.raises(TypeError, match="argument 'role'"):
        store.prometheus_metrics_text(role=5)
    with pytest.raises(TypeError, match="argument 'instance'"):
        store.prometheus_metrics_text(None, b"node")


def test_content_type(open_store):
    store = open_store(client_id="metrics-node")
    assert store.prometheus_content_type() == "text/plain; version=0.0.4"


def promtool_check(text):
    return subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True, timeout=60)


def test_text_passes_promtool(open_store):
    store = open_store(client_id="metrics-node")
    a = HostBuffer(b"p" * 1000)
    store.batch_put_from_multi_buffers(["p"], [[a.addr]], [[a.size]])
    store.batch_is_exist(["p", "q"])
    checked = promtool_check(store.prometheus_metrics_text("router", "node-7"))
    # promtool parses the whole text; its only remarks may be the naming lint on the metric names
    # the system fixes ("..._latency_us", "..._last_run_ms": abbreviated units), exit status 3.
    remarks = [l for l in checked.stderr.splitlines() if l]
    assert checked.returncode in (0, 3), checked.stderr
    assert remarks and all(l.endswith("metric names should not contain abbreviated units") for l in remarks), remarks
    # ...while a text it cannot parse fails outright.
    assert promtool_check("kestrum_put_total{broken\n").returncode == 1
