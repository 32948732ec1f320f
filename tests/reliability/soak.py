"""Soak: a bounded run of mixed SDK batch puts and gets through two kestrum-daemon processes and a
cache node, sampling the resident memory and open descriptors of every process, to show that
neither grows once the arenas have filled.

The world: one redis-server; a cache node (a daemon with --cache-node-rpc-addr and a larger
arena); daemons "a" and "b" with small arenas, remote DRAM enabled and a shared-filesystem root
in the work directory, so puts overflow from their own arenas into the cache node and, when they
allow it, to files. Every process is a separate program on its own loopback address.

The load: client threads per daemon, each with its own gRPC channel over the daemon's Unix
socket. A thread writes keys of its daemon's bounded key set with PutBatch (short, random times
to live, so objects expire and arenas evict rather than only fill) and reads keys of both sets
with GetBatch, Get and Exists, so reads cross daemons; now and then it removes one of its keys.
Every payload is a function of its key and a generation (header + SHAKE-128 stream): a reader
knowing only the key it asked for tells a payload of that key from any other byte.

Sampling: every few seconds, VmRSS and the number of open descriptors of each process. After a
warm-up the samples decide whether each daemon stayed flat (see flatness()).

`python3 soak.py --minutes N` runs it once (scripts/soak.sh builds the daemon and calls it);
test_soak.py runs the same code for half a minute in CTest.
"""

import argparse
import collections
import hashlib
import json
import os
import random
import re
import struct
import sys
import threading
import time

import grpc

import harness as h

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from sdk_stubs import generate_sdk_stubs  # noqa: E402

CALL_LIMIT = 60  # seconds: the bound of every SDK call
MIB = 1 << 20

# ---- payloads ----

PAYLOAD_MAGIC = 0x4B535331  # "KSS1"
HEADER = struct.Struct("<IIQQQ")  # magic, size, key hash, generation, check
SIZES = (4096, 8192, 16384, 32768, 65536)


