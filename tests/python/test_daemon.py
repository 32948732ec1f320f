"""kestrum-daemon end to end: the built program against a real redis-server, driven over its Unix
socket and TCP listener with python3-grpcio stubs generated from the .proto (protoc and
grpc_python_plugin).

The program is $KESTRUM_BUILD_DIR/src/daemon/kestrum-daemon; the Redis server comes from
kestrum_redis_fixture. Every test uses a cluster name of its own, so keys never meet. Readiness is
waited for (the listener accepts a connection), never slept for.
"""
import json
import os
import pathlib
import re
import resource
import select
import signal
import socket
import subprocess
import time
import urllib.request
import uuid

import grpc
import pytest

from raw_h2 import PREFACE, grpc_request, h2_frame
from sdk_stubs import generate_sdk_stubs

ROOT = pathlib.Path(__file__).resolve().parents[2]
HELP = pathlib.Path(__file__).resolve().parent / "daemon_help.txt"
WAIT = 60  # seconds: the bound of every wait for the daemon on a loaded machine


def build_dir():
    d = pathlib.Path(os.environ.get("KESTRUM_BUILD_DIR", "build"))
    return d if d.is_absolute() else ROOT / d


def daemon_exe():
    exe = build_dir() / "src" / "daemon" / "kestrum-daemon"
    assert exe.exists(), f"build kestrum-daemon first ({exe})"
    return str(exe)


@pytest.fixture(scope="module")
def stubs(tmp_path_factory):
    return generate_sdk_stubs(tmp_path_factory.mktemp("stubs"), with_grpc=True)


