"""Fault scenarios: real Redis, Sentinels and reliability nodes (one client each) as separate
processes on loopback addresses, broken for real (SIGKILL, restarts) under a bounded put/get load
of self-checking payloads. A wrong byte anywhere fails the scenario.

Short form by default (a few seconds of load per scenario); KESTRUM_RELIABILITY_FULL=1 gives the
full form (scripts/reliability.sh). Each scenario prints one "FIGURES {...}" line.
"""

import os
import re
import struct
import time

import harness as h

NS = "rel"


def scaled(short, full):
    return full if h.FULL else short


def errors_total(tally):
    return sum(tally["by_kind"].values())


def errors_other_than(tally, *kinds):
    return {k: v for k, v in tally["by_kind"].items() if k not in kinds}


def object_records(redis_port):
    return h.try_command(redis_port, "KEYS", "kestrum:%s:obj:*" % NS) or []


def verifier(world, redis_url, name, addr, logs, settle=0, **extra):
    """A fresh client that reads every key of the writers' logs once and reports. With `settle`
    it keeps running that many seconds after its reads, so its background clean-ups finish."""
    if settle:
        extra["linger"] = 600
    n = world.node(name, h.node_args(redis_url, name, addr, ops=0, seconds=0, verify_log=logs, **extra))
    n.ready()
    figures = n.done(scaled(120, 600))
    if settle:
        time.sleep(settle)
        n.finish()
    return figures


def test_sentinel_failover(world):
    group = h.SentinelGroup(world.dir)
    world.stoppables.append(group)
    # The loads run until the failover has been seen through, then for `after` seconds more.
    load, after = 600, scaled(3, 60)
    root = world.path("shared")
    os.makedirs(root)
    # "w" answers from its arena and publishes afterwards; "s" writes the shared filesystem and
    # commits each record before it answers, so its puts fail while no master is reachable.
    w_log, s_log = world.path("w.acked"), world.path("s.acked")
    writer = world.node("w", h.node_args(group.url, "w", "127.0.0.2", put_prefix="w", fresh_keys=True, size=1024,
                                         batch=8, ops=scaled(40000, 100000), seconds=load, pause_ms=5,
                                         capacity=scaled(64, 128) << 20, acked_log=w_log, linger=600))
    committer = world.node("s", h.node_args(group.url, "s", "127.0.0.5", put_prefix="s", fresh_keys=True, size=4096,
                                            batch=4, ops=10**9, seconds=load, pause_ms=5, place="shared-fs",
                                            shared_fs=root, acked_log=s_log))
    reader = world.node("r", h.node_args(group.url, "r", "127.0.0.3", read_log=[w_log, s_log], size=4096, batch=8,
                                         ops=10**9, seconds=load, pause_ms=5, shared_fs=root))
    for n in (writer, committer, reader):
        ready = n.ready()
        # The failover meets a Redis connection on every runtime context of every node.
        assert ready["redis_contexts"] == ready["contexts"], ready
    writer.wait_tick(lambda t: t["put_ok"] >= 100, 60, "the load to flow")
    committer.wait_tick(lambda t: t["put_ok"] >= 20, 60, "shared-fs commits to flow")

    old_master = group.master_port()
    killed_at = time.time()
    group.server_on(old_master).kill()
    new_master = h.wait_for(lambda: (p := group.master_port()) != old_master and p and
                            group.server_on(p).role() == "master" and p, 120, "a new master")
    promoted_at = time.time()
    resumed = committer.wait_tick(lambda t: t["last_put_ok_at_ms"] > promoted_at * 1000, 120,
                                  "a commit on the new master")
    # The reader finds records through the new master too.
    hits_then = reader.ticks[-1]["hits"] if reader.ticks else 0
    reader.wait_tick(lambda t: t["hits"] > hits_then, 120, "hits after the failover")
    time.sleep(after)
    for n in (writer, committer, reader):
        n.end_load()

    w = writer.done(120)
    c = committer.done(120)
    r = reader.done(120)
    v = verifier(world, group.url, "v", "127.0.0.4", [w_log, s_log], size=4096, batch=64, shared_fs=root)
    writer.finish()

    lost = v["verify_misses"]
    h.report("sentinel_failover", operations=w["puts"] + c["puts"] + r["gets"], puts=w["puts"] + c["puts"],
             put_ok=w["put_ok"] + c["put_ok"], gets=r["gets"], hits=r["hits"], misses=r["misses"],
             wrong_bytes=r["wrong_bytes"] + v["verify_wrong"], get_errors=r["get_errors"],
             put_errors={"w": w["put_errors"]["by_kind"], "s": c["put_errors"]["by_kind"]},
             acknowledged=v["verified"], lost_acknowledged=lost, verified_hits=v["verify_hits"],
             failover_s=round(promoted_at - killed_at, 2),
             commits_resumed_after_s=round(resumed["last_put_ok_at_ms"] / 1000 - killed_at, 2),
             longest_commit_outage_ms=round(c["longest_put_outage_ms"]), new_master=new_master)
    assert r["wrong_bytes"] == 0 and v["verify_wrong"] == 0
    assert c["last_put_ok_at_ms"] > promoted_at * 1000, "commits did not resume on the new master"
    # Every acknowledged write reads back as its bytes or, when the failover lost it, as a miss.
    assert v["verify_hits"] + lost == v["verified"], v["verify_errors"]


