"""Test-side handle on the fake CUDA runtime (tests/fakes/cuda/fake_cudart.cpp) for Python tests.

The CUDA runtime is loaded once per process and found through LD_LIBRARY_PATH, which the dynamic
loader reads only when a process starts; so every scenario that needs the fake runs in a child
interpreter (`run_scenario`) whose environment puts the fake first. Inside that child,
`FakeCuda()` opens the very library the module loaded and exposes its knobs and counters.
"""
import ctypes
import os
import textwrap

from conftest import build_dir, run_python


def run_scenario(code, env=None, prelude="", timeout=180):
    """Runs `prelude` then `code` (each dedented on its own) in a fresh interpreter with the fake
    CUDA runtime first on the library path and `env` added (see conftest.run_python); returns its
    standard output. The scenario fails the test when it exits non-zero or does not run to its
    end (its output is shown)."""
    runtime_dir = build_dir() / "tests" / "fakes" / "cuda" / "runtime"
    assert (runtime_dir / "libcudart.so").exists(), f"build the fake CUDA runtime first ({runtime_dir})"
    done_mark = "--- scenario ran to its end ---"
    code = textwrap.dedent(prelude) + "\n" + textwrap.dedent(code) + f"\nprint({done_mark!r}, flush=True)\n"
    library_path = [str(runtime_dir)] + [p for p in os.environ.get("LD_LIBRARY_PATH", "").split(os.pathsep) if p]
    proc = run_python(code, env={"LD_LIBRARY_PATH": os.pathsep.join(library_path), **(env or {})}, timeout=timeout)
    assert proc.returncode == 0 and done_mark in proc.stdout, \
        f"scenario failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout.replace(done_mark + "\n", "")


class FakeCuda:
    """The fake runtime's control functions, opened by the same name the module loads."""

    def __init__(self):
        lib = ctypes.CDLL("libcudart.so")
        lib.fake_cuda_get.restype = ctypes.c_longlong
        lib.fake_cuda_get.argtypes = [ctypes.c_char_p]
        lib.fake_cuda_set.restype = None
        lib.fake_cuda_set.argtypes = [ctypes.c_char_p, ctypes.c_longlong]
        lib.fake_cuda_calls.restype = ctypes.c_longlong
        lib.fake_cuda_calls.argtypes = [ctypes.c_char_p]
        lib.fake_cuda_device_alloc.restype = ctypes.c_void_p
        lib.fake_cuda_device_alloc.argtypes = [ctypes.c_size_t, ctypes.c_int]
        lib.fake_cuda_device_free.restype = ctypes.c_int
        lib.fake_cuda_device_free.argtypes = [ctypes.c_void_p]
        lib.fake_cuda_backing.restype = ctypes.c_void_p
        lib.fake_cuda_backing.argtypes = [ctypes.c_void_p]
        lib.fake_cuda_run_all_streams.restype = None
        lib.fake_cuda_pending_total.restype = ctypes.c_longlong
        lib.fake_cuda_sync_waiters.restype = ctypes.c_longlong
        self.lib = lib

    def set(self, name, value):
        self.lib.fake_cuda_set(name.encode(), value)

    def knob(self, name):
        return self.lib.fake_cuda_get(name.encode())

    def calls(self, symbol):
        return self.lib.fake_cuda_calls(symbol.encode())

    def device_alloc(self, size, device=0):
        """Simulated device memory: the address is not readable by the host."""
        return self.lib.fake_cuda_device_alloc(size, device)

    def device_free(self, address):
        self.lib.fake_cuda_device_free(address)

    def device_bytes(self, address, size):
        """What the device holds at `address`, read through the fake's backing view."""
        return ctypes.string_at(self.lib.fake_cuda_backing(address), size)

    def device_fill(self, address, data):
        ctypes.memmove(self.lib.fake_cuda_backing(address), data, len(data))

    def run_all_streams(self):
        """Completes every queued copy (ends waits blocked under FAKE_CUDA_SYNC_BLOCKS=1)."""
        self.lib.fake_cuda_run_all_streams()

    def pending(self):
        return self.lib.fake_cuda_pending_total()

    def sync_waiters(self):
        return self.lib.fake_cuda_sync_waiters()


def raises(exc, fn, *args, text=None, prefix=None):
    """Calls fn(*args), which must raise `exc` whose message is `text` (or starts with `prefix`)."""
    try:
        fn(*args)
    except exc as e:
        assert text is None or str(e) == text, (str(e), text)
        assert prefix is None or str(e).startswith(prefix), (str(e), prefix)
        return e
    raise AssertionError(f"{getattr(fn, '__name__', fn)}{args} did not raise {exc.__name__}")