class Redis:
    """One redis-server from kestrum_redis_fixture, stopped by closing the fixture's stdin."""

    def __init__(self, *fixture_args):
        exe = build_dir() / "tests" / "kestrum_redis_fixture"
        assert exe.exists(), f"build kestrum_redis_fixture first ({exe})"
        self.proc = subprocess.Popen([str(exe), *fixture_args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        info = json.loads(self.proc.stdout.readline())["servers"][0]
        self.port = info["port"]
        self.url = info["url"]

    def cli(self, *args):
        out = subprocess.run(["redis-cli", "-p", str(self.port), *args], check=True, capture_output=True, text=True,
                             timeout=WAIT)
        return out.stdout

    def keys(self, cluster):
        return sorted(k for k in self.cli("--scan", "--pattern", f"kestrum:{cluster}:*").split("\n") if k)

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=WAIT)


DEFAULT_SOCKET = pathlib.Path("/tmp/kestrum.sock")


def default_socket_state():
    try:
        st = DEFAULT_SOCKET.lstat()
        return (st.st_dev, st.st_ino, st.st_mode)
    except FileNotFoundError:
        return None


@pytest.fixture(scope="module", autouse=True)
def default_socket_untouched():
    """Every daemon started here has its own socket: whatever is at the default path (a daemon
    serving this machine, say) is neither removed nor replaced by the suite."""
    before = default_socket_state()
    yield
    assert default_socket_state() == before, f"the suite changed {DEFAULT_SOCKET}"


@pytest.fixture(scope="module")
def redis():
    r = Redis()
    yield r
    r.stop()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def given(args, option):
    return any(a == option or a.startswith(option + "=") for a in args)


def run_daemon(args, tmp, env=None, timeout=WAIT):
    """Runs the daemon to its end; returns (status, stdout, stderr). Unless `args` name them, the
    socket goes into `tmp` and the metrics to a free port, never to the defaults that a daemon
    running on this machine may use."""
    own = []
    if not given(args, "--uds-path"):
        own += ["--uds-path", str(tmp / f"run-{uuid.uuid4().hex[:8]}.sock")]
    if not given(args, "--metrics-addr"):
        own += ["--metrics-addr", f"127.0.0.1:{free_port()}"]
    full_env = dict(os.environ)
    full_env.pop("SPDLOG_LEVEL", None)
    full_env.update(env or {})
    p = subprocess.run([daemon_exe(), *own, *args], capture_output=True, env=full_env, timeout=timeout)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


class Daemon:
    """A running daemon on a Unix socket in a temp dir (and a TCP port when asked)."""

    def __init__(self, tmp, redis, *extra, tcp=False, uds=True, env=None, client_id=None, cluster=None,
                 metrics=False, metrics_port=None, redis_option=True):
        self.client_id = client_id or f"c-{uuid.uuid4().hex[:8]}"
        self.cluster = cluster or f"t{uuid.uuid4().hex[:10]}"
        self.uds = str(tmp / f"{self.client_id}.sock") if uds else ""
        self.tcp_port = free_port() if tcp else None
        self.metrics_port = metrics_port or (free_port() if metrics else None)
        metrics = bool(self.metrics_port)
        args = ["--client-id", self.client_id, "--cluster", self.cluster,
                "--uds-path", self.uds, "--data-plane-addr", "127.0.0.1:0",
                "--metrics-addr", f"127.0.0.1:{self.metrics_port}" if metrics else ""]
        if redis_option:
            args += ["--redis", redis.url]
        if tcp:
            args += ["--listen-tcp", f"127.0.0.1:{self.tcp_port}"]
        full_env = dict(os.environ)
        full_env.pop("SPDLOG_LEVEL", None)
        full_env.update(env or {})
        self.out_path = tmp / f"{self.client_id}.out"
        self.err_path = tmp / f"{self.client_id}.err"
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([daemon_exe(), *args, *extra], stdout=out, stderr=err, env=full_env)
        self.wait_ready()
        self.channels = []

    def _accepts(self):
        try:
            if self.uds:
                with socket.socket(socket.AF_UNIX) as s:
                    s.connect(self.uds)
            if self.tcp_port:
                socket.create_connection(("127.0.0.1", self.tcp_port), timeout=5).close()
            return True
        except OSError:
            return False

    def wait_ready(self):
        deadline = time.monotonic() + WAIT
        while not self._accepts():
            assert self.proc.poll() is None, f"daemon exited with {self.proc.returncode}: {self.stderr()}"
            assert time.monotonic() < deadline, "daemon did not start serving"
            time.sleep(0.05)

    def stub(self, stubs, tcp=False):
        target = f"127.0.0.1:{self.tcp_port}" if tcp else "unix:" + self.uds
        return self.stub_on(grpc.insecure_channel(target), stubs)

    def stub_on(self, channel, stubs):
        self.channels.append(channel)
        return stubs[1].ClientDaemonServiceStub(channel)

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def stop(self):
        """SIGINT, then the exit status."""
        for c in self.channels:
            c.close()
        if self.proc.poll() is None:
            self.interrupt()
        return self.proc.wait(timeout=WAIT)

    def stdout(self):
        return self.out_path.read_text(errors="replace")

    def stderr(self):
        return self.err_path.read_text(errors="replace")


@pytest.fixture
def daemons(tmp_path):
    started = []

    def start(redis, *extra, **kwargs):
        d = Daemon(tmp_path, redis, *extra, **kwargs)
        started.append(d)
        return d

    yield start
    for d in started:
        if d.proc.poll() is None:
            d.proc.kill()
            d.proc.wait()


# ---- command line ----

ACCEPTED = "accepted"  # parsed, then ended by the unreachable Redis (status 1)

COMMAND_LINES = [
    (["--shared-fs-backend", "GDS"], ACCEPTED),
    (["--hot-cache-fraction", "1.5"], ACCEPTED),
    (["--capacity", "1GiB", "--block-size-bytes=64 KiB"], ACCEPTED),
    (["--uds-path=", "--metrics-addr", "", "--transport", "udp"], ACCEPTED),
    (["--hot-cache-min-shared-fs-reads", "4294967295", "--enable-remote-dram"], ACCEPTED),
    (["--hot-cache-min-shared-fs-reads=-1"], "invalid digit found in string"),
    (["--hot-cache-min-shared-fs-reads", "4294967296"], "number too large to fit in target type"),
    (["--capacity", "1XiB"], "'1XiB' for '--capacity <CAPACITY>'"),
    (["--capacity=-4K"], "'-4K' for '--capacity <CAPACITY>'"),
    (["--shared-fs-backend", "nfs"], 'unsupported shared-fs backend "nfs"; expected posix or gds'),
    (["--hot-cache-fraction", "half"], "invalid float literal"),
    (["--enable-remote-dram=x"], "--enable-remote-dram"),
    (["--client-id", "again"], "the argument '--client-id <CLIENT_ID>' was given twice: 'cli' and 'again'"),
    (["--redis", "redis://127.0.0.1:2"],
     "the argument '--redis <REDIS>' was given twice: 'redis://127.0.0.1:1' and 'redis://127.0.0.1:2'"),
    (["--version"], "--version"),
    (["positional"], "positional"),
]


@pytest.mark.parametrize("extra,expected", COMMAND_LINES)
def test_command_line_table(extra, expected, tmp_path):
    status, out, err = run_daemon(["--client-id", "cli", "--redis", "redis://127.0.0.1:1", *extra], tmp_path)
    if expected == ACCEPTED:
        assert status == 1, err
        assert err.startswith("Error: redis connection to 127.0.0.1:1 failed"), err
    else:
        assert status == 2, err
        assert out == ""
        assert expected in err
        assert "Usage: kestrum-daemon [OPTIONS] --client-id <CLIENT_ID>" in err
        assert "--help" in err


def test_missing_client_id_names_the_option_and_its_value_name(tmp_path):
    status, out, err = run_daemon([], tmp_path)
    assert status == 2 and out == ""
    assert "--client-id <CLIENT_ID>" in err


@pytest.mark.parametrize("flag", ["-h", "--help"])
def test_help_is_printed_exactly_with_status_zero(flag, tmp_path):
    status, out, err = run_daemon([flag], tmp_path)
    assert (status, err) == (0, "")
    assert out == HELP.read_text()


# ---- start-up failures ----

def test_start_up_failures_print_the_error_and_exit_one(redis, tmp_path):
    """Each failure's whole text; one that comes from an option's value names the option and
    the value, with the system's reason after it."""
    base = ["--redis", redis.url, "--metrics-addr", ""]
    regular = tmp_path / "regular"
    regular.write_text("not a directory")
    missing_dir = tmp_path / "missing" / "s.sock"
    long_path = tmp_path / ("x" * 120)
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    taken = f"127.0.0.1:{busy.getsockname()[1]}"
    in_use = "Address already in use"

    def named(option, value, reason):
        return re.escape(f"Error: {option} {value}\n\nCaused by:\n    {reason}\n")

    cases = [
        (["--client-id", "a/b"], None),
        (["--client-id", "f", "--hot-cache-fraction", "1.5"], re.escape("Error: hot cache fraction must be between 0.0 and 1.0\n")),
        (["--client-id", "n", "--transport", "NIXL"], None),
        (["--client-id", "d", "--data-plane-addr", "256.1.1.1:0"], None),
        (["--client-id", "u", "--uds-path", str(missing_dir)],
         named("failed to bind --uds-path", missing_dir, "No such file or directory (os error 2)")),
        (["--client-id", "l", "--uds-path", str(long_path)],
         named("failed to bind --uds-path", long_path, "path must be shorter than SUN_LEN")),
        (["--client-id", "t", "--uds-path", "", "--listen-tcp", "localhost:5000"],
         named("failed to bind --listen-tcp", "localhost:5000", "invalid socket address syntax")),
        (["--client-id", "x", "--uds-path", "", "--listen-tcp", "localhost:50050x"],
         named("failed to bind --listen-tcp", "localhost:50050x", "invalid socket address syntax")),
        (["--client-id", "s", "--uds-path", "", "--listen-tcp", "127.0.0.1:5000 "],
         named("failed to bind --listen-tcp", "127.0.0.1:5000 ", "invalid socket address syntax")),
        (["--client-id", "e", "--uds-path", ""], re.escape("Error: at least one of --uds-path or --listen-tcp must be set\n")),
        # A port in use, for each listener the start binds.
        (["--client-id", "bt", "--listen-tcp", taken],
         named("transport error: failed to bind --listen-tcp", taken, f"{in_use} (os error 98)")),
        (["--client-id", "bd", "--data-plane-addr", taken], named("failed to bind --data-plane-addr", taken, in_use)),
        (["--client-id", "bc", "--cache-node-rpc-addr", taken],
         named("failed to bind --cache-node-rpc-addr", taken, in_use)),
        # A shared-filesystem root that cannot be created or written.
        (["--client-id", "rf", "--shared-fs-root", str(regular)],
         named("cannot use --shared-fs-root", regular, "Not a directory (os error 20)")),
        (["--client-id", "ru", "--shared-fs-root", str(regular / "root")],
         named("cannot use --shared-fs-root", regular / "root", "Not a directory (os error 20)")),
    ]
    if os.path.isdir("/sys/kernel"):  # a directory nobody may create files in, root included
        cases.append((["--client-id", "rw", "--shared-fs-root", "/sys/kernel"],
                      re.escape("Error: cannot use --shared-fs-root /sys/kernel\n\nCaused by:\n    ") +
                      r"[^\n]+ \(os error (1|13|30)\)\n"))
    try:
        for args, expected in cases:
            if "--data-plane-addr" not in args:
                args = args + ["--data-plane-addr", "127.0.0.1:0"]
            status, out, err = run_daemon(base + args + ["--cluster", f"t{uuid.uuid4().hex[:10]}"], tmp_path)
            assert status == 1, (args, err)
            assert err.startswith("Error: ") and err.endswith("\n"), (args, err)
            if expected:
                assert re.fullmatch(expected, err), (args, err)
    finally:
        busy.close()
    assert regular.read_text() == "not a directory"
    assert not (tmp_path / "missing").exists()


def test_an_unreachable_store_never_shows_the_password(redis, tmp_path):
    for url in [f"redis://user:s3cr3t-pw@127.0.0.1:{redis.port}/0", "redis://:s3cr3t-pw@127.0.0.1:1/0",
                "redis://:s3cr3t-pw@127.0.0.1:1/0?protocol=9",
                "redis+sentinel://:s3cr3t-pw@127.0.0.1:1/mymaster?sentinel_password=s3cr3t-pw"]:
        status, out, err = run_daemon(["--client-id", "pw", "--redis", url, "--metrics-addr", ""], tmp_path,
                                      env={"SPDLOG_LEVEL": "trace"})
        assert status == 1, err
        assert err.startswith("Error: ")
        assert "s3cr3t" not in out + err, url


def test_the_redis_url_comes_from_the_environment_without_the_option(redis, daemons, stubs, tmp_path):
    pb, _ = stubs
    locked = Redis("--password", "s3cr3t-pw")
    try:
        locked.url = f"redis://:s3cr3t-pw@127.0.0.1:{locked.port}/0"
        status, _, err = run_daemon(["--client-id", "nopw", "--redis", f"redis://127.0.0.1:{locked.port}/0"], tmp_path)
        assert status == 1, err  # the server does want the password
        unreachable = "redis://:s3cr3t-pw@127.0.0.1:1/0"
        # Only the environment: the daemon connects, and the password shows neither in its
        # arguments nor in its log at the most verbose level.
        d = daemons(locked, redis_option=False, env={"KESTRUM_REDIS_URL": locked.url, "SPDLOG_LEVEL": "trace"})
        assert "s3cr3t" not in pathlib.Path(f"/proc/{d.proc.pid}/cmdline").read_text()
        assert stats(d.stub(stubs), pb)["put_total"] == 0
        assert d.stop() == 0
        assert "s3cr3t" not in d.stdout() + d.stderr()
        # --redis wins over the environment, either way round.
        d = daemons(locked, env={"KESTRUM_REDIS_URL": unreachable})
        assert stats(d.stub(stubs), pb)["put_total"] == 0
        assert d.stop() == 0
        status, out, err = run_daemon(["--client-id", "opt", "--redis", "redis://127.0.0.1:1"], tmp_path,
                                      env={"KESTRUM_REDIS_URL": locked.url})
        assert status == 1 and err.startswith("Error: redis connection to 127.0.0.1:1 failed"), err
        # A failure with the environment's URL hides its password like one with the option's.
        status, out, err = run_daemon(["--client-id", "env"], tmp_path,
                                      env={"KESTRUM_REDIS_URL": unreachable, "SPDLOG_LEVEL": "trace"})
        assert status == 1 and err.startswith("Error: "), err
        assert "s3cr3t" not in out + err
    finally:
        locked.stop()


def test_a_bad_tcp_address_ends_after_the_client_started_and_keeps_its_records(redis, tmp_path):
    cluster = f"t{uuid.uuid4().hex[:10]}"
    uds = tmp_path / "kept.sock"
    status, _, err = run_daemon(["--client-id", "bad-tcp", "--redis", redis.url, "--cluster", cluster,
                                 "--metrics-addr", "", "--data-plane-addr", "127.0.0.1:0", "--uds-path", str(uds),
                                 "--listen-tcp", "localhost:5000"], tmp_path)
    assert (status, err) == (1, "Error: failed to bind --listen-tcp localhost:5000\n\nCaused by:\n"
                                "    invalid socket address syntax\n")
    assert uds.is_socket()  # bound before the address was read; left on disk
    assert f"kestrum:{cluster}:client:bad-tcp" in redis.keys(cluster)  # not stopped: expires by its TTL


def test_a_busy_tcp_port_ends_with_the_transport_error_and_deregisters(redis, tmp_path):
    cluster = f"t{uuid.uuid4().hex[:10]}"
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        status, _, err = run_daemon(["--client-id", "busy", "--redis", redis.url, "--cluster", cluster,
                                     "--metrics-addr", "", "--data-plane-addr", "127.0.0.1:0",
                                     "--uds-path", str(tmp_path / "b.sock"), "--listen-tcp", f"127.0.0.1:{port}"], tmp_path)
    assert status == 1
    assert err == (f"Error: transport error: failed to bind --listen-tcp 127.0.0.1:{port}\n\nCaused by:\n"
                   "    Address already in use (os error 98)\n")
    assert [k for k in redis.keys(cluster) if "busy" in k] == []


def test_no_listener_stops_the_client_before_failing(redis, tmp_path):
    cluster = f"t{uuid.uuid4().hex[:10]}"
    status, _, err = run_daemon(["--client-id", "none", "--redis", redis.url, "--cluster", cluster,
                                 "--metrics-addr", "", "--data-plane-addr", "127.0.0.1:0", "--uds-path", ""], tmp_path)
    assert (status, err) == (1, "Error: at least one of --uds-path or --listen-tcp must be set\n")
    assert [k for k in redis.keys(cluster) if "none" in k] == []


# ---- the socket path ----

def leave_stale_socket(path):
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(path))
    s.close()  # the file stays, nobody listens