def test_redis_restarted_empty(world):
    redis = h.Redis(world.dir)
    world.stoppables.append(redis)
    keys = 64
    acked = world.path("w.acked")
    writer = world.node("w", h.node_args(redis.url, "w", "127.0.0.2", put_prefix="w", keys=keys, batch=8,
                                         ops=keys, seconds=60, acked_log=acked, linger=600))
    writer.ready()
    writer.done(60)
    h.wait_for(lambda: len(object_records(redis.port)) == keys, 60, "the writer's records in Redis")
    reader = world.node("r", h.node_args(redis.url, "r", "127.0.0.3", read_log=acked, batch=8, ops=10**9,
                                         seconds=scaled(8, 60), pause_ms=5))
    reader.ready()
    reader.wait_tick(lambda t: t["hits"] > 0, 60, "the reader to hit")

    redis.kill()
    redis.start()
    restarted_at = time.monotonic()
    h.wait_for(lambda: len(object_records(redis.port)) == keys, 60, "the records to be restored")
    recovery = time.monotonic() - restarted_at

    r = reader.done(scaled(120, 180))
    v = verifier(world, redis.url, "v", "127.0.0.4", [acked], batch=64)
    writer.finish()
    h.report("redis_restarted_empty", operations=keys + r["gets"], gets=r["gets"], hits=r["hits"],
             misses=r["misses"], wrong_bytes=r["wrong_bytes"] + v["verify_wrong"],
             get_errors=r["get_errors"], restored=keys, recovery_s=round(recovery, 2),
             verified_hits=v["verify_hits"], lost_acknowledged=v["verify_misses"])
    assert r["wrong_bytes"] == 0 and v["verify_wrong"] == 0
    assert v["verify_hits"] == keys, (v["verify_misses"], v["verify_errors"])


CACHE_NODE_ENV = {
    # Reservations of a dead writer are reaped after max(pending ttl, write + 2 io + 5 s) = 7 s.
    "KESTRUM_REMOTE_DRAM_PENDING_TTL_MS": "1000",
    "KESTRUM_WRITE_TIMEOUT_MS": "1000",
    "KESTRUM_TRANSPORT_IO_TIMEOUT_MS": "500",
}


