"""Processes of the fault scenarios and the soak: Redis servers, Sentinels, reliability nodes and
kestrum-daemon programs.

Every process is started here as a child that dies with this interpreter (PR_SET_PDEATHSIG), on
a free loopback port, in a temporary directory on a real disk (TMPDIR when set, else /var/tmp).
Every wait is bounded: a condition that never comes fails the scenario instead of hanging it.
"""

import ctypes
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

REDIS_SERVER = "/usr/bin/redis-server"
REDIS_SENTINEL = "/usr/bin/redis-sentinel"
FULL = os.environ.get("KESTRUM_RELIABILITY_FULL") == "1"


def built_program(variable, *path):
    """The program named by environment `variable`, else `path` under the build folder."""
    exe = os.environ.get(variable)
    if exe:
        return exe
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.join(here, "..", "..", os.environ.get("KESTRUM_BUILD_DIR", "build"), *path)


def node_program():
    return built_program("KESTRUM_RELIABILITY_NODE", "tests", "reliability", "kestrum-reliability-node")


def daemon_program():
    return built_program("KESTRUM_DAEMON", "src", "daemon", "kestrum-daemon")


def _die_with_parent():
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def temp_dir(label):
    base = os.environ.get("TMPDIR") or "/var/tmp"
    return tempfile.mkdtemp(prefix="kestrum-rel-%s-" % label, dir=base)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, limit, what):
    """Polls until condition() is truthy; returns its value. Fails after `limit` seconds."""
    end = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out after %ss waiting for %s" % (limit, what))
        time.sleep(0.05)


# ---- a small blocking RESP client ----