def test_a_stale_socket_is_replaced(redis, daemons, tmp_path):
    d = daemons(redis, client_id="stale")
    assert d.stop() == 0
    assert pathlib.Path(d.uds).is_socket()  # left behind at exit
    d2 = daemons(redis, client_id="stale")  # same path: starts over the leftover
    assert d2.stop() == 0


def test_a_leftover_socket_nobody_listens_on_is_replaced(redis, daemons, tmp_path):
    leave_stale_socket(tmp_path / "left.sock")
    d = daemons(redis, client_id="left")
    assert d.stop() == 0


def test_a_socket_another_process_serves_on_is_refused_and_kept(redis, daemons, stubs, tmp_path):
    pb, _ = stubs
    live = daemons(redis, client_id="live")
    path = pathlib.Path(live.uds)
    # A plain listener that never accepts is served on too: the connect reaches its backlog.
    idle = socket.socket(socket.AF_UNIX)
    idle.bind(str(tmp_path / "idle.sock"))
    idle.listen()
    try:
        for taken in [path, tmp_path / "idle.sock"]:
            inode = taken.stat().st_ino
            status, _, err = run_daemon(["--client-id", "second", "--redis", "redis://127.0.0.1:1",
                                         "--uds-path", str(taken)], tmp_path)
            assert (status, err) == (1, f"Error: refusing to use UDS path {taken}: another process is serving on it\n")
            assert taken.is_socket() and taken.stat().st_ino == inode
    finally:
        idle.close()
    # The first daemon still serves on its socket.
    assert stats(live.stub(stubs), pb)["put_total"] == 0
    assert live.stop() == 0


@pytest.mark.parametrize("kind", ["file", "directory", "symlink to a socket", "dangling symlink"])
def test_anything_but_a_socket_at_the_path_is_refused_and_kept(redis, tmp_path, kind):
    path = tmp_path / "entry"
    target = tmp_path / "target.sock"
    if kind == "file":
        path.write_text("precious")
    elif kind == "directory":
        path.mkdir()
    elif kind == "symlink to a socket":
        leave_stale_socket(target)
        path.symlink_to(target)
    else:
        path.symlink_to(tmp_path / "nowhere")
    status, _, err = run_daemon(["--client-id", "refuse", "--redis", "redis://127.0.0.1:1", "--uds-path", str(path)], tmp_path)
    assert status == 1
    assert err == f"Error: refusing to use UDS path {path}: it exists and is not a socket\n"
    assert os.path.lexists(path)
    if kind == "file":
        assert path.read_text() == "precious"
    if kind == "symlink to a socket":
        assert target.is_socket()


# ---- log lines ----

def info_lines(text):
    wanted = ["resolved daemon config", "starting client daemon", "serving client daemon UDS endpoint",
              "serving client daemon TCP endpoint"]
    found = []
    for line in text.splitlines():
        for w in wanted:
            if f": {w}" in line and " INFO " in line.upper():
                found.append((w, line))
    return found


