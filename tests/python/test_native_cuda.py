"""The module's CUDA functions and CopyHandle, against the fake CUDA runtime.

Each test is a scenario in its own interpreter (fake_cuda.run_scenario): the CUDA runtime is
loaded once per process, from the library path the process started with. The fake queues
asynchronous copies until something waits for them, so a handle's state is observable.
"""

from fake_cuda import run_scenario

PRELUDE = """
import ctypes, threading, time
from kestrum import _native as n
from fake_cuda import FakeCuda, raises
fake = FakeCuda()

def host(data):
    buf = ctypes.create_string_buffer(data, len(data))
    return buf, ctypes.addressof(buf)
"""


def scenario(body, **env):
    return run_scenario(body, env=env, prelude=PRELUDE)


def test_empty_batch_is_done_at_once_and_its_waits_return():
    scenario("""
    h = n.cuda_copy_peer_batch(0, [], [], [])
    assert type(h).__name__ == "CopyHandle"
    assert h.is_done() is True
    assert h.wait() is None and h.wait() is None
    h = n.cuda_copy_peer_batch_on_stream(0, 3, (), (), b"")
    assert h.is_done() is True
    """)


def test_is_done_turns_true_only_after_the_copies_ran_and_then_stops_asking():
    scenario("""
    src, src_addr = host(b"abcdefgh" * 512)
    dev = fake.device_alloc(4096)
    h = n.cuda_copy_peer_batch(0, [dev], [src_addr], [4096])
    assert h.is_done() is False
    assert fake.device_bytes(dev, 4096) == bytes(4096)
    fake.run_all_streams()
    assert h.is_done() is True
    assert fake.device_bytes(dev, 4096) == src.raw[:4096]
    queries = fake.calls("cudaEventQuery")
    assert h.is_done() is True and h.wait() is None
    assert fake.calls("cudaEventQuery") == queries   # released: no CUDA query any more
    """)


def test_wait_delivers_the_bytes_and_a_second_wait_returns_at_once():
    scenario("""
    dev_a, dev_b = fake.device_alloc(256, 0), fake.device_alloc(256, 0)
    fake.device_fill(dev_a, bytes(range(256)))
    dst, dst_addr = host(bytes(256))
    # Device to device, then device to host, queued in order on one stream.
    h = n.cuda_copy_peer_batch_on_stream(0, 7, [dev_b, dst_addr], [dev_a, dev_a + 128], [128, 128])
    assert h.wait() is None
    assert fake.device_bytes(dev_b, 128) == bytes(range(128))
    assert dst.raw[:128] == bytes(range(128, 256))
    syncs = fake.calls("cudaEventSynchronize")
    assert h.wait() is None and h.is_done() is True
    assert fake.calls("cudaEventSynchronize") == syncs
    """)


def test_wait_releases_the_interpreter_lock_while_the_gpu_works():
    # The fake's synchronisation blocks until this thread runs the copies; this thread can only
    # get there if the waiting thread let go of the interpreter lock.
    scenario("""
    src, src_addr = host(b"z" * 64)
    dst, dst_addr = host(bytes(64))
    h = n.cuda_copy_peer_batch(0, [dst_addr], [src_addr], [64])
    outcome = []
    t = threading.Thread(target=lambda: outcome.append(h.wait()))
    t.start()
    deadline = time.monotonic() + 60
    while fake.sync_waiters() == 0:
        assert time.monotonic() < deadline, "wait never reached the GPU"
        time.sleep(0.01)
    assert t.is_alive() and dst.raw == bytes(64)
    assert h.is_done() is True          # the event went to the waiting call
    fake.run_all_streams()
    t.join(60)
    assert not t.is_alive() and outcome == [None]
    assert dst.raw == b"z" * 64
    """, FAKE_CUDA_SYNC_BLOCKS="1")


def test_failed_query_keeps_the_handle_pending_and_failed_wait_releases_it():
    scenario("""
    src, src_addr = host(b"q" * 32)
    dst, dst_addr = host(bytes(32))
    h = n.cuda_copy_peer_batch(0, [dst_addr], [src_addr], [32])
    fake.set("cudaEventQuery_STATUS", 999)
    raises(RuntimeError, h.is_done, text="cudaEventQuery failed with status 999")
    fake.set("cudaEventQuery_STATUS", 0)
    assert h.is_done() is False          # still pending
    fake.set("cudaEventSynchronize_STATUS", 7)
    raises(RuntimeError, h.wait, text="cudaEventSynchronize failed with status 7")
    fake.set("cudaEventSynchronize_STATUS", 0)
    assert h.is_done() is True and h.wait() is None
    """)


