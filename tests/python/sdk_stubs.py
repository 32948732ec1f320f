"""Python stubs for the SDK's .proto, generated with protoc (and grpc_python_plugin) into a directory.

The generated modules live under the package name `kestrum.v1`, while the package `kestrum` that
holds the built _native module may already be imported (or first on sys.path) in the same
interpreter. The stubs are therefore imported with that package set aside for the moment, and it
is put back afterwards; the imported stub modules keep working on their own.
"""
import importlib
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def generate_sdk_stubs(out, with_grpc=False):
    """Returns the message module, or (message module, service module) when with_grpc is set."""
    args = ["protoc", f"-I{ROOT / 'proto'}", f"--python_out={out}"]
    if with_grpc:
        args += [f"--grpc_python_out={out}", "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin"]
    subprocess.run(args + ["kestrum/v1/client_daemon.proto"], check=True)
    # Regular packages, so that they win over the kestrum package further down sys.path.
    for package in (pathlib.Path(out) / "kestrum", pathlib.Path(out) / "kestrum" / "v1"):
        (package / "__init__.py").touch()
    importlib.invalidate_caches()

    saved = {name: mod for name, mod in sys.modules.items() if name == "kestrum" or name.startswith("kestrum.")}
    for name in saved:
        del sys.modules[name]
    sys.path.insert(0, str(out))
    try:
        pb = importlib.import_module("kestrum.v1.client_daemon_pb2")
        rpc = importlib.import_module("kestrum.v1.client_daemon_pb2_grpc") if with_grpc else None
    finally:
        sys.path.remove(str(out))
        for name in [n for n in sys.modules if n == "kestrum" or n.startswith("kestrum.")]:
            if name not in ("kestrum.v1.client_daemon_pb2", "kestrum.v1.client_daemon_pb2_grpc"):
                del sys.modules[name]
        sys.modules.update(saved)
    return (pb, rpc) if with_grpc else pb