def test_cache_node_killed(world):
    redis = h.Redis(world.dir)
    world.stoppables.append(redis)
    load, after = 600, scaled(2, 60)
    a_log, c1_log = world.path("a.acked"), world.path("c1.acked")
    common = dict(size=8192, batch=8, pause_ms=5, ops=10**9)
    c2 = world.node("c2", h.node_args(redis.url, "c2", "127.0.0.4", cache_node=True, capacity=64 << 20, ops=0,
                                      seconds=0, linger=600), CACHE_NODE_ENV)
    c1 = world.node("c1", h.node_args(redis.url, "c1", "127.0.0.3", cache_node=True, capacity=64 << 20,
                                      put_prefix="c1", fresh_keys=True, place="remote", acked_log=c1_log,
                                      seconds=600, **common), CACHE_NODE_ENV)
    c2.ready()
    c1.ready()
    a = world.node("a", h.node_args(redis.url, "a", "127.0.0.2", put_prefix="a", fresh_keys=True, place="remote,local",
                                    acked_log=a_log, read_log=[a_log, c1_log], seconds=load, linger=600, **common),
                   CACHE_NODE_ENV)
    b = world.node("b", h.node_args(redis.url, "b", "127.0.0.5", read_log=[a_log, c1_log], seconds=load, **common),
                   CACHE_NODE_ENV)
    a.ready()
    b.ready()
    a.wait_tick(lambda t: t["put_ok"] >= 200 and "c1" in t["peers"] and "c2" in t["peers"], 60,
                "puts spread over both cache nodes")
    c1.wait_tick(lambda t: t["put_ok"] >= 50, 60, "the cache node's own puts")

    c1.kill()
    killed_at = time.monotonic()
    a.wait_tick(lambda t: "c1" not in t["peers"], 60, "the dead cache node to leave the peer map")
    dropped = time.monotonic() - killed_at
    reaped = c2.wait_tick(lambda t: t["arena_used"] == t["hosted_bytes"], 60,
                          "the dead writer's reservations to be reaped")
    reap_time = time.monotonic() - killed_at
    time.sleep(after)
    a.end_load()
    b.end_load()

    ra = a.done(120)
    rb = b.done(120)
    v = verifier(world, redis.url, "v", "127.0.0.6", [a_log, c1_log], settle=2, size=8192, batch=64)
    # A read of a dead holder's object fails with the holder's error and removes the object's
    # record in the background; from then on the object is a miss. Fresh readers must come to
    # see only hits and misses (a few passes, as clean-ups beyond the background limit wait
    # for a later read).
    passes = [v]
    while errors_total(passes[-1]["verify_errors"]) and len(passes) < 6:
        passes.append(verifier(world, redis.url, "v%d" % len(passes), "127.0.0.6", [a_log, c1_log], settle=2,
                               size=8192, batch=64))
    settled = passes[-1]
    a.finish()
    c2.finish()
    wrong = ra["wrong_bytes"] + rb["wrong_bytes"] + sum(p["verify_wrong"] for p in passes)
    h.report("cache_node_killed", operations=ra["puts"] + ra["gets"] + rb["gets"], puts=ra["puts"],
             put_ok=ra["put_ok"], gets=ra["gets"] + rb["gets"], hits=ra["hits"] + rb["hits"],
             misses=ra["misses"] + rb["misses"], wrong_bytes=wrong,
             get_errors={"a": ra["get_errors"], "b": rb["get_errors"]},
             dead_holder_errors=errors_total(ra["get_errors"]) + errors_total(rb["get_errors"]),
             put_errors=ra["put_errors"]["by_kind"], verified=v["verified"], verified_hits=v["verify_hits"],
             verified_misses=v["verify_misses"], verify_passes_until_only_misses=len(passes),
             settled_hits=settled["verify_hits"], settled_misses=settled["verify_misses"],
             settled_errors=errors_total(settled["verify_errors"]), peer_dropped_s=round(dropped, 2),
             reservations_reaped=reaped["reserves_reaped"], reaped_within_s=round(reap_time, 2))
    assert wrong == 0
    # Reads of the dead node's objects fail; nothing else does. The read path reports them with
    # the dead holder's own errors rather than as misses (see the scenario's figures).
    for tally in (ra["get_errors"], rb["get_errors"], v["verify_errors"]):
        assert all(DEAD_HOLDER_ERROR.search(shape) for shape in tally["samples"]), tally
    assert v["verify_misses"] + errors_total(v["verify_errors"]) > 0, "the dead node held none of the checked objects"
    assert errors_total(settled["verify_errors"]) == 0, settled["verify_errors"]
    assert settled["verify_misses"] > 0