def test_info_lines_come_in_order_and_only_when_asked_for(redis, daemons):
    d = daemons(redis, tcp=True, env={"SPDLOG_LEVEL": "info"}, client_id="loud")
    assert d.stop() == 0
    found = info_lines(d.stdout())
    assert [w for w, _ in found] == ["resolved daemon config", "starting client daemon",
                                     "serving client daemon UDS endpoint", "serving client daemon TCP endpoint"]
    lines = dict(found)
    assert "client_id=loud" in lines["resolved daemon config"]
    assert "data_plane=127.0.0.1:0" in lines["resolved daemon config"]
    assert f"uds_path={d.uds}" in lines["serving client daemon UDS endpoint"]
    assert f"tcp_addr=127.0.0.1:{d.tcp_port}" in lines["serving client daemon TCP endpoint"]
    assert "no authentication" not in d.stdout()  # loopback: no warning

    quiet = daemons(redis, tcp=True, env={"SPDLOG_LEVEL": "no-such-level=x"}, client_id="quiet")
    assert quiet.stop() == 0
    assert info_lines(quiet.stdout()) == []
    assert "no-such-level=x" in quiet.stderr()


def run_daemon_script_filter():
    """The log filter scripts/run-daemon.sh starts the daemon with when SPDLOG_LEVEL is unset."""
    script = (ROOT / "scripts" / "run-daemon.sh").read_text()
    [default] = re.findall(r'^export SPDLOG_LEVEL="\$\{SPDLOG_LEVEL:-([^}"]*)\}"$', script, re.M)
    return default


def test_the_run_script_filter_shows_start_and_stop_but_no_line_per_call(redis, daemons, stubs):
    pb, _ = stubs
    d = daemons(redis, env={"SPDLOG_LEVEL": run_daemon_script_filter()}, client_id="script")
    stub = d.stub(stubs)
    stub.Put(pb.SdkPutRequest(key="k", payload=b"x"), timeout=WAIT)
    stub.Get(pb.SdkGetRequest(key="k"), timeout=WAIT)
    stub.PutBatch(pb.SdkPutBatchRequest(items=[pb.SdkPutItem(key="k2", payload=b"y")]), timeout=WAIT)
    stub.GetBatch(pb.SdkGetBatchRequest(keys=["k", "k2"]), timeout=WAIT)
    stub.Remove(pb.SdkRemoveRequest(key="k"), timeout=WAIT)
    assert d.stop() == 0
    out = d.stdout()
    for line in ("resolved daemon config", "starting client daemon", "serving client daemon UDS endpoint",
                 "stopping client daemon"):
        assert line in out, out
    for per_call in (": put_batch", ": get ", ": get_raw_scatter_batch", ": remove "):
        assert per_call not in out, out


def test_inmemory_transport_publishes_the_client_id_as_data_plane(redis, daemons):
    d = daemons(redis, "--transport", "InMemory", env={"SPDLOG_LEVEL": "kestrum_client=info"}, client_id="mem")
    assert d.stop() == 0
    assert "data_plane=mem" in dict(info_lines(d.stdout()))["resolved daemon config"]


def test_a_non_loopback_tcp_listener_is_warned_about(redis, tmp_path):
    cluster = f"t{uuid.uuid4().hex[:10]}"
    port = free_port()
    p = subprocess.Popen([daemon_exe(), "--client-id", "wide", "--redis", redis.url, "--cluster", cluster,
                          "--uds-path", "", "--metrics-addr", "", "--data-plane-addr", "127.0.0.1:0",
                          "--listen-tcp", f"0.0.0.0:{port}"], stdout=subprocess.PIPE,
                         env={**os.environ, "SPDLOG_LEVEL": "warn"})
    deadline = time.monotonic() + WAIT
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
            break
        except OSError:
            assert p.poll() is None and time.monotonic() < deadline
            time.sleep(0.05)
    p.send_signal(signal.SIGINT)
    out, _ = p.communicate(timeout=WAIT)
    assert p.returncode == 0
    warned = [line for line in out.decode().splitlines() if "no authentication or encryption" in line]
    assert len(warned) == 1 and f"tcp_addr=0.0.0.0:{port}" in warned[0]


# ---- metrics endpoint ----

def scrape(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=WAIT) as r:
        return r.status, r.headers.get("Content-Type"), r.read().decode()


def test_metrics_are_scraped_and_a_busy_metrics_address_leaves_the_daemon_serving(redis, daemons):
    d = daemons(redis, metrics=True, client_id="scraped")
    deadline = time.monotonic() + WAIT
    while True:
        try:
            status, content_type, body = scrape(d.metrics_port)
            break
        except OSError:
            assert time.monotonic() < deadline, "metrics endpoint never answered"
            time.sleep(0.05)
    assert status == 200
    assert content_type.startswith("text/plain; version=0.0.4")
    assert "# TYPE kestrum_get_total counter" in body

    # A second daemon on the same metrics address still serves its SDK socket.
    other = daemons(redis, metrics_port=d.metrics_port, client_id="no-metrics")
    assert other.stop() == 0
    assert d.stop() == 0


# ---- the SDK through the daemon ----

BIG = [("grpc.max_send_message_length", 64 << 20), ("grpc.max_receive_message_length", 64 << 20)]


def stats(stub, pb):
    return json.loads(stub.Stats(pb.StatsRequest(), timeout=WAIT).json)


def rpc_error(fn):
    with pytest.raises(grpc.RpcError) as info:
        fn()
    return info.value.code(), info.value.details()


@pytest.mark.parametrize("tcp", [False, True], ids=["uds", "tcp"])
def test_all_seven_methods(redis, daemons, stubs, tcp):
    pb, rpc = stubs
    d = daemons(redis, tcp=True)
    target = f"127.0.0.1:{d.tcp_port}" if tcp else "unix:" + d.uds
    channel = grpc.insecure_channel(target, options=BIG)
    d.channels.append(channel)
    stub = rpc.ClientDaemonServiceStub(channel)

    ack = stub.Put(pb.SdkPutRequest(key="one", payload=b"1" * 1000), timeout=WAIT)
    assert ack.object_id != 0 and ack.version == 1
    assert stub.Get(pb.SdkGetRequest(key="one"), timeout=WAIT).payload == b"1" * 1000

    big = os.urandom(5 << 20)  # above gRPC's default 4 MiB limit
    config = '{"ttl_ms":60000,"preferred_tier":"Dram","allow_shared_fs":false}'
    stub.Put(pb.SdkPutRequest(key="big", payload=big, config_json=config), timeout=WAIT)
    assert stub.Get(pb.SdkGetRequest(key="big"), timeout=WAIT).payload == big

    exists = stub.Exists(pb.SdkExistsRequest(keys=["one", "none", "big"]), timeout=WAIT)
    assert [(r.ok, r.exists) for r in exists.results] == [(True, True), (True, False), (True, True)]

    puts = stub.PutBatch(pb.SdkPutBatchRequest(items=[pb.SdkPutItem(key="b1", payload=b"x"),
                                                      pb.SdkPutItem(key="b2", payload=b"yy")]), timeout=WAIT)
    assert [r.ok for r in puts.results] == [True, True]

    assert stub.Remove(pb.SdkRemoveRequest(key="one"), timeout=WAIT).existed
    assert not stub.Remove(pb.SdkRemoveRequest(key="one"), timeout=WAIT).existed
    assert rpc_error(lambda: stub.Get(pb.SdkGetRequest(key="one"), timeout=WAIT)) == (
        grpc.StatusCode.INTERNAL, "cache miss: one")
    assert rpc_error(lambda: stub.Put(pb.SdkPutRequest(key="k", config_json="{}"), timeout=WAIT))[0] == (
        grpc.StatusCode.INVALID_ARGUMENT)

    s = stats(stub, pb)
    assert s["get_hit_local"] >= 2 and s["put_total"] >= 4
    gets = stub.GetBatch(pb.SdkGetBatchRequest(keys=["b2", "none", "b1"]), timeout=WAIT)
    if gets.results[0].error == "batch read is not available in this build":
        pytest.skip("this build has no batch read yet")
    assert [(r.ok, r.payload) for r in gets.results] == [(True, b"yy"), (False, b""), (True, b"x")]
    assert gets.results[1].error == "cache miss: none"
    assert d.stop() == 0
    assert [k for k in redis.keys(d.cluster) if d.client_id in k] == []  # deregistered on the way out


