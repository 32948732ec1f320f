"""The Kestrum side of kestrum-bench's Python rows: batches through KvStore, driven over stdin.

    python_row.py REDIS_URL MODE BLOCK_BYTES BATCH [CLUSTER]

MODE is put-local (batch puts of fresh keys into this process's store), get-local (batch gets
of objects this store holds), get-ranges-local (the same objects read whole through the byte-range
batch get), get-remote (batch gets by a second store of objects a first store holds, over TCP on
loopback) or hold (puts the objects into this process's store and serves them until stdin
closes). Given a CLUSTER, get-remote opens no holder of its own: it reads from the hold process
of that cluster, the reader and the holder then being two processes with a runtime each, as two
nodes are. After setting up it prints "ready"; then each line
"run N" performs N batches and is answered "done NANOSECONDS SWITCHES" (the time the N batches
took, measured here so that the pipe's round trip is not part of it, and this process's context
switches over the same span; fresh keys are named before it and the answers checked after it),
or "error TEXT" when a key failed. In the local get modes a line "raw N" does what a caller
without the module would do in its place, timed and answered the same way: N times, copies the
batch's blocks with ctypes.memmove from a source of its own (faulted in before) into the same
buffers, so both sides of a row run in one process on one set of destinations. In put-local mode a line
"warm N" first puts N batches of keys of their own and removes them again, untimed, and is
answered "warmed": the store has then held as many objects as the timed puts will add, so
their bookkeeping reuses memory the process has touched before instead of growing into fresh
pages.
"""
import ctypes
import mmap
import resource
import sys
import time
import uuid

import kestrum._native as native


def caller_buffers(block, batch):
    """One caller buffer per key of a batch, the i-th filled with the byte i + 1, and the
    addresses and sizes a batch call takes. Each is an anonymous mapping of its own, so it
    starts on a page boundary as the bench's raw buffers do (a ctypes string buffer lands a few
    bytes past a cache line, which slows every copy)."""
    buffers = [mmap.mmap(-1, block) for _ in range(batch)]
    for i, b in enumerate(buffers):
        b[:] = bytes([i + 1]) * block
    addrs = [[ctypes.addressof(ctypes.c_char.from_buffer(b))] for b in buffers]
    sizes = [[block] for _ in buffers]
    return buffers, addrs, sizes


def main():
    redis_url, mode, block, batch = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    cluster = sys.argv[5] if len(sys.argv) > 5 else "bench-" + uuid.uuid4().hex[:8]

    def store(name, capacity):
        return native.KvStore(redis_url=redis_url, client_id=name, data_plane_addr="127.0.0.1:0",
                              capacity=capacity, cluster=cluster, transport="tcp")

    buffers, addrs, sizes = caller_buffers(block, batch)

    # The raw side's source: the batch's blocks, resident before any timing.
    raw_source = mmap.mmap(-1, block * batch)
    raw_source[:] = bytes([7]) * (block * batch)
    raw_base = ctypes.addressof(ctypes.c_char.from_buffer(raw_source))
    raw_copies = [(addrs[i][0], raw_base + i * block) for i in range(batch)]

    holder = None if mode == "get-remote" and len(sys.argv) > 5 else store("holder", 1 << 30)
    reader = store("reader", 64 << 20) if mode == "get-remote" else holder
    keys = [f"k{i}" for i in range(batch)]
    offsets = [0] * batch
    lengths = [block] * batch
    if holder is not None and mode != "put-local" and holder.batch_put_from_multi_buffers(keys, addrs, sizes) != [0] * batch:
        raise SystemExit("setup put failed")
    if mode == "hold":
        print("ready", flush=True)
        for _ in sys.stdin:
            pass
        holder.close()
        return
    if mode == "get-remote":
        # The holder publishes its records after the put returns: wait until the reader sees them,
        # for at most 30 seconds (as the C++ remote row does), pausing between tries.
        until = time.monotonic() + 30
        while reader.batch_get_into_multi_buffers(keys, addrs, sizes) != [0] * batch:
            if time.monotonic() > until:
                raise SystemExit("records never became visible")
            time.sleep(0.05)

    def switches():
        usage = resource.getrusage(resource.RUSAGE_SELF)
        return usage.ru_nvcsw + usage.ru_nivcsw

    print("ready", flush=True)
    serial = 0
    for line in sys.stdin:
        word, n = line.split()[0], int(line.split()[1])
        if word == "warm":
            warm_keys = [f"w{i}" for i in range(n * batch)]
            for first in range(0, len(warm_keys), batch):
                codes = holder.batch_put_from_multi_buffers(warm_keys[first:first + batch], addrs, sizes)
                if codes != [0] * batch:
                    raise SystemExit("warm-up put failed")
            for key in warm_keys:
                holder.remove(key)
            print("warmed", flush=True)
            continue
        if word == "raw":
            memmove = ctypes.memmove
            switches_before = switches()
            start = time.perf_counter_ns()
            for _ in range(n):
                for dst, src in raw_copies:
                    memmove(dst, src, block)
            took = time.perf_counter_ns() - start
            print(f"done {took} {switches() - switches_before}", flush=True)
            continue
        # Fresh keys are named before the clock starts and the answers checked after it stops,
        # as the C++ rows do: the clock times the calls.
        if mode == "put-local":
            fresh = [[f"p{serial + b * batch + i}" for i in range(batch)] for b in range(n)]
            serial += n * batch
        answers = []
        switches_before = switches()
        start = time.perf_counter_ns()
        if mode == "put-local":
            for batch_keys in fresh:
                answers.append(holder.batch_put_from_multi_buffers(batch_keys, addrs, sizes))
        elif mode == "get-ranges-local":
            for _ in range(n):
                answers.append(reader.batch_get_ranges_into_multi_buffers(keys, offsets, lengths, addrs, sizes))
        else:
            for _ in range(n):
                answers.append(reader.batch_get_into_multi_buffers(keys, addrs, sizes))
        took = time.perf_counter_ns() - start
        switched = switches() - switches_before
        failed = sum(1 for codes in answers for c in codes if c != 0)
        print(f"error {failed} keys failed" if failed else f"done {took} {switched}", flush=True)
    if reader is not holder:
        reader.close()
    if holder is not None:
        holder.close()


if __name__ == "__main__":
    main()