def acked_keys(path):
    keys = set()
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 4:
                keys.add(parts[0])
    return keys


def test_cache_node_redis_cut(world):
    """A cache node loses Redis (every connection through its forwarder cut, new ones turned
    away) for longer than its liveness marker lives, while a writer puts into it and a reader
    reads its objects: the reader finds no live registration and removes the records of the
    node's objects. Once Redis is back the node puts back the record of every object it still
    holds: every acknowledged write then reads back exact."""
    redis = h.Redis(world.dir)
    world.stoppables.append(redis)
    forwarder = h.Forwarder(redis.port)
    world.stoppables.append(forwarder)
    size = 8192
    # At most half the node's arena is ever written: nothing is evicted, so the node still holds
    # every acknowledged object.
    capacity, objects = 128 << 20, 8192
    log = world.path("w.acked")
    prefix = "kestrum:%s:obj:" % NS

    def unrecorded():
        """Acknowledged keys without a record in Redis (the log is read first: a put is
        acknowledged only once its record is in)."""
        acked = acked_keys(log)
        return acked - {name.decode()[len(prefix):] for name in redis.command("KEYS", prefix + "*")}

    node = world.node("c", h.node_args(forwarder.url, "c", "127.0.0.2", cache_node=True, capacity=capacity, ops=0,
                                       seconds=0, linger=600), CACHE_NODE_ENV)
    node.ready()
    writer = world.node("w", h.node_args(redis.url, "w", "127.0.0.3", put_prefix="w", fresh_keys=True, place="remote",
                                         size=size, batch=8, pause_ms=20, ops=objects, seconds=600, acked_log=log),
                        CACHE_NODE_ENV)
    reader = world.node("r", h.node_args(redis.url, "r", "127.0.0.4", read_log=[log], size=size, batch=8, pause_ms=5,
                                         ops=10**9, seconds=600), CACHE_NODE_ENV)
    writer.ready()
    reader.ready()
    writer.wait_tick(lambda t: t["put_ok"] >= 200, 60, "puts into the cache node")
    reader.wait_tick(lambda t: t["hits"] > 0, 60, "reads of the node's objects")

    forwarder.cut()
    cut_at = time.monotonic()
    h.wait_for(lambda: h.try_command(redis.port, "EXISTS", "kestrum:%s:client:c:live" % NS) == 0, 60,
               "the node's liveness marker to lapse")
    lapsed_s = time.monotonic() - cut_at
    h.wait_for(unrecorded, 60, "the reader to remove records of the node's objects")
    time.sleep(scaled(1, 20))
    removed = len(unrecorded())
    forwarder.heal()
    healed_at = time.monotonic()
    h.wait_for(lambda: not unrecorded(), 60, "the node to put back the records of the objects it holds")
    restored_s = time.monotonic() - healed_at

    writer.end_load()
    reader.end_load()
    w = writer.done(120)
    r = reader.done(120)
    acked = acked_keys(log)
    left_unrecorded = len(unrecorded())
    v = verifier(world, redis.url, "v", "127.0.0.5", [log], size=size, batch=64)
    hosted = node.wait_tick(lambda t: True, 60, "a tick of the node")["hosted_slots"]
    node.finish()
    wrong = w["wrong_bytes"] + r["wrong_bytes"] + v["verify_wrong"]
    h.report("cache_node_redis_cut", operations=w["puts"] + r["gets"], puts=w["puts"], put_ok=w["put_ok"],
             gets=r["gets"], hits=r["hits"], misses=r["misses"], wrong_bytes=wrong, get_errors=r["get_errors"],
             put_errors=w["put_errors"]["by_kind"], marker_lapsed_s=round(lapsed_s, 2),
             cut_s=round(healed_at - cut_at, 2), records_removed_in_cut=removed,
             records_restored_within_s=round(restored_s, 2), acked=len(acked), hosted_slots=hosted,
             unrecorded_after=left_unrecorded, verified=v["verified"], verified_hits=v["verify_hits"],
             verified_misses=v["verify_misses"], verify_errors=v["verify_errors"])
    assert wrong == 0
    assert removed > 0, "the cut removed no record"
    assert hosted >= len(acked), "the node let go of acknowledged objects"
    assert left_unrecorded == 0
    assert v["verified"] == len(acked) and v["verify_hits"] == len(acked), v


