"""Shared pytest fixtures: the built tree, a real Redis server, and the _native module.

The Redis server comes from kestrum_redis_fixture (built under $KESTRUM_BUILD_DIR, default
build/), the same fixture the C++ suites use, on a free loopback port. Each test gets a cluster
name of its own, so tests sharing the server never see each other's keys.
"""
import json
import os
import pathlib
import subprocess
import sys
import uuid

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def build_dir():
    d = pathlib.Path(os.environ.get("KESTRUM_BUILD_DIR", "build"))
    return d if d.is_absolute() else ROOT / d


def package_parent():
    """The directory holding the kestrum package with the built _native module."""
    return pathlib.Path(os.environ.get("KESTRUM_PYTHON_PATH", ROOT / "python"))


sys.path.insert(0, str(package_parent()))


class Redis:
    """A running redis-server and a few reads through redis-cli."""

    def __init__(self, url):
        self.url = url

    def cli(self, *args):
        out = subprocess.run(["redis-cli", "-u", self.url, "--raw", *args], check=True, capture_output=True,
                             text=True, timeout=60)
        return out.stdout

    def keys(self, pattern):
        return sorted(k for k in self.cli("KEYS", pattern).splitlines() if k)

    def get(self, key):
        text = self.cli("GET", key)
        return text[:-1] if text.endswith("\n") else text


@pytest.fixture(scope="session")
def redis():
    exe = build_dir() / "tests" / "kestrum_redis_fixture"
    assert exe.exists(), f"build kestrum_redis_fixture first ({exe})"
    proc = subprocess.Popen([str(exe)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        info = json.loads(proc.stdout.readline())
        yield Redis(info["servers"][0]["url"])
    finally:
        proc.stdin.close()
        proc.wait(timeout=60)


@pytest.fixture
def cluster():
    return "py-" + uuid.uuid4().hex[:12]


@pytest.fixture(scope="session")
def native():
    import kestrum._native as module
    return module


@pytest.fixture
def open_store(native, redis, cluster):
    """Makes started stores on the test's cluster (in-process transport, small arena) and closes
    whatever the test left open."""
    made = []

    def make(client_id=None, **kwargs):
        args = dict(redis_url=redis.url, client_id=client_id or "c-" + uuid.uuid4().hex[:8],
                    data_plane_addr="127.0.0.1:0", capacity=16 << 20, cluster=cluster, transport="inmemory")
        args.update(kwargs)
        store = native.KvStore(**args)
        made.append(store)
        return store

    yield make
    for store in made:
        store.close()


def run_python(code, env=None, timeout=120):
    """Runs `code` in a fresh interpreter with the package on its path; returns the finished process."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join([str(package_parent()), str(pathlib.Path(__file__).parent)])
    full_env.update(env or {})
    for k, v in list(full_env.items()):
        if v is None:
            del full_env[k]
    return subprocess.run([sys.executable, "-c", code], env=full_env, capture_output=True, text=True,
                          timeout=timeout)