def test_inmemory_data_plane_serves_its_own_objects(redis, daemons, stubs):
    pb, _ = stubs
    d = daemons(redis, "--transport", "inmemory")
    stub = d.stub(stubs)
    stub.Put(pb.SdkPutRequest(key="k", payload=b"in memory"), timeout=WAIT)
    assert stub.Get(pb.SdkGetRequest(key="k"), timeout=WAIT).payload == b"in memory"
    assert stats(stub, pb)["get_hit_local"] == 1
    assert d.stop() == 0


def test_a_put_through_one_daemon_is_a_remote_hit_through_another(redis, daemons, stubs):
    pb, _ = stubs
    a = daemons(redis)
    b = daemons(redis, cluster=a.cluster)
    payload = os.urandom(256 << 10)
    a.stub(stubs).Put(pb.SdkPutRequest(key="shared", payload=payload), timeout=WAIT)
    # The record is published after the reply: wait for it to reach Redis.
    deadline = time.monotonic() + WAIT
    while f"kestrum:{a.cluster}:obj:shared" not in redis.keys(a.cluster):
        assert time.monotonic() < deadline, redis.keys(a.cluster)
        time.sleep(0.05)
    stub_b = b.stub(stubs)
    assert stub_b.Get(pb.SdkGetRequest(key="shared"), timeout=WAIT).payload == payload
    s = stats(stub_b, pb)
    assert (s["get_hit_remote"], s["get_hit_local"]) == (1, 0)
    assert b.stop() == 0 and a.stop() == 0


def test_a_holder_that_no_longer_holds_one_object_still_serves_its_others(redis, daemons, stubs):
    pb, _ = stubs
    a = daemons(redis)
    b = daemons(redis, cluster=a.cluster)
    stub_a, stub_b = a.stub(stubs), b.stub(stubs)
    gone, kept = os.urandom(4096), os.urandom(4096)
    stub_a.Put(pb.SdkPutRequest(key="gone", payload=gone), timeout=WAIT)
    stub_a.Put(pb.SdkPutRequest(key="kept", payload=kept), timeout=WAIT)
    deadline = time.monotonic() + WAIT
    while not {f"kestrum:{a.cluster}:obj:gone", f"kestrum:{a.cluster}:obj:kept"} <= set(redis.keys(a.cluster)):
        assert time.monotonic() < deadline, redis.keys(a.cluster)
        time.sleep(0.05)
    assert stub_b.Get(pb.SdkGetRequest(key="gone"), timeout=WAIT).payload == gone  # b now knows where it lives
    # The holder drops the object; b, going by what it learnt, asks the holder for it.
    assert stub_a.Remove(pb.SdkRemoveRequest(key="gone"), timeout=WAIT).existed
    code, _ = rpc_error(lambda: stub_b.Get(pb.SdkGetRequest(key="gone"), timeout=WAIT))
    assert code == grpc.StatusCode.INTERNAL
    # That answer was about one object: the holder's other objects stay readable at once.
    assert stub_b.Get(pb.SdkGetRequest(key="kept"), timeout=WAIT).payload == kept
    assert b.stop() == 0 and a.stop() == 0


@pytest.mark.parametrize("first,second", [(signal.SIGINT, signal.SIGINT), (signal.SIGTERM, signal.SIGINT),
                                          (signal.SIGINT, signal.SIGTERM)], ids=["int-int", "term-int", "int-term"])
def test_a_stop_signal_lets_a_call_under_way_finish_and_a_second_changes_nothing(redis, daemons, stubs, first,
                                                                                   second):
    """SIGTERM (kill, service managers, container stops) drains exactly like SIGINT."""
    pb, _ = stubs
    # Redis operations may wait as long as Redis is paused, so the held call ends with its answer.
    d = daemons(redis, env={"KESTRUM_REDIS_OP_TIMEOUT_MS": "60000"})
    stub = d.stub(stubs)
    stub.Put(pb.SdkPutRequest(key="warm", payload=b"w"), timeout=WAIT)

    redis.cli("CLIENT", "PAUSE", "8000", "ALL")  # every other client's commands wait 8 s
    deadline = time.monotonic() + WAIT
    while True:  # wait until Redis no longer answers
        try:
            subprocess.run(["redis-cli", "-p", str(redis.port), "PING"], capture_output=True, timeout=0.5)
        except subprocess.TimeoutExpired:
            break
        assert time.monotonic() < deadline
        time.sleep(0.05)
    # A key nobody stored: the daemon must ask Redis, which holds the call.
    held = stub.Exists.future(pb.SdkExistsRequest(keys=["absent"]), timeout=WAIT)
    time.sleep(2)  # let the call reach the daemon before the interrupt
    assert not held.done()
    d.proc.send_signal(first)
    # A call on the busy channel once the drain has begun is refused as unavailable (which
    # clients retry), as on a new channel: never cancelled.
    refusal = (grpc.StatusCode.UNAVAILABLE, "the server is shutting down")
    deadline = time.monotonic() + WAIT
    while True:
        try:
            stats(stub, pb)  # answered from memory until the drain begins
        except grpc.RpcError as e:
            assert (e.code(), e.details()) == refusal
            break
        assert time.monotonic() < deadline
    time.sleep(1)
    d.proc.send_signal(second)  # during the drain: no effect
    assert [(r.ok, r.exists) for r in held.result(timeout=WAIT).results] == [(True, False)]
    # After the last call under way has ended, until the daemon is gone.
    while d.proc.poll() is None:
        assert rpc_error(lambda: stats(stub, pb))[0] == grpc.StatusCode.UNAVAILABLE
    assert d.proc.wait(timeout=WAIT) == 0
    # Deregistered, and the record of the object it held is gone with it.
    assert redis.keys(d.cluster) == []