# What reading an object of a killed holder may answer, besides a miss (message shapes: digit
# runs are "N").
DEAD_HOLDER_ERROR = re.compile(r"holder cN (is temporarily marked unavailable|not registered in Redis)|"
                               r"Connection refused|Connection reset by peer|End of file|Broken pipe|"
                               r"transport read .*timed out for endpoint|does not hold object")


def acked_ids(path):
    ids = set()
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 4:
                ids.add(int(parts[2]))
    return ids


def test_node_restarted(world):
    redis = h.Redis(world.dir)
    world.stoppables.append(redis)
    keys = 64
    old_log, new_log = world.path("w1.acked"), world.path("w2.acked")
    capacity = scaled(8, 80) << 20  # room for every object of the second incarnation
    old = world.node("w1", h.node_args(redis.url, "w", "127.0.0.2", put_prefix="w", keys=keys, batch=8, ops=keys,
                                       seconds=60, capacity=capacity, acked_log=old_log, linger=600))
    old_ready = old.ready()
    old.done(60)
    h.wait_for(lambda: len(object_records(redis.port)) == keys, 60, "the first incarnation's records")
    old.kill()

    # Same id, same address, same arena size: its slots land on the same offsets as the old ones.
    new = world.node("w2", h.node_args(redis.url, "w", "127.0.0.2", put_prefix="w", key_offset=keys, fresh_keys=True,
                                       batch=8, ops=scaled(400, 4000), seconds=scaled(6, 60), capacity=capacity,
                                       acked_log=new_log, linger=600))
    new_ready = new.ready()
    reader = world.node("r", h.node_args(redis.url, "r", "127.0.0.3", read_log=[old_log, new_log], batch=8,
                                         ops=10**9, seconds=scaled(6, 60), pause_ms=2))
    reader.ready()
    wn = new.done(120)
    r = reader.done(120)
    v_old = verifier(world, redis.url, "v1", "127.0.0.4", [old_log], batch=64)
    v_new = verifier(world, redis.url, "v2", "127.0.0.5", [new_log], batch=64)
    # A read of an old record that the live holder answers it does not hold removes that record:
    # read once more, every old key is a clean miss.
    v_again = verifier(world, redis.url, "v3", "127.0.0.6", [old_log], batch=64)
    new.finish()

    reused = acked_ids(old_log) & acked_ids(new_log)
    wrong = r["wrong_bytes"] + v_old["verify_wrong"] + v_new["verify_wrong"]
    h.report("node_restarted", operations=keys + wn["puts"] + r["gets"], gets=r["gets"], hits=r["hits"],
             misses=r["misses"], wrong_bytes=wrong, get_errors=r["get_errors"], reused_object_ids=len(reused),
             old_base=old_ready["object_id_base"], new_base=new_ready["object_id_base"],
             old_records_hit=v_old["verify_hits"], old_records_missed=v_old["verify_misses"],
             old_records_failed=v_old["verify_errors"], old_records_failed_again=errors_total(v_again["verify_errors"]),
             new_hits=v_new["verify_hits"], new_verified=v_new["verified"])
    assert not reused
    assert wrong == 0
    # Nothing of the old incarnation survives its death; everything of the new one reads back.
    assert v_old["verify_hits"] == 0
    assert v_again["verify_hits"] == 0 and errors_total(v_again["verify_errors"]) == 0, v_again["verify_errors"]
    assert v_new["verify_hits"] == v_new["verified"] == wn["put_ok"], v_new["verify_errors"]


# ---- shared filesystem ----

MASK = (1 << 64) - 1


def _splitmix(state):
    state = (state + 0x9E3779B97F4A7C15) & MASK
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return state, z ^ (z >> 31)