def redis_command(port, *args, timeout=5.0):
    """One command on a fresh connection to 127.0.0.1:port; returns the decoded reply."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        out = b"*%d\r\n" % len(args)
        for a in args:
            a = a if isinstance(a, bytes) else str(a).encode()
            out += b"$%d\r\n%s\r\n" % (len(a), a)
        s.sendall(out)
        reader = s.makefile("rb")
        return _read_reply(reader)


class RedisReplyError(Exception):
    pass


def _read_reply(reader):
    line = reader.readline()
    if not line:
        raise ConnectionError("connection closed")
    kind, rest = line[:1], line[1:-2]
    if kind == b"+":
        return rest.decode()
    if kind == b"-":
        raise RedisReplyError(rest.decode())
    if kind == b":":
        return int(rest)
    if kind == b"$":
        n = int(rest)
        if n < 0:
            return None
        data = reader.read(n + 2)
        return data[:-2]
    if kind == b"*":
        n = int(rest)
        return None if n < 0 else [_read_reply(reader) for _ in range(n)]
    raise ConnectionError("bad reply %r" % line)


def try_command(port, *args):
    try:
        return redis_command(port, *args, timeout=1.0)
    except (OSError, RedisReplyError, ConnectionError):
        return None


class Process:
    """A child process whose output goes to a log file."""

    def __init__(self, argv, log_path, env=None):
        self.argv = argv
        self.log_path = log_path
        self.env = env
        self.proc = None

    def start(self):
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                     env=self.env, preexec_fn=_die_with_parent)
        log.close()

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        if self.alive():
            self.proc.send_signal(signal.SIGKILL)
        if self.proc is not None:
            self.proc.wait(timeout=30)

    def stop(self):
        if self.alive():
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.kill()


class Redis:
    """redis-server on 127.0.0.1, no persistence (a restart comes back empty)."""

    def __init__(self, workdir, name="redis", replica_of=None):
        self.dir = os.path.join(workdir, name)
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        self.replica_of = replica_of
        self.process = None
        self.start()

    @property
    def url(self):
        return "redis://127.0.0.1:%d" % self.port

    def start(self):
        conf = os.path.join(self.dir, "redis.conf")
        with open(conf, "w") as f:
            f.write("port %d\nbind 127.0.0.1\nprotected-mode no\ndaemonize no\ndir %s\nlogfile %s\n"
                    "save \"\"\nappendonly no\nshutdown-timeout 1\n"
                    % (self.port, self.dir, os.path.join(self.dir, "redis.log")))
            if self.replica_of:
                f.write("replicaof 127.0.0.1 %d\n" % self.replica_of)
        self.process = Process([REDIS_SERVER, conf], os.path.join(self.dir, "stdout.log"))
        self.process.start()
        wait_for(lambda: try_command(self.port, "PING") == "PONG", 30, "redis-server on port %d" % self.port)

    def kill(self):
        self.process.kill()

    def stop(self):
        self.process.stop()

    def command(self, *args):
        return redis_command(self.port, *args)

    def role(self):
        reply = try_command(self.port, "ROLE")
        return reply[0].decode() if reply else ""


class Forwarder:
    """A TCP forwarder from a loopback port of its own to `target_port` on 127.0.0.1, one
    connection upstream for each accepted one. cut() breaks every connection it carries and
    turns new ones away until heal(): a process that reaches a server only through it loses the
    server for that long, while every other process still reaches it directly."""

    def __init__(self, target_port):
        self.target_port = target_port
        self._lock = threading.Lock()
        self._sockets = set()
        self._cut = False
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def url(self):
        return "redis://127.0.0.1:%d" % self.port

    def _accept(self):
        while True:
            try:
                downstream, _ = self._listener.accept()
            except OSError:
                return  # stopped
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target_port), timeout=5)
                upstream.settimeout(None)
            except OSError:
                downstream.close()
                continue
            with self._lock:
                if self._cut:
                    downstream.close()
                    upstream.close()
                    continue
                self._sockets.update((downstream, upstream))
            for src, dst in ((downstream, upstream), (upstream, downstream)):
                threading.Thread(target=self._pump, args=(src, dst), daemon=True).start()

    def _pump(self, src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
        except OSError:
            pass
        self._break(src, dst)

    def _break(self, *sockets):
        with self._lock:
            for s in sockets:
                self._sockets.discard(s)
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)  # wakes the pump blocked on it
            except OSError:
                pass
            s.close()

    def cut(self):
        with self._lock:
            self._cut = True
            carried = list(self._sockets)
        self._break(*carried)

    def heal(self):
        with self._lock:
            self._cut = False

    def stop(self):
        self.cut()
        try:
            self._listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        except OSError:
            pass
        self._listener.close()


class SentinelGroup:
    """One master, its replicas and `sentinels` Sentinels (quorum: a majority) on one service."""

    def __init__(self, workdir, replicas=1, sentinels=3, service="mymaster", down_after_ms=1000,
                 failover_timeout_ms=4000):
        self.service = service
        self.servers = [Redis(workdir, "master")]
        for i in range(replicas):
            self.servers.append(Redis(workdir, "replica%d" % i, replica_of=self.servers[0].port))
        self.sentinels = []
        quorum = sentinels // 2 + 1
        for i in range(sentinels):
            d = os.path.join(workdir, "sentinel%d" % i)
            os.makedirs(d, exist_ok=True)
            port = free_port()
            conf = os.path.join(d, "sentinel.conf")  # a writable copy: the Sentinel rewrites it
            with open(conf, "w") as f:
                f.write("port %d\nbind 127.0.0.1\nprotected-mode no\ndaemonize no\ndir %s\nlogfile %s\n"
                        "sentinel monitor %s 127.0.0.1 %d %d\n"
                        "sentinel down-after-milliseconds %s %d\n"
                        "sentinel failover-timeout %s %d\n"
                        "sentinel parallel-syncs %s 1\n"
                        % (port, d, os.path.join(d, "sentinel.log"), service, self.servers[0].port, quorum,
                           service, down_after_ms, service, failover_timeout_ms, service))
            p = Process([REDIS_SENTINEL, conf], os.path.join(d, "stdout.log"))
            p.start()
            self.sentinels.append((port, p))
        for port, _ in self.sentinels:
            wait_for(lambda: try_command(port, "PING") == "PONG", 30, "redis-sentinel on port %d" % port)
        # Every Sentinel knows the replicas and the other Sentinels before anything is killed.
        wait_for(self._settled, 60, "the sentinels to learn the replicas and each other")

    def _settled(self):
        for port, _ in self.sentinels:
            master = try_command(port, "SENTINEL", "MASTER", self.service)
            if not master:
                return False
            fields = {master[i].decode(): master[i + 1] for i in range(0, len(master) - 1, 2)}
            if int(fields.get("num-slaves", b"0")) < len(self.servers) - 1:
                return False
            if int(fields.get("num-other-sentinels", b"0")) < len(self.sentinels) - 1:
                return False
            replicas = try_command(port, "SENTINEL", "REPLICAS", self.service) or []
            for r in replicas:
                rf = {r[i].decode(): r[i + 1].decode() for i in range(0, len(r) - 1, 2)}
                if rf.get("flags") != "slave" or rf.get("master-link-status") != "ok":
                    return False
        return True

    @property
    def url(self):
        hosts = ",".join("127.0.0.1:%d" % port for port, _ in self.sentinels)
        return "redis+sentinel://%s/%s" % (hosts, self.service)

    def master_port(self):
        for port, _ in self.sentinels:
            reply = try_command(port, "SENTINEL", "GET-MASTER-ADDR-BY-NAME", self.service)
            if reply:
                return int(reply[1])
        return 0

    def server_on(self, port):
        return next(s for s in self.servers if s.port == port)

    def stop(self):
        for _, p in self.sentinels:
            p.stop()
        for s in self.servers:
            s.stop()


class Node:
    """A kestrum-reliability-node. Its output is logged to a file; its JSON events are queued."""

    def __init__(self, workdir, name, args, env=None):
        self.name = name
        self.log_path = os.path.join(workdir, "node-%s.log" % name)
        full_env = dict(os.environ)
        full_env.setdefault("KESTRUM_LOG", "warn")
        full_env.update(env or {})
        self.events = queue.Queue()
        self.ticks = []
        self.proc = subprocess.Popen([node_program()] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=full_env, preexec_fn=_die_with_parent)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        with open(self.log_path, "ab") as log:
            for line in self.proc.stdout:
                log.write(line)
                log.flush()
                if line.startswith(b'{"event"'):
                    try:
                        event = json.loads(line)
                    except ValueError:
                        continue
                    if event["event"] == "tick":
                        self.ticks.append(event)
                    else:
                        self.events.put(event)
        self.events.put({"event": "exited"})

    def wait_event(self, kind, limit):
        end = time.monotonic() + limit
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("node %s: no %r event within %ss (log: %s)" % (self.name, kind, limit,
                                                                                    self.log_path))
            try:
                event = self.events.get(timeout=left)
            except queue.Empty:
                continue
            if event["event"] == kind:
                return event
            if event["event"] in ("failed", "exited"):
                raise AssertionError("node %s %s before %r: %s (log: %s)" % (self.name, event["event"], kind,
                                                                             event.get("error", ""), self.log_path))

    def ready(self, limit=60):
        return self.wait_event("ready", limit)

    def done(self, limit):
        return self.wait_event("done", limit)

    def wait_tick(self, condition, limit, what):
        """The first tick (from now on) for which condition(tick) holds."""
        start = len(self.ticks)

        def found():
            for t in self.ticks[start:]:
                if condition(t):
                    return t
            return None
        return wait_for(found, limit, "node %s: %s" % (self.name, what))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=30)

    def end_load(self):
        """Ends the load now (the node then verifies, reports and lingers as asked)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGUSR1)

    def finish(self, limit=60):
        """Ends a lingering node (closes its standard input) and waits for its exit code."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            return self.proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("node %s did not stop within %ss" % (self.name, limit))


class Daemon:
    """A kestrum-daemon serving the SDK on a Unix socket in the work directory; its output is
    logged to a file. `extra` are further command-line options."""

    def __init__(self, workdir, client_id, redis_url, data_plane_addr, *extra, env=None):
        self.client_id = client_id
        self.uds = os.path.join(workdir, "%s.sock" % client_id)
        self.log_path = os.path.join(workdir, "daemon-%s.log" % client_id)
        full_env = dict(os.environ)
        full_env.setdefault("SPDLOG_LEVEL", "warn")
        full_env.update(env or {})
        argv = [daemon_program(), "--client-id", client_id, "--redis", redis_url, "--uds-path", self.uds,
                "--data-plane-addr", data_plane_addr, "--metrics-addr", ""] + list(extra)
        self.process = Process(argv, self.log_path, env=full_env)
        self.process.start()
        wait_for(self._serving, 60, "kestrum-daemon %s to serve on %s" % (client_id, self.uds))

    def _serving(self):
        if not self.alive():
            raise AssertionError("kestrum-daemon %s exited with %s (log: %s)" % (
                self.client_id, self.process.proc.returncode, self.log_path))
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(self.uds)
            return True
        except OSError:
            return False

    @property
    def pid(self):
        return self.process.proc.pid

    def alive(self):
        return self.process.alive()

    def interrupt(self, limit=60):
        """SIGINT (the daemon drains and deregisters), then its exit status."""
        if self.alive():
            self.process.proc.send_signal(signal.SIGINT)
        try:
            return self.process.proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("kestrum-daemon %s did not stop within %ss" % (self.client_id, limit))

    def kill(self):
        self.process.kill()


def node_args(redis_url, name, addr, *extra, **options):
    """The command line of one node: `options` become --flags (underscores as dashes)."""
    args = ["--redis", redis_url, "--id", name, "--addr", addr]
    for k, v in options.items():
        flag = "--" + k.replace("_", "-")
        if v is True:
            args.append(flag)
        elif isinstance(v, (list, tuple)):
            for item in v:
                args += [flag, str(item)]
        elif v is not None and v is not False:
            args += [flag, str(v)]
    return args + list(extra)


SANITIZER_MARKS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:")


def sanitizer_report(log_path):
    """Whether a node's log holds an AddressSanitizer, LeakSanitizer or UBSan report."""
    try:
        with open(log_path, "rb") as f:
            text = f.read()
    except OSError:
        return False
    return any(mark in text for mark in SANITIZER_MARKS)


def cleanup(path):
    shutil.rmtree(path, ignore_errors=True)


def report(scenario, **figures):
    """One figures line per scenario on standard output (pytest -s shows it; the log keeps it)."""
    line = json.dumps(dict(scenario=scenario, **figures), sort_keys=True)
    print("FIGURES " + line)
    path = os.environ.get("KESTRUM_RELIABILITY_REPORT")
    if path:
        with open(path, "a") as f:
            f.write(line + "\n")