def test_the_exit_after_a_large_get_batch_does_not_wait_for_the_library(redis, daemons, stubs):
    # A response larger than the socket's buffer once had to wait for the socket; gRPC's last
    # release then waited for an internal poller that sleeps up to 10 s, long after the drain.
    pb, _ = stubs
    keys = [f"k{i}" for i in range(32)]
    for _ in range(3):
        d = daemons(redis)
        channel = grpc.insecure_channel("unix:" + d.uds, options=BIG)
        stub = d.stub_on(channel, stubs)
        items = [pb.SdkPutItem(key=k, payload=bytes([i]) * (256 << 10)) for i, k in enumerate(keys)]
        assert all(r.ok for r in stub.PutBatch(pb.SdkPutBatchRequest(items=items), timeout=WAIT).results)
        got = stub.GetBatch(pb.SdkGetBatchRequest(keys=keys), timeout=WAIT)
        assert [r.payload for r in got.results] == [bytes([i]) * (256 << 10) for i in range(32)]
        channel.close()
        d.interrupt()
        started = time.monotonic()
        assert d.proc.wait(timeout=WAIT) == 0
        assert time.monotonic() - started < 5


def raw_connection(d, tcp):
    s = socket.create_connection(("127.0.0.1", d.tcp_port), timeout=WAIT) if tcp else socket.socket(socket.AF_UNIX)
    if not tcp:
        s.settimeout(WAIT)
        s.connect(d.uds)
    return s


def closed_by_daemon(s):
    """Reads until the daemon closes `s` (it may first send its HTTP/2 settings)."""
    try:
        while s.recv(4096):
            pass
    except ConnectionResetError:
        pass
    return True


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


@pytest.mark.parametrize("tcp", [False, True], ids=["uds", "tcp"])
def test_connections_are_bounded_by_their_settings(redis, daemons, stubs, tcp):
    pb, _ = stubs
    # Connections that send only the HTTP/2 preface are closed after the first-request bound,
    # and the daemon's descriptors come back.
    d = daemons(redis, tcp=tcp, env={"KESTRUM_SDK_FIRST_REQUEST_TIMEOUT_MS": "300"})
    stub = d.stub(stubs, tcp=tcp)
    assert stats(stub, pb)["put_total"] == 0
    before = open_descriptors(d.proc.pid)
    silent = [raw_connection(d, tcp) for _ in range(20)]
    for s in silent:
        s.sendall(PREFACE)
    for s in silent:
        assert closed_by_daemon(s)
        s.close()
    assert stats(stub, pb)["put_total"] == 0  # the working channel is not cut
    deadline = time.monotonic() + WAIT
    while open_descriptors(d.proc.pid) != before:
        assert time.monotonic() < deadline, (before, open_descriptors(d.proc.pid))
        time.sleep(0.05)
    assert d.stop() == 0
    # With a cap of two and the working channel open, at most one of three more connections
    # stays; the others are closed, while the working channel is served.
    d = daemons(redis, tcp=tcp, env={"KESTRUM_SDK_MAX_CONNECTIONS": "2", "SPDLOG_LEVEL": "warn"})
    stub = d.stub(stubs, tcp=tcp)
    assert stats(stub, pb)["put_total"] == 0
    extra = [raw_connection(d, tcp) for _ in range(3)]
    open_ones = set(extra)
    deadline = time.monotonic() + WAIT
    while len(open_ones) > 1:
        assert time.monotonic() < deadline
        readable, _, _ = select.select(list(open_ones), [], [], 0.1)
        for s in readable:
            try:
                if s.recv(4096):
                    continue
            except ConnectionResetError:
                pass
            open_ones.discard(s)
    assert stats(stub, pb)["put_total"] == 0
    for s in extra:
        s.close()
    assert d.stop() == 0
    assert "SDK connection limit reached; closing new connections" in d.stdout()


def resident_kib(pid):
    """The process's resident size now and at its peak (VmRSS, VmHWM), in KiB."""
    fields = dict(line.split(":", 1) for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines())
    return int(fields["VmRSS"].split()[0]), int(fields["VmHWM"].split()[0])


def resident_once_still(pid):
    """The resident size once it holds still for a second: the arena may still be faulting in."""
    before, settled = resident_kib(pid)[0], time.monotonic() + WAIT
    while time.monotonic() < settled:
        time.sleep(1)
        now, _ = resident_kib(pid)
        if abs(now - before) < 1024:
            break
        before = now
    return before


def measured_daemon(redis, daemons, stubs):
    """A daemon whose memory the test measures (skipped on the sanitizer's allocator), a stub on a
    channel that sends and takes messages of up to 512 MiB, and the daemon's resident size once
    it has served a call."""
    pb, _ = stubs
    d = daemons(redis)
    if on_sanitizer_allocator(d):
        d.stop()
        pytest.skip("the daemon runs on AddressSanitizer's allocator")
    limit = 512 << 20
    channel = grpc.insecure_channel("unix:" + d.uds, options=[("grpc.max_send_message_length", limit),
                                                               ("grpc.max_receive_message_length", limit)])
    stub = d.stub_on(channel, stubs)
    assert stats(stub, pb)["put_total"] == 0
    return d, stub, resident_kib(d.proc.pid)[0]


def test_the_memory_of_a_burst_of_large_messages_is_given_back(redis, daemons, stubs):
    pb, _ = stubs
    d, stub, before = measured_daemon(redis, daemons, stubs)
    # A Put over the daemon's message limit (read whole, then refused) and a PutBatch of 200 MiB.
    code, _ = rpc_error(lambda: stub.Put(pb.SdkPutRequest(key="huge", payload=b"h" * (300 << 20)), timeout=WAIT))
    assert code == grpc.StatusCode.RESOURCE_EXHAUSTED
    items = [pb.SdkPutItem(key=f"b{i}", payload=bytes([i]) * (1 << 20)) for i in range(200)]
    assert len(stub.PutBatch(pb.SdkPutBatchRequest(items=items), timeout=WAIT).results) == 200
    _, peak = resident_kib(d.proc.pid)
    assert peak - before > 200 << 10, (before, peak)
    # Small calls go on; once large messages stop coming, the daemon gives most of it back.
    deadline = time.monotonic() + WAIT
    while resident_kib(d.proc.pid)[0] > before + (peak - before) // 4:
        assert time.monotonic() < deadline, (before, peak, resident_kib(d.proc.pid))
        stats(stub, pb)
        time.sleep(0.2)
    assert d.stop() == 0


def on_sanitizer_allocator(d):
    """Whether the daemon runs on AddressSanitizer's allocator, which keeps freed memory in its own
    quarantine: what the memory tests measure is glibc malloc giving memory back."""
    return "libasan" in pathlib.Path(f"/proc/{d.proc.pid}/maps").read_text()


def recv_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        assert chunk, "closed by the peer"
        data += chunk
    return data


MIB = 1 << 20
CUT = "closing SDK connection whose answer outlived its deadline"


class NonReadingClient:
    """A client that asks for one answer and then reads nothing: a receive buffer of 4 KiB, and
    the widest flow-control windows granted, so gRPC hands as much of the answer as the socket
    takes to the socket write and holds the rest. Only the daemon's first frame is read (its
    HTTP/2 settings, which are acknowledged)."""

    def __init__(self, d, tcp, path, message):
        self.sock = socket.socket(socket.AF_INET if tcp else socket.AF_UNIX)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.settimeout(WAIT)
        self.sock.connect(("127.0.0.1", d.tcp_port) if tcp else d.uds)
        widest = (1 << 31) - 1
        self.sock.sendall(PREFACE + h2_frame(4, 0, 0, (4).to_bytes(2, "big") + widest.to_bytes(4, "big")) +
                          h2_frame(8, 0, 0, (widest - 65535).to_bytes(4, "big")))
        head = recv_exactly(self.sock, 9)
        assert head[3] == 4, "the daemon's first frame is not its settings"
        payload = recv_exactly(self.sock, int.from_bytes(head[:3], "big"))
        self.settings = {int.from_bytes(payload[i:i + 2], "big"): int.from_bytes(payload[i + 2:i + 6], "big")
                         for i in range(0, len(payload), 6)}
        self.sock.sendall(h2_frame(4, 1, 0, b"") + grpc_request(1, path, message))

    def close(self):
        self.sock.close()