def payload_complete(data):
    """Whether `data` is exactly one whole payload of the load (payload.hpp)."""
    if len(data) < 32:
        return False
    magic, size, key_hash, generation, check = struct.unpack_from("<IIQQQ", data, 0)
    if magic != 0x4B524C31 or size != len(data):
        return False
    if check != (key_hash ^ generation ^ size ^ 0x5A5A5A5A5A5A5A5A):
        return False
    state = (key_hash ^ ((generation * 0xD6E8FEB86659FD93) & MASK)) & MASK
    body = data[32:]
    words = len(body) // 8
    for i, (word,) in enumerate(struct.iter_unpack("<Q", body[:words * 8])):
        state, value = _splitmix(state)
        if word != value:
            return False
    if len(body) % 8:
        state, value = _splitmix(state)
        if body[words * 8:] != value.to_bytes(8, "little")[:len(body) % 8]:
            return False
    return True


OBJECT_FILE = re.compile(r"^[0-9a-f]{2}/object-(\d+)-v(\d+)\.data$")
TEMP_FILE = re.compile(r"^[0-9a-f]{2}/\.object-\d+-v\d+\.\d+\.tmp$")


def test_shared_fs_writer_killed(world):
    redis = h.Redis(world.dir)
    world.stoppables.append(redis)
    root = world.path("shared")
    os.makedirs(root)
    acked = world.path("w.acked")
    size = 65536
    writer = world.node("w", h.node_args(redis.url, "w", "127.0.0.2", put_prefix="w", fresh_keys=True, size=size,
                                         batch=8, ops=10**9, seconds=600, place="shared-fs", shared_fs=root,
                                         acked_log=acked))
    reader = world.node("r", h.node_args(redis.url, "r", "127.0.0.3", read_log=acked, size=size, batch=8,
                                         ops=10**9, seconds=scaled(6, 60), shared_fs=root))
    writer.ready()
    reader.ready()
    writer.wait_tick(lambda t: t["put_ok"] >= scaled(80, 800), 120, "shared-fs writes")
    writer.kill()
    r = reader.done(180)

    complete = partial = orphans = temp = spare = 0
    others = []
    record_refs = set()
    for key in object_records(redis.port):
        text = h.try_command(redis.port, "HGET", key, "data")
        if text:
            m = re.search(rb'"storage_ref":"([^"]*)"', text)
            if m:
                record_refs.add(os.path.relpath(m.group(1).decode(), root))
    for dirpath, _, files in os.walk(root):
        for name in files:
            rel = os.path.relpath(os.path.join(dirpath, name), root)
            if OBJECT_FILE.match(rel):
                with open(os.path.join(root, rel), "rb") as f:
                    if payload_complete(f.read()):
                        complete += 1
                    else:
                        partial += 1
                        others.append(rel)
                if rel not in record_refs:
                    orphans += 1
            elif TEMP_FILE.match(rel):
                temp += 1
            elif rel.startswith(os.path.join(".spare", "w") + os.sep):
                spare += 1
            else:
                others.append(rel)
    v = verifier(world, redis.url, "v", "127.0.0.4", [acked], size=size, batch=64, shared_fs=root)
    h.report("shared_fs_writer_killed", operations=r["gets"] + v["verified"], gets=r["gets"], hits=r["hits"],
             misses=r["misses"], wrong_bytes=r["wrong_bytes"] + v["verify_wrong"],
             get_errors=r["get_errors"], object_files=complete, partial_object_files=partial,
             object_files_without_record=orphans, temp_files=temp, spare_files=spare, unexpected_files=others[:10],
             acknowledged=v["verified"], verified_hits=v["verify_hits"], lost_acknowledged=v["verify_misses"])
    assert r["wrong_bytes"] == 0 and v["verify_wrong"] == 0
    assert partial == 0 and not others
    assert v["verify_hits"] == v["verified"], (v["verify_misses"], v["verify_errors"])


