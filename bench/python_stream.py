"""One writer process of kestrum-bench's stream rows: batch puts of fresh keys through KvStore.

    python_stream.py REDIS_URL CLUSTER CLIENT_ID SECONDS CAPACITY BLOCK_BYTES BATCH

Opens a store of CAPACITY bytes, prints "ready", and on a line "go" puts batches of BATCH fresh
keys of BLOCK_BYTES each, back to back, for SECONDS (or until the puts would fill three quarters
of the arena, so that no object is evicted and every record stays in Redis). It then prints
"done PUTS FAILED LAST_ANSWER_NS LAST_KEY EVICTIONS": the keys put, the keys whose put failed,
CLOCK_MONOTONIC when the last batch with a stored key answered, that key (the last one stored),
and the store's local evictions. The store stays open, publishing what is left, until stdin
closes.
"""
import re
import sys
import time

import kestrum._native as native
from python_row import caller_buffers  # the same caller buffers as the other Python rows


def main():
    redis_url, cluster, client_id = sys.argv[1], sys.argv[2], sys.argv[3]
    seconds, capacity, block, batch = float(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
    store = native.KvStore(redis_url=redis_url, client_id=client_id, data_plane_addr="127.0.0.1:0",
                           capacity=capacity, cluster=cluster, transport="tcp")
    buffers, addrs, sizes = caller_buffers(block, batch)
    most = capacity // block * 3 // 4

    print("ready", flush=True)
    sys.stdin.readline()
    puts = failed = serial = 0
    last_key, last_answer = "-", 0
    end = time.monotonic() + seconds
    while time.monotonic() < end and puts + batch <= most:
        keys = [f"{client_id}-{serial + i}" for i in range(batch)]
        serial += batch
        codes = store.batch_put_from_multi_buffers(keys, addrs, sizes)
        answered = time.monotonic_ns()
        puts += batch
        stored = [k for k, c in zip(keys, codes) if c == 0]
        failed += batch - len(stored)
        if stored:
            last_key, last_answer = stored[-1], answered
    found = re.search(r"^kestrum_local_evictions_total\{[^}]*\} (\S+)$", store.prometheus_metrics_text(), re.M)
    evictions = int(float(found.group(1))) if found else -1
    print(f"done {puts} {failed} {last_answer} {last_key} {evictions}", flush=True)
    for _ in sys.stdin:
        pass
    store.close()


if __name__ == "__main__":
    main()