def fnv1a64(text):
    value = 0xCBF29CE484222325
    for byte in text.encode():
        value = ((value ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return value


def payload_size(key, generation):
    return SIZES[(fnv1a64(key) ^ generation) % len(SIZES)]


def make_payload(key, generation):
    size = payload_size(key, generation)
    key_hash = fnv1a64(key)
    head = struct.pack("<IIQQ", PAYLOAD_MAGIC, size, key_hash, generation)
    check = key_hash ^ generation ^ size ^ 0x5A5A5A5A5A5A5A5A
    return head + struct.pack("<Q", check) + hashlib.shake_128(head).digest(size - HEADER.size)


def payload_generation(data, key):
    """The generation of `data` when it is exactly a payload of `key`, else None."""
    if len(data) < HEADER.size:
        return None
    magic, size, key_hash, generation, check = HEADER.unpack_from(data)
    if magic != PAYLOAD_MAGIC or size != len(data) or key_hash != fnv1a64(key):
        return None
    if check != key_hash ^ generation ^ size ^ 0x5A5A5A5A5A5A5A5A:
        return None
    if data[HEADER.size:] != hashlib.shake_128(data[:24]).digest(size - HEADER.size):
        return None
    return generation


# ---- counting ----

DIGITS = re.compile(r"\d+")


def error_kind(where, text):
    """A short shape of an error: where it happened and its message with digit runs as N."""
    return "%s: %s" % (where, DIGITS.sub("N", text)[:120])


class Tally:
    """The counts of one load thread; read by the sampler while the thread runs (plain ints)."""

    def __init__(self):
        self.ops = collections.Counter()
        self.puts = self.put_ok = self.gets = self.hits = self.misses = self.wrong = 0
        self.removed = 0
        self.errors = collections.Counter()
        self.error_samples = {}  # kind -> the first message of that kind, as it came
        self.wrong_samples = []

    def error(self, where, text):
        kind = error_kind(where, text)
        self.errors[kind] += 1
        self.error_samples.setdefault(kind, text[:300])

    def read(self, key, ok, payload, error, where):
        self.gets += 1
        if ok:
            if payload_generation(payload, key) is None:
                self.wrong += 1
                if len(self.wrong_samples) < 5:
                    self.wrong_samples.append({"key": key, "len": len(payload), "head": payload[:32].hex()})
            else:
                self.hits += 1
        elif error.startswith("cache miss"):
            self.misses += 1
        else:
            self.error(where, error)


def merged(tallies):
    total = Tally()
    for t in tallies:
        total.ops.update(t.ops)
        total.errors.update(t.errors)
        for name in ("puts", "put_ok", "gets", "hits", "misses", "wrong", "removed"):
            setattr(total, name, getattr(total, name) + getattr(t, name))
        total.wrong_samples += t.wrong_samples
        for kind, text in t.error_samples.items():
            total.error_samples.setdefault(kind, text)
    return total


# ---- the load ----

class Loader(threading.Thread):
    """One client thread: mixed operations through one daemon until the end time or `max_ops`."""

    def __init__(self, pb, rpc, daemon, own, key_sets, keys, seed, end_at, max_ops, stop, batch, pause_s):
        super().__init__(daemon=True, name="load-%s-%d" % (own, seed))
        self.pb = pb
        self.channel = grpc.insecure_channel("unix:" + daemon.uds)
        self.stub = rpc.ClientDaemonServiceStub(self.channel)
        self.own = own
        self.key_sets = key_sets
        self.keys = keys
        self.rng = random.Random(seed)
        self.seed = seed
        self.end_at = end_at
        self.max_ops = max_ops
        self.stop = stop
        self.batch = batch
        self.pause_s = pause_s
        self.generation = 0
        self.tally = Tally()

    def key(self, owner):
        return "soak/%s/%d" % (owner, self.rng.randrange(self.keys))

    def any_key(self):
        return self.key(self.rng.choice(self.key_sets))

    def next_generation(self):
        # Unique per thread: threads of one daemon write the same keys with distinct payloads.
        self.generation += 1
        return (self.generation << 8) | (self.seed & 0xFF)

    def put_config(self):
        ttl = self.rng.randrange(2000, 30000)
        # A quarter of the writes may go to files once the DRAM tiers are full.
        shared = "true" if self.rng.random() < 0.25 else "false"
        return '{"ttl_ms":%d,"preferred_tier":"Dram","allow_shared_fs":%s}' % (ttl, shared)

    def run(self):
        try:
            while time.monotonic() < self.end_at and sum(self.tally.ops.values()) < self.max_ops \
                    and not self.stop.is_set():
                self.step()
                if self.pause_s:
                    time.sleep(self.pause_s)
        finally:
            self.channel.close()

    def step(self):
        pb, t = self.pb, self.tally
        roll = self.rng.random()
        try:
            if roll < 0.40:
                t.ops["put_batch"] += 1
                items = []
                for _ in range(self.batch):
                    key = self.key(self.own)
                    items.append(pb.SdkPutItem(key=key, payload=make_payload(key, self.next_generation()),
                                               config_json=self.put_config()))
                reply = self.stub.PutBatch(pb.SdkPutBatchRequest(items=items), timeout=CALL_LIMIT)
                for r in reply.results:
                    t.puts += 1
                    if r.ok:
                        t.put_ok += 1
                    else:
                        t.error("put", r.error)
            elif roll < 0.80:
                t.ops["get_batch"] += 1
                keys = [self.any_key() for _ in range(self.batch)]
                reply = self.stub.GetBatch(pb.SdkGetBatchRequest(keys=keys), timeout=CALL_LIMIT)
                for key, r in zip(keys, reply.results):
                    t.read(key, r.ok, r.payload, r.error, "get_batch")
            elif roll < 0.88:
                t.ops["get"] += 1
                key = self.any_key()
                try:
                    reply = self.stub.Get(pb.SdkGetRequest(key=key), timeout=CALL_LIMIT)
                    t.read(key, True, reply.payload, "", "get")
                except grpc.RpcError as e:
                    if e.code() == grpc.StatusCode.INTERNAL:
                        t.read(key, False, b"", e.details() or "", "get")
                    else:
                        raise
            elif roll < 0.96:
                t.ops["exists"] += 1
                reply = self.stub.Exists(pb.SdkExistsRequest(keys=[self.any_key() for _ in range(4)]),
                                         timeout=CALL_LIMIT)
                for r in reply.results:
                    if not r.ok:
                        t.error("exists", r.error)
            else:
                t.ops["remove"] += 1
                if self.stub.Remove(pb.SdkRemoveRequest(key=self.key(self.own)), timeout=CALL_LIMIT).existed:
                    t.removed += 1
        except grpc.RpcError as e:
            t.error("rpc %s" % e.code().name, e.details() or "")


# ---- sampling ----

def process_sample(pid):
    """(VmRSS in KiB, open descriptors, threads) of a live process, or None once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
        rss = int(fields["VmRSS"].split()[0])
        threads = int(fields["Threads"])
        return rss, len(os.listdir("/proc/%d/fd" % pid)), threads
    except (OSError, KeyError, ValueError):
        return None


def least_squares_slope(points):
    n = len(points)
    if n < 2:
        return 0.0
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    den = sum((x - mx) ** 2 for x, _ in points)
    return 0.0 if den == 0 else sum((x - mx) * (y - my) for x, y in points) / den


# Flatness thresholds, between the mean of the first fifth after the warm-up and the mean of the
# last fifth of the run:
# - resident memory may grow by 8 MiB plus 5 % of its start. After the warm-up the arenas are
#   preallocated and filled, every connection and thread exists; what may still move is the
#   allocator's fragmentation under a mix of payload sizes, which settles within a few MiB. A
#   leak tied to the operations does not hide under this: the load runs hundreds of operations a
#   second, so 1 KiB kept per operation is tens of MiB per minute.
# - open descriptors may grow by 4: a peer connection or a Redis reconnection may be open or not
#   at the moment of a sample; a descriptor kept per operation or per connection adds thousands.
RSS_GROWTH_MIB = 8.0
RSS_GROWTH_FRACTION = 0.05
FD_GROWTH = 4
WARM_UP_FRACTION = 0.25


def flatness(samples, warm_up=WARM_UP_FRACTION):
    """Figures of one process from its samples [(seconds, rss KiB, fds[, threads])]: the means of the first
    and last fifths after the warm-up (the first `warm_up` of the run), maxima, slopes per minute
    by least squares over the measured part, and whether it stayed flat (None: too few samples)."""
    if not samples:
        return {"flat": None}
    start, end = samples[0][0], samples[-1][0]
    measured = [s for s in samples if s[0] >= start + (end - start) * warm_up]
    fifth = len(measured) // 5
    figures = {"samples": len(measured),
               "rss_max_mib": round(max(s[1] for s in samples) / 1024, 1),
               "fds_max": max(s[2] for s in samples)}
    if len(samples[0]) > 3:  # threads: reported, not judged (pools of other libraries size themselves)
        figures.update(threads_start=measured[0][3] if measured else None, threads_end=samples[-1][3],
                       threads_max=max(s[3] for s in samples))
    if fifth < 2:  # a single sample per window would judge noise
        figures["flat"] = None
        return figures

    def mean(part, index):
        return sum(s[index] for s in part) / len(part)
    first, last = measured[:fifth], measured[-fifth:]
    rss_start, rss_end = mean(first, 1) / 1024, mean(last, 1) / 1024
    fds_start, fds_end = mean(first, 2), mean(last, 2)
    rss_ok = rss_end - rss_start <= RSS_GROWTH_MIB + RSS_GROWTH_FRACTION * rss_start
    fds_ok = fds_end - fds_start <= FD_GROWTH
    figures.update(
        rss_start_mib=round(rss_start, 1), rss_end_mib=round(rss_end, 1),
        rss_slope_mib_per_min=round(least_squares_slope([(s[0] / 60, s[1] / 1024) for s in measured]), 3),
        fds_start=round(fds_start, 1), fds_end=round(fds_end, 1),
        fds_slope_per_min=round(least_squares_slope([(s[0] / 60, s[2]) for s in measured]), 3),
        rss_flat=rss_ok, fds_flat=fds_ok, flat=rss_ok and fds_ok)
    return figures


class Sampler(threading.Thread):
    """Samples every process every `every` seconds until stopped; each sample is one JSON line."""

    def __init__(self, processes, every, path, tallies, t0):
        super().__init__(daemon=True, name="sampler")
        self.processes = processes  # name -> pid
        self.every = every
        self.path = path
        self.tallies = tallies
        self.t0 = t0
        self.stop = threading.Event()
        self.series = {name: [] for name in processes}
        self.gone = {}

    def sample(self):
        t = round(time.monotonic() - self.t0, 2)
        line = {"t": t, "ops": sum(sum(x.ops.values()) for x in self.tallies)}
        for name, pid in self.processes.items():
            got = process_sample(pid)
            if got is None:
                self.gone.setdefault(name, t)
                line[name] = None
                continue
            self.series[name].append((t,) + got)
            line[name] = {"rss_kib": got[0], "fds": got[1], "threads": got[2]}
        with open(self.path, "a") as f:
            f.write(json.dumps(line) + "\n")

    def run(self):
        while True:
            self.sample()
            if self.stop.wait(self.every):
                return


# ---- the world ----

class Soak:
    """Redis, the cache node and the two daemons of one soak run; stop() ends whatever runs."""

    def __init__(self, workdir, capacity="8MiB", cache_capacity="24MiB", env=None):
        self.dir = workdir
        stubs = os.path.join(workdir, "stubs")
        os.makedirs(stubs)
        self.pb, self.rpc = generate_sdk_stubs(stubs, with_grpc=True)
        self.redis = h.Redis(workdir)
        self.daemons = {}
        self.shared_root = os.path.join(workdir, "shared")
        os.makedirs(self.shared_root)
        url = self.redis.url
        common = ["--cluster", "soak"]
        try:
            self.daemons["c"] = h.Daemon(workdir, "soak-c", url, "127.0.0.4:0", *common, "--capacity",
                                         cache_capacity, "--cache-node-rpc-addr", "127.0.0.4:0", env=env)
            for name, addr in (("a", "127.0.0.2:0"), ("b", "127.0.0.3:0")):
                self.daemons[name] = h.Daemon(workdir, "soak-" + name, url, addr, *common, "--capacity", capacity,
                                              "--enable-remote-dram", "--shared-fs-root", self.shared_root, env=env)
        except BaseException:
            self.kill()
            raise

    def pids(self):
        pids = {name: d.pid for name, d in sorted(self.daemons.items())}
        pids["redis"] = self.redis.process.proc.pid
        return pids

    def stats(self, name):
        with grpc.insecure_channel("unix:" + self.daemons[name].uds) as channel:
            stub = self.rpc.ClientDaemonServiceStub(channel)
            return json.loads(stub.Stats(self.pb.StatsRequest(), timeout=CALL_LIMIT).json)

    def answers(self):
        """Which processes are alive and answer: Stats through each daemon, PING to Redis."""
        out = {}
        for name, d in sorted(self.daemons.items()):
            try:
                out[name] = d.alive() and isinstance(self.stats(name), dict)
            except grpc.RpcError:
                out[name] = False
        out["redis"] = h.try_command(self.redis.port, "PING") == "PONG"
        return out

    def shared_fs_usage(self):
        files = size = 0
        for dirpath, _, names in os.walk(self.shared_root):
            for n in names:
                try:
                    size += os.stat(os.path.join(dirpath, n)).st_size
                    files += 1
                except OSError:
                    pass
        return files, size

    def kill(self):
        for d in self.daemons.values():
            d.kill()
        self.redis.stop()

    def stop(self):
        """Interrupts the daemons (originators first, then the cache node); their exit statuses."""
        statuses = {}
        for name in ("a", "b", "c"):
            d = self.daemons.get(name)
            if d is not None:
                try:
                    statuses[name] = d.interrupt()
                except AssertionError:
                    statuses[name] = "killed"
        self.redis.stop()
        return statuses


def run(workdir, seconds, sample_every, samples_path, threads_per_daemon=2, keys=1024, batch=8, pause_ms=5,
        max_ops=10**9, env=None):
    """One soak run; returns its figures (and leaves the processes stopped)."""
    soak = Soak(workdir, env=env)
    try:
        return _run(soak, seconds, sample_every, samples_path, threads_per_daemon, keys, batch, pause_ms, max_ops)
    finally:
        soak.kill()


def _run(soak, seconds, sample_every, samples_path, threads_per_daemon, keys, batch, pause_ms, max_ops):
    open(samples_path, "w").close()
    t0 = time.monotonic()
    stop = threading.Event()
    loaders = []
    for i in range(threads_per_daemon):
        for name in ("a", "b"):
            loaders.append(Loader(soak.pb, soak.rpc, soak.daemons[name], name, ["a", "b"], keys,
                                  seed=len(loaders) + 1, end_at=t0 + seconds, max_ops=max_ops, stop=stop,
                                  batch=batch, pause_s=pause_ms / 1000))
    sampler = Sampler(soak.pids(), sample_every, samples_path, [l.tally for l in loaders], t0)
    sampler.start()
    for l in loaders:
        l.start()
    for l in loaders:
        l.join(timeout=max(0, t0 + seconds - time.monotonic()) + 2 * CALL_LIMIT)
    stop.set()
    stuck = [l.name for l in loaders if l.is_alive()]
    sampler.stop.set()
    sampler.join(timeout=CALL_LIMIT)
    sampler.sample()
    elapsed = time.monotonic() - t0

    answers = soak.answers()
    stats = {}
    for name in ("a", "b", "c"):
        try:
            stats[name] = soak.stats(name)
        except grpc.RpcError:
            stats[name] = {}
    files, size = soak.shared_fs_usage()
    logs = {name: os.path.getsize(d.log_path) for name, d in soak.daemons.items()}
    sanitizer = [d.log_path for d in soak.daemons.values() if h.sanitizer_report(d.log_path)]
    statuses = soak.stop()
    sanitizer = sorted(set(sanitizer) | {d.log_path for d in soak.daemons.values()
                                         if h.sanitizer_report(d.log_path)})

    total = merged([l.tally for l in loaders])
    per_process = {name: flatness(series) for name, series in sampler.series.items()}
    daemons_flat = [per_process[n]["flat"] for n in ("a", "b", "c")]
    verdict = "flat" if all(daemons_flat) else ("too short" if None in daemons_flat else "growing")

    def stat(name, field):
        return stats.get(name, {}).get(field, 0)
    return {
        "seconds": round(elapsed, 1),
        "operations": dict(total.ops), "puts": total.puts, "put_ok": total.put_ok, "gets": total.gets,
        "hits": total.hits, "misses": total.misses, "wrong_bytes": total.wrong, "wrong_samples": total.wrong_samples,
        "removed": total.removed, "errors": dict(total.errors.most_common(20)),
        "errors_total": sum(total.errors.values()),
        "error_samples": {kind: total.error_samples[kind] for kind, _ in total.errors.most_common(20)},
        "put_paths": {n: {"local": stat(n, "put_path_local_total"), "remote": stat(n, "put_path_remote_total"),
                          "shared_fs": stat(n, "put_path_shared_fs_total")} for n in ("a", "b")},
        "get_hits": {n: {"local": stat(n, "get_hit_local"), "remote": stat(n, "get_hit_remote"),
                         "shared_fs": stat(n, "get_hit_shared_fs")} for n in ("a", "b")},
        "evictions": {"a": stat("a", "local_evictions_total"), "b": stat("b", "local_evictions_total"),
                      "c": stat("c", "remote_dram_evictions_total")},
        "cache_node_slots_end": stat("c", "remote_dram_slots_current"),
        "shared_fs_end": {"files": files, "mib": round(size / MIB, 1)},
        "log_bytes": logs,
        "processes": per_process, "gone": sampler.gone, "answers": answers, "exit_statuses": statuses,
        "stuck_threads": stuck, "sanitizer_reports": sanitizer, "verdict": verdict,
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=float(os.environ.get("KESTRUM_SOAK_MINUTES", "20")))
    parser.add_argument("--sample-seconds", type=float, default=5.0)
    parser.add_argument("--out", default=os.environ.get("KESTRUM_SOAK_OUT", "."),
                        help="directory of soak-samples.jsonl and soak-figures.json")
    parser.add_argument("--keep", action="store_true", help="keep the work directory (logs)")
    args = parser.parse_args(argv)

    workdir = h.temp_dir("soak")
    os.makedirs(args.out, exist_ok=True)
    samples = os.path.abspath(os.path.join(args.out, "soak-samples.jsonl"))
    figures = run(workdir, args.minutes * 60, args.sample_seconds, samples)
    h.report("soak", **figures)
    with open(os.path.join(args.out, "soak-figures.json"), "w") as f:
        json.dump(figures, f, indent=1, sort_keys=True)
    failures = problems(figures)
    if figures["verdict"] != "flat":
        failures.append("not flat: " + figures["verdict"])
    print("samples: %s" % samples)
    if failures or args.keep:
        print("kept work directory %s" % workdir)
    else:
        h.cleanup(workdir)
    for text in failures:
        print("FAILED: " + text)
    return 1 if failures else 0


def problems(figures):
    """What any soak run must never show, whatever its length."""
    out = []
    if figures["wrong_bytes"]:
        out.append("%d wrong payloads: %s" % (figures["wrong_bytes"], figures["wrong_samples"]))
    if not all(figures["answers"].values()):
        out.append("a process died or stopped answering: %s (gone: %s)" % (figures["answers"], figures["gone"]))
    if any(s != 0 for s in figures["exit_statuses"].values()):
        out.append("a daemon did not stop cleanly: %s" % figures["exit_statuses"])
    if figures["stuck_threads"]:
        out.append("load threads did not end: %s" % figures["stuck_threads"])
    if figures["sanitizer_reports"]:
        out.append("sanitizer reports in %s" % figures["sanitizer_reports"])
    return out


if __name__ == "__main__":
    sys.exit(main())