def test_slot_reuse(world):
    redis = h.Redis(world.dir)
    world.stoppables.append(redis)
    size = 16384
    acked = world.path("w.acked")
    load = scaled(8, 90)
    # 32 slots for 256 keys: nearly every put evicts, and a freed slot is taken again at once.
    writer = world.node("w", h.node_args(redis.url, "w", "127.0.0.2", put_prefix="w", keys=256, size=size, batch=8, ops=10**9, seconds=load, capacity=32 * size,
                                         acked_log=acked, linger=600))
    readers = [world.node("r%d" % i, h.node_args(redis.url, "r%d" % i, "127.0.0.%d" % (3 + i), read_log=acked,
                                                 size=size, batch=8, ops=10**9, seconds=load))
               for i in range(2)]
    writer.ready()
    for r in readers:
        r.ready()
    w = writer.done(load + 120)
    rs = [r.done(load + 120) for r in readers]
    writer.finish()
    wrong = sum(r["wrong_bytes"] for r in rs)
    h.report("slot_reuse", operations=w["puts"] + sum(r["gets"] for r in rs), puts=w["puts"], put_ok=w["put_ok"],
             gets=sum(r["gets"] for r in rs), hits=sum(r["hits"] for r in rs), misses=sum(r["misses"] for r in rs),
             wrong_bytes=wrong, get_errors=[r["get_errors"] for r in rs])
    assert wrong == 0
    assert sum(r["hits"] for r in rs) > 0, "the readers never found a live object"


def test_cache_node_eviction(world):
    """Several writers put into one small cache node, so nearly every reservation evicts, while
    another process reads. Afterwards every record left in Redis must name bytes its holder
    still holds (a fresh reader gets a hit or a miss, never an error) and every acknowledged
    object still in Redis reads back exact."""
    redis = h.Redis(world.dir)
    world.stoppables.append(redis)
    size = 16384
    load = scaled(6, 90)
    # 48 slots for three writers of fresh keys: the node evicts on almost every reservation.
    node = world.node("c", h.node_args(redis.url, "c", "127.0.0.2", cache_node=True, capacity=48 * size, ops=0,
                                       seconds=0, linger=600), CACHE_NODE_ENV)
    node.ready()
    logs = [world.path("w%d.acked" % i) for i in range(3)]
    writers = [world.node("w%d" % i, h.node_args(redis.url, "w%d" % i, "127.0.0.%d" % (3 + i), put_prefix="w%d" % i,
                                                 fresh_keys=True, place="remote", size=size, batch=8, ops=10**9,
                                                 seconds=load, acked_log=logs[i]), CACHE_NODE_ENV)
               for i in range(3)]
    reader = world.node("r", h.node_args(redis.url, "r", "127.0.0.7", read_log=logs, size=size, batch=8, ops=10**9,
                                         seconds=load), CACHE_NODE_ENV)
    for n in writers + [reader]:
        n.ready()
    ws = [w.done(load + 120) for w in writers]
    r = reader.done(load + 120)
    records = len(object_records(redis.port))
    v = verifier(world, redis.url, "v", "127.0.0.8", logs, size=size, batch=64)
    node.finish()
    wrong = r["wrong_bytes"] + v["verify_wrong"] + sum(w["wrong_bytes"] for w in ws)
    h.report("cache_node_eviction", operations=sum(w["puts"] for w in ws) + r["gets"],
             puts=sum(w["puts"] for w in ws), put_ok=sum(w["put_ok"] for w in ws), gets=r["gets"], hits=r["hits"],
             misses=r["misses"], wrong_bytes=wrong, get_errors=r["get_errors"],
             put_errors=[w["put_errors"]["by_kind"] for w in ws], records_in_redis=records,
             records_checked=v["verify_hits"] + errors_total(v["verify_errors"]), verified=v["verified"],
             verified_hits=v["verify_hits"], verified_misses=v["verify_misses"],
             verify_errors=v["verify_errors"])
    assert wrong == 0
    assert sum(w["put_ok"] for w in ws) > 48, "the writers never filled the node"
    # A record naming bytes the node no longer holds reads as an error ("does not hold object").
    assert errors_total(v["verify_errors"]) == 0, v["verify_errors"]
    assert v["verify_hits"] > 0, "no acknowledged object was left to check"