# Answers that clients ask for and never read: each of 16 connections asks for one GetBatch of
# 8 objects of 1 MiB, under a time limit of its own far beyond the daemon's bounds, each object
# asked 8 times (64 MiB, copied: the arena's share for loans cannot take it) or twice (16 MiB;
# the share, an eighth of 256 MiB, lends two such answers, the others are copied). Every answer
# is larger than what the sockets take. The copied answers held stay under the bound on unsent
# bytes, 152 MiB (beyond it a batch's keys fail): two of 64 MiB, or nine of 16 MiB, at least
# that many connections are held (more when the daemon reaches a request only after the first
# cuts). Every connection still holding its answer is cut after the send bound with the warning,
# a normal client's calls succeed throughout, and the memory comes back within seconds after the
# cut.
NON_READING = {
    # capacity, keys asked per call, connections that must be cut at least
    "copied": ("64MB", [f"o{i}" for i in range(8)] * 8, 2),
    "lent": ("256MiB", [f"o{i}" for i in range(8)] * 2, 2 + 9),
}


@pytest.mark.parametrize("tcp", [False, True], ids=["uds", "tcp"])
@pytest.mark.parametrize("answers", list(NON_READING))
def test_answers_that_clients_do_not_read_are_bounded_in_bytes_and_time(redis, daemons, stubs, tcp, answers):
    pb, _ = stubs
    capacity, asked, cut = NON_READING[answers]
    bound, send_ms, calls = 152 * MIB, 3000, 4
    d = daemons(redis, "--capacity", capacity, tcp=tcp,
                env={"KESTRUM_SDK_ANSWER_SEND_TIMEOUT_MS": str(send_ms), "KESTRUM_SDK_UNSENT_ANSWER_BYTES": str(bound),
                     "KESTRUM_SDK_MAX_CALLS_PER_CONNECTION": str(calls), "SPDLOG_LEVEL": "warn"})
    measured = not on_sanitizer_allocator(d)
    target = f"127.0.0.1:{d.tcp_port}" if tcp else "unix:" + d.uds
    stub = d.stub_on(grpc.insecure_channel(target, options=BIG), stubs)
    items = [pb.SdkPutItem(key=f"o{i}", payload=bytes([i]) * MIB) for i in range(8)]
    items.append(pb.SdkPutItem(key="small", payload=b"s" * (16 << 10)))
    assert all(r.ok for r in stub.PutBatch(pb.SdkPutBatchRequest(items=items), timeout=WAIT).results)

    def normal_calls():  # none takes a loan, so the loans go to the clients that do not read
        assert stub.Get(pb.SdkGetRequest(key="small"), timeout=WAIT).payload == b"s" * (16 << 10)
        exists = stub.Exists(pb.SdkExistsRequest(keys=["small", "o0"]), timeout=WAIT).results
        assert [(r.ok, r.exists) for r in exists] == [(True, True)] * 2
        assert stats(stub, pb)["put_total"] == 9

    normal_calls()
    before = resident_once_still(d.proc.pid)
    request = pb.SdkGetBatchRequest(keys=asked, options_json=json.dumps(
        {"prefer_local": True, "allow_remote": True, "allow_cold_tier": True, "timeout_ms": 10 ** 12}))
    started = time.monotonic()
    clients = [NonReadingClient(d, tcp, "/kestrum.v1.ClientDaemonService/GetBatch", request.SerializeToString())
               for _ in range(16)]
    assert {c.settings.get(3) for c in clients} == {calls}  # the calls bound, as announced
    peak, first_cut = before, None
    deadline = started + WAIT
    while d.stdout().count(CUT) < cut:
        assert time.monotonic() < deadline, (d.stdout().count(CUT), d.stdout()[-2000:])
        normal_calls()
        peak = max(peak, resident_kib(d.proc.pid)[0])
        if first_cut is None and CUT in d.stdout():
            first_cut = time.monotonic()
        time.sleep(0.1)
    first_cut = first_cut or time.monotonic()
    assert first_cut - started >= send_ms / 1000
    normal_calls()
    if measured:
        assert (peak - before) << 10 <= bound + 96 * MIB, (before, peak)
        deadline = time.monotonic() + 20
        while resident_kib(d.proc.pid)[0] > before + (64 << 10):
            assert time.monotonic() < deadline, (before, peak, resident_kib(d.proc.pid))
            normal_calls()
            time.sleep(0.2)
        print(f"{answers}/{'tcp' if tcp else 'uds'}: resident {before >> 10} MiB before, {peak >> 10} MiB at most "
              f"while held, {d.stdout().count(CUT)} cut, back {time.monotonic() - first_cut:.1f} s after the first cut")
    assert d.stdout().count(CUT) <= len(clients)
    for c in clients:
        c.close()
    assert d.stop() == 0


def test_the_memory_of_a_refused_oversized_message_is_given_back_every_time(redis, daemons, stubs):
    pb, _ = stubs
    d, stub, before = measured_daemon(redis, daemons, stubs)
    huge = pb.SdkPutRequest(key="huge", payload=b"h" * (300 << 20))
    for trial in range(5):
        code, _ = rpc_error(lambda: stub.Put(huge, timeout=WAIT))
        assert code == grpc.StatusCode.RESOURCE_EXHAUSTED
        refused = time.monotonic()
        # Given back within seconds (a release waits for its tick), whenever the tick came.
        while resident_kib(d.proc.pid)[0] > before + (64 << 10):
            assert time.monotonic() < refused + 15, (trial, before, resident_kib(d.proc.pid))
            time.sleep(0.2)
        print(f"trial {trial}: back in {time.monotonic() - refused:.1f} s")
    assert d.stop() == 0



class ControlClient:
    """A peer on a cache node's control port, speaking the frames by hand: a RESERVE of a small
    slot and the FREE that gives it back, answered in order on one connection."""

    def __init__(self, endpoint):
        host, port = endpoint.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=WAIT)

    def reserve_and_free(self):
        key = f"probe-{uuid.uuid4().hex[:8]}".encode()
        self.sock.sendall(bytes([1]) + len(key).to_bytes(4, "big") + key + (4096).to_bytes(8, "big"))
        reply = recv_exactly(self.sock, 1)
        assert reply == b"\x00", reply
        slot = recv_exactly(self.sock, 12)
        self.sock.sendall(bytes([3]) + slot + (4096).to_bytes(8, "big"))
        assert recv_exactly(self.sock, 1) == b"\x00"

    def close(self):
        self.sock.close()


def cache_node_endpoint(d):
    deadline = time.monotonic() + WAIT
    while not (found := re.search(r"serving remote-dram RPC endpoint=(\S+)", d.stdout())):
        assert time.monotonic() < deadline, d.stdout()[-2000:]
        time.sleep(0.05)
    return found.group(1)


