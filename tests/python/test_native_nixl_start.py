"""Both front ends prepare the NIXL runtime before they start their threads: the discovery's
NIXL_PLUGIN_DIR export writes the process environment, which is safe only while no other thread
can read it. The fake NIXL runtime is found through KESTRUM_NIXL_LIB_DIR, and the preloaded
libsetenv_probe.so records how many threads the process had when the variable was set.
"""
import os
import signal
import subprocess
import time
import uuid

import pytest

from conftest import build_dir, run_python

WAIT = 60  # seconds: the bound of every wait on a loaded machine


def fake_nixl_dir():
    return build_dir() / "tests" / "fakes" / "nixl"


def probe_env(record):
    """The environment that finds the fake runtime and preloads the probe after whatever is
    preloaded already (the sanitizer runtimes come first)."""
    probe = fake_nixl_dir() / "libsetenv_probe.so"
    assert probe.exists(), f"build setenv_probe first ({probe})"
    preload = " ".join(p for p in [os.environ.get("LD_PRELOAD", ""), str(probe)] if p)
    return {"KESTRUM_NIXL_LIB_DIR": str(fake_nixl_dir() / "runtime"), "NIXL_PLUGIN_DIR": None,
            "LD_PRELOAD": preload, "KESTRUM_TEST_SETENV_PROBE": str(record)}


def recorded(record):
    return record.read_text().splitlines() if record.exists() else []


def test_kv_store_sets_the_plugin_dir_before_any_worker_thread(tmp_path, redis, cluster):
    record = tmp_path / "probe.txt"
    code = f"""
import kestrum._native as native
store = native.KvStore(redis_url={redis.url!r}, client_id="nixl-start", data_plane_addr="127.0.0.1:0",
                       capacity=1 << 20, cluster={cluster!r}, transport="NIXL")
store.close()
"""
    done = run_python(code, env=probe_env(record))
    assert done.returncode == 0, done.stderr
    assert recorded(record) == ["NIXL_PLUGIN_DIR threads=1"]


def test_freeing_a_store_returns_after_its_nixl_agent_is_destroyed(redis, cluster):
    """The client's last reference may be dropped on a runtime thread after the store let go of
    its own; freeing the store waits for that teardown. Otherwise the interpreter can exit, and
    unload the NIXL library, while a runtime thread is still destroying the agent."""
    library = fake_nixl_dir() / "runtime" / "libnixl_capi.so"
    code = f"""
import ctypes
import kestrum._native as native
store = native.KvStore(redis_url={redis.url!r}, client_id="nixl-free", data_plane_addr="127.0.0.1:0",
                       capacity=1 << 20, cluster={cluster!r}, transport="NIXL")
store.close()
del store
fake = ctypes.CDLL({str(library)!r})
fake.fake_nixl_calls.restype = ctypes.c_longlong
print("destroyed", fake.fake_nixl_calls(b"destroy_agent"))
"""
    env = {"KESTRUM_NIXL_LIB_DIR": str(library.parent), "NIXL_PLUGIN_DIR": None,
           "FAKE_NIXL_DESTROY_AGENT_DELAY_MS": "300"}
    done = run_python(code, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "destroyed 1" in done.stdout.splitlines()


def test_daemon_sets_the_plugin_dir_before_the_runtime_starts(tmp_path, redis, cluster):
    exe = build_dir() / "src" / "daemon" / "kestrum-daemon"
    assert exe.exists(), f"build kestrum-daemon first ({exe})"
    record = tmp_path / "probe.txt"
    env = dict(os.environ)
    env.pop("SPDLOG_LEVEL", None)
    for k, v in probe_env(record).items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    uds = tmp_path / "d.sock"
    args = [str(exe), "--client-id", "nixl-" + uuid.uuid4().hex[:8], "--redis", redis.url, "--cluster", cluster,
            "--uds-path", str(uds), "--data-plane-addr", "127.0.0.1:0", "--metrics-addr", "", "--transport", "nixl"]
    with open(tmp_path / "err", "wb") as err:
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=err, env=env)
    try:
        # Serving means the start-up, the transport's creation included, is over.
        deadline = time.monotonic() + WAIT
        while not uds.exists():
            assert proc.poll() is None, (tmp_path / "err").read_text()
            assert time.monotonic() < deadline, "daemon did not start serving"
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=WAIT) == 0, (tmp_path / "err").read_text()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert recorded(record) == ["NIXL_PLUGIN_DIR threads=1"]