def test_copy_argument_errors_queue_nothing():
    scenario("""
    src, a = host(b"x" * 16)
    cases = [
        (ValueError, (0, [a, a], [a, a], [1, 2, 3]), "dsts/srcs/sizes must all have the same length"),
        (TypeError, (0, "ab", [a], [1]), "argument 'dsts': "),
        (TypeError, (0, [a], [a], [1.0]), "argument 'sizes': "),
        (TypeError, (0.0, [a], [a], [1]), "argument 'device_id': "),
        (OverflowError, (0, [a], [-1], [1]), ""),
        (OverflowError, (2 ** 31, [a], [a], [1]), ""),
        (OverflowError, (0, [a], [a], [2 ** 64]), ""),
    ]
    before = fake.calls("cudaMemcpyAsync")
    for exc, args, prefix in cases:
        raises(exc, n.cuda_copy_peer_batch, *args, prefix=prefix)
    raises(OverflowError, n.cuda_copy_peer_batch_on_stream, 0, -1, [a], [a], [1])
    raises(ValueError, n.cuda_copy_peer_batch_on_stream, 0, 1, [a], [], [1],
           text="dsts/srcs/sizes must all have the same length")
    assert fake.calls("cudaMemcpyAsync") == before
    raises(TypeError, n.CopyHandle, text="No constructor defined for CopyHandle")
    """)


def test_refused_submission_raises_and_makes_no_handle():
    scenario("""
    src, s = host(b"r" * 8)
    dst, d = host(bytes(8))
    fake.set("cudaStreamCreateWithFlags_STATUS", 3)
    raises(RuntimeError, n.cuda_copy_peer_batch_on_stream, 0, 99, [d], [s], [8],
           text="cudaStreamCreateWithFlags failed with status 3")
    """)


def test_ipc_handle_round_trip_and_refusals():
    scenario("""
    dev = fake.device_alloc(4096)
    fake.device_fill(dev, bytes(range(256)) * 16)
    handle = n.cuda_ipc_export_handle(dev)
    assert type(handle) is list and len(handle) == 64 and all(type(b) is int and 0 <= b <= 255 for b in handle)
    for form in (handle, tuple(handle), bytes(handle)):
        mapped = n.cuda_ipc_open_handle(form, 0)
        assert type(mapped) is int and mapped not in (0, dev)
        out, out_addr = host(bytes(4096))
        n.cuda_copy_peer_batch(0, [out_addr], [mapped], [4096]).wait()
        assert out.raw[:4096] == bytes(range(256)) * 16
        assert n.cuda_ipc_close_handle(mapped) is None
        raises(RuntimeError, n.cuda_ipc_close_handle, mapped,
               text=f"cudaIpcCloseMemHandle(ptr={hex(mapped)}) failed with status 400")

    raises(RuntimeError, n.cuda_ipc_open_handle, handle[:63], 0, text="cuda IPC handle must be exactly 64 bytes, got 63")
    raises(RuntimeError, n.cuda_ipc_open_handle, handle + [0], 0, text="cuda IPC handle must be exactly 64 bytes, got 65")
    raises(OverflowError, n.cuda_ipc_open_handle, [256] * 64, 0)
    raises(OverflowError, n.cuda_ipc_open_handle, [-1] * 64, 0)
    raises(TypeError, n.cuda_ipc_open_handle, "x" * 64, 0, prefix="argument 'handle': ")
    raises(RuntimeError, n.cuda_ipc_open_handle, [0] * 64, 0, text="cudaIpcOpenMemHandle(device=0) failed with status 400")
    raises(RuntimeError, n.cuda_ipc_export_handle, 0, text="cuda IPC export pointer is null")
    buf, addr = host(b"h" * 16)
    raises(RuntimeError, n.cuda_ipc_export_handle, addr,
           text=f"cuda IPC export pointer {hex(addr)} is not device memory: Unregistered")
    """)


def test_cuda_device_is_none_until_set_and_negative_ids_are_ignored():
    out = scenario("""
    assert n.get_cuda_device() is None
    assert n.set_cuda_device(1) is None
    assert n.get_cuda_device() == 1
    n.set_cuda_device(-1)
    assert n.get_cuda_device() == 1
    n.set_cuda_device(0)
    assert n.get_cuda_device() == 0
    raises(OverflowError, n.set_cuda_device, 2 ** 31)
    raises(TypeError, n.set_cuda_device, "1", prefix="argument 'device_id': ")
    """, FAKE_CUDA_DEVICE_COUNT="2")
    assert "ignoring negative Kestrum CUDA device id" in out


def test_cuda_device_from_the_environment():
    scenario("""
    assert n.get_cuda_device() == 3
    n.set_cuda_device(1)
    assert n.get_cuda_device() == 1
    """, KESTRUM_CUDA_DEVICE="3")