# Slow-loris connections on a cache node's control port: each sends the start of a frame (or
# nothing) and stops. A silent connection waits for its first opcode without a time limit; one
# stopped inside a frame is cut by the node after the I/O limit. While they are held, and after
# they have closed, the node's resident memory stays near its start: a connection holds no
# receive buffer of its own until bytes reach it, and what it held goes back when it ends.
# A normal peer's control calls are answered throughout.
CONTROL_LORIS = {
    "silent": b"",
    "header": bytes([2]) + bytes(10),  # a WRITE: 10 of its 28 header bytes
    "announced key": bytes([1]) + (65536).to_bytes(4, "big") + b"k" * 10,  # a RESERVE of a 64 KiB key
}


@pytest.mark.parametrize("sent", list(CONTROL_LORIS))
def test_slow_loris_connections_on_the_control_port_leave_no_memory_behind(redis, daemons, sent):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    # Both ends of each connection are on this machine; a lower descriptor limit takes a smaller burst.
    connections = min(2000, (hard - 512) // 2)
    if connections < 500:
        pytest.skip(f"a burst of slow connections needs more descriptors than {hard}")
    if soft < 2 * connections + 512:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the node inherits it
    d = daemons(redis, "--capacity", "64MB", "--cache-node-rpc-addr", "127.0.0.1:0", env={"SPDLOG_LEVEL": "info"})
    measured = not on_sanitizer_allocator(d)
    endpoint = cache_node_endpoint(d)
    peer = ControlClient(endpoint)
    peer.reserve_and_free()
    before = resident_once_still(d.proc.pid)
    host, port = endpoint.rsplit(":", 1)
    burst, peak = [], before
    for i in range(connections):
        s = socket.create_connection((host, int(port)), timeout=WAIT)
        if CONTROL_LORIS[sent]:
            s.sendall(CONTROL_LORIS[sent])
        burst.append(s)
        if i % 250 == 0:
            peer.reserve_and_free()
            peak = max(peak, resident_kib(d.proc.pid)[0])
    # Held past the I/O limit (1 s), so the node has cut every connection stopped inside a frame.
    held = time.monotonic() + 2
    while time.monotonic() < held:
        peer.reserve_and_free()
        peak = max(peak, resident_kib(d.proc.pid)[0])
        time.sleep(0.1)
    for s in burst:
        s.close()
    closed = time.monotonic()
    if measured:
        assert peak - before <= 64 << 10, (before, peak)
        while resident_kib(d.proc.pid)[0] > before + (32 << 10):
            assert time.monotonic() < closed + 15, (before, peak, resident_kib(d.proc.pid))
            peer.reserve_and_free()
            time.sleep(0.2)
        print(f"{sent}: resident {before >> 10} MiB before, {peak >> 10} MiB at most while held, "
              f"{resident_kib(d.proc.pid)[0] >> 10} MiB {time.monotonic() - closed:.1f} s after the close")
    peer.reserve_and_free()
    peer.close()
    assert d.stop() == 0


# ---- the README ----

def readme_blocks(section, language):
    """The fenced code blocks of one language in a README section, as written."""
    text = (ROOT / "README.md").read_text()
    start = text.index(section)
    end = text.find("\n#", start + len(section))
    body = text[start:end if end != -1 else len(text)]
    blocks, inside, lines = [], False, []
    for line in body.splitlines():
        if line.startswith("```"):
            if inside:
                blocks.append("\n".join(lines) + "\n")
            inside, lines = (not inside and line[3:].strip() == language), []
        elif inside:
            lines.append(line)
    return blocks


def test_the_readme_python_snippet_runs_against_a_daemon_with_a_4_mib_get(redis, daemons, tmp_path):
    # The stub folder moves into the test's temp dir, like the socket; nothing else changes.
    [protoc] = [b for b in readme_blocks("### Talking to it", "sh") if "protoc" in b]
    [code] = readme_blocks("### Talking to it", "python")
    assert "/tmp/kestrum-stubs" in protoc and "/tmp/kestrum-stubs" in code and "unix:/tmp/kestrum.sock" in code
    stubs_dir = str(tmp_path / "stubs")
    subprocess.run(["bash", "-ec", protoc.replace("/tmp/kestrum-stubs", stubs_dir)], cwd=ROOT, check=True,
                   timeout=WAIT)
    d = daemons(redis)
    code = code.replace("/tmp/kestrum-stubs", stubs_dir).replace("unix:/tmp/kestrum.sock", "unix:" + d.uds)
    run = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, text=True, timeout=WAIT)
    assert run.returncode == 0, run.stderr
    object_id, length, miss, stats_json = run.stdout.splitlines()
    assert object_id.endswith(" 1") and int(length) == 4 << 20
    assert miss == "StatusCode.INTERNAL cache miss: never-stored"
    assert json.loads(stats_json)["get_hit_local"] == 1
    assert d.stop() == 0


def test_connections_left_open_do_not_hold_the_exit(redis, daemons, stubs):
    pb, _ = stubs
    d = daemons(redis)
    stub = d.stub(stubs)  # used once, then kept open
    assert stats(stub, pb)["put_total"] == 0
    with socket.socket(socket.AF_UNIX) as silent:  # connected, never says anything
        silent.connect(d.uds)
        d.interrupt()
        started = time.monotonic()
        assert d.proc.wait(timeout=WAIT) == 0
        assert time.monotonic() - started < 5


def test_keys_over_the_limit_are_refused_by_every_method(redis, daemons, stubs):
    pb, _ = stubs
    d = daemons(redis)
    stub = d.stub(stubs)
    at_limit, over = "a" * 65536, "b" * 65537
    refusal = (grpc.StatusCode.INVALID_ARGUMENT, "key is 65537 bytes, longer than the limit of 65536")

    def put_batch(key):
        items = [pb.SdkPutItem(key="beside-" + key[0], payload=b"y"), pb.SdkPutItem(key=key, payload=b"x")]
        return [r.ok for r in stub.PutBatch(pb.SdkPutBatchRequest(items=items), timeout=WAIT).results]

    def exists(key):
        return [(r.ok, r.exists) for r in stub.Exists(pb.SdkExistsRequest(keys=["beside-a", key]),
                                                      timeout=WAIT).results]

    def get_batch(key):
        return [(r.ok, r.payload) for r in stub.GetBatch(pb.SdkGetBatchRequest(keys=[key, "none"]),
                                                         timeout=WAIT).results]

    # In order: what the key at the limit gives, each call after the one before.
    table = [
        ("Put", lambda k: stub.Put(pb.SdkPutRequest(key=k, payload=b"x"), timeout=WAIT).version, 1),
        ("Get", lambda k: stub.Get(pb.SdkGetRequest(key=k), timeout=WAIT).payload, b"x"),
        ("PutBatch", put_batch, [True, True]),
        ("Exists", exists, [(True, True), (True, True)]),
        ("GetBatch", get_batch, [(True, b"x"), (False, b"")]),
        ("Remove", lambda k: stub.Remove(pb.SdkRemoveRequest(key=k), timeout=WAIT).existed, True),
    ]
    for method, call, accepted in table:
        assert rpc_error(lambda: call(over)) == refusal, method
        assert call(at_limit) == accepted, method
    # The refused PutBatch stored none of its items, the good one beside the long key included.
    assert exists("beside-b") == [(True, True), (True, False)]
    assert d.stop() == 0
