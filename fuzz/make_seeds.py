#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<target>/ from the cases the unit tests use: the JSON
texts, URLs and protobuf buffers quoted in the tests, and wire frames laid out with the values
the frame tests use. Run from the repository root; each seed is named by a hash of its bytes,
so running it again only adds what is new."""
import codecs
import hashlib
import json
import pathlib
import re
import struct

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "fuzz" / "corpus"


def write(target, seeds):
    d = OUT / target
    d.mkdir(parents=True, exist_ok=True)
    for s in seeds:
        if isinstance(s, str):
            s = s.encode()
        (d / hashlib.sha1(s).hexdigest()[:16]).write_bytes(s)


def literal_runs(path):
    """Adjacent C++ string literals (raw or plain) joined, as the compiler joins them."""
    text = (ROOT / path).read_text()
    token = r'(?:R"\((?:.|\n)*?\)"|"(?:[^"\\\n]|\\.)*")'
    runs = []
    for m in re.finditer(rf"{token}(?:\s*{token})*", text):
        parts = re.findall(token, m.group(0))
        out = ""
        for p in parts:
            if p.startswith('R"('):
                out += p[3:-2]
            else:
                out += codecs.decode(p[1:-1], "unicode_escape")
        runs.append(out)
    return runs


def u32(v):
    return struct.pack(">I", v)


def u64(v):
    return struct.pack(">Q", v)


# ---- text inputs quoted by the tests ----
json_texts = [t for t in literal_runs("tests/unit/model/json_test.cpp") if t[:1] in "{[\"" or t[:1].isdigit()]
write("object_json", json_texts)


def object_record_forms():
    """The object record as the writer lays it out, for every tier and state, and the forms the
    unit tests feed to both of its readers: reordered, spaced, escaped, cut, mistyped."""
    def rec(tier="Dram", state="Visible", ref=None, fingerprint=(1, 0, 255), key="model-7/layer-12/block-000042"):
        r = {"object_id": 2**63 + 1, "key": key, "size": 262145,
             "layout": {"slice_size": 262144, "slice_count": 2, "tail_size": 1}, "state": state,
             "creator_client": "node-a", "location": {
                 "holder": "node-b", "segment_id": {"client_id": "node-b", "segment_index": 3},
                 "tier": tier, "offset": 1048576, "size": 262208, "storage_ref": ref},
             "created_at_ms": 1700000000000, "expire_at_ms": 1700000060000, "version": 1}
        if fingerprint:
            r["fingerprint"] = list(fingerprint)
        return r

    def text(r, **kw):
        return json.dumps(r, separators=(",", ":"), ensure_ascii=False, **kw).encode()

    forms = [rec(t) for t in ["Dram", "LocalSsd", "Gds", "RemoteObject"]]
    forms += [rec("SharedFs", ref="/mnt/shared/ab/cd.bin"), rec(fingerprint=()), rec(key="cl\u00e9/\u20ac/\U0001f600")]
    forms += [rec(state=s) for s in ["Pending", "Deleting", "Expired"]]
    written = [text(r) for r in forms]
    w = written[0]
    variants = [
        text(forms[0], indent=1), b" " + w, w + b"\n", w + b"x", w[:-1] + b',"fingerprint":[]}',
        text(dict(reversed(list(forms[0].items())))), text(rec(key='k"q\\\n\x01')),
        w.replace(b'"version":1', b'"version":01'), w.replace(b'"version":1', b'"version":-1'),
        w.replace(b'"version":1', b'"version":1.0'), w.replace(b'"version":1', b'"version":18446744073709551616'),
        w.replace(b'"slice_size":262144', b'"slice_size":4294967296'), w.replace(b"255]", b"256]"),
        w.replace(b'"size":262145', b'"size":"262145"'), w.replace(b'"tier":"Dram"', b'"tier":"Ram"'),
        w.replace(b'"storage_ref":null', b'"storage_ref":5'), w.replace(b"block-000042", b"block-\xc3\x28"),
        w.replace(b"block-000042", b"block-\xed\xa0\x80"), w.replace(b"block-000042", b"block-\x01"),
    ]
    cuts = [w[:n] for n in range(0, len(w), 37)]
    return written + variants + cuts


write("object_json_readers", [t.encode() for t in json_texts] + object_record_forms())
write("options_json", [t for t in literal_runs("tests/unit/daemon/options_test.cpp") if t[:1] in "{[\""])
urls = []
for f in ["tests/unit/metadata/url_test.cpp", "tests/unit/metadata/sentinel_redis_test.cpp"]:
    urls += [t for t in literal_runs(f) if "://" in t]
write("redis_url", urls)

# ---- protobuf buffers quoted by the codec tests ----
hex_runs = [t for t in literal_runs("tests/unit/daemon/codec_test.cpp")
            if t and len(t) % 2 == 0 and re.fullmatch(r"[0-9a-f]+", t)]
ka = "0a0161"
edge_rows = [ka + "0a0162", ka + "3801", ka + "38ffffffffffffffffff01", ka + "390102030405060708",
             ka + "3a03ffffff", ka + "3d01020304", ka + "3b" "0801" "1a00" "3c", "3801" + ka + "12027b7d",
             "0a0161" "12027b7d" "0a0162", "0a00", "0a0c" "1a0178" "0a0161" "0a0162" "12017a",
             "0a0161" "1001" "3b3c"]
buffers = [bytes.fromhex(h) for h in hex_runs + edge_rows]
write("sdk_codec", buffers)

# A Put with put options and a Get with get options, as the daemon tests send them.
put_cfg = b'{"ttl_ms":60000}'
put = bytes.fromhex("0a03") + b"k/1" + bytes.fromhex("1203") + b"abc" + b"\x1a" + bytes([len(put_cfg)]) + put_cfg
get_opts = b'[false,true,false,9]'
get = bytes.fromhex("0a03") + b"k/1" + b"\x12" + bytes([len(get_opts)]) + get_opts
paths = [t for t in literal_runs("tests/unit/daemon/routes_test.cpp") if t.startswith("/")]
frames = []
for p in paths:
    pb = p.encode()
    for body in [b"", put, get] + buffers[:6]:
        frames.append(bytes([len(pb)]) + pb + body)
write("grpc_frames", frames)

# ---- wire frames ----
# TCP data plane: READ, TOUCH, WRITE_AT with its payload, and a refused range.
read = b"\x01" + u64(2**63 + 1)
touch = b"\x03" + u64(2**63 + 1)
write_at = b"\x02" + u64(128) + u64(5) + b"hello"
write_empty = b"\x02" + u64(0) + u64(0)
refused = b"\x02" + u64(2**64 - 2) + u64(4)
write("tcp_frames", [read, touch, write_at, read + write_at + touch, write_empty + read, refused, b"\x07" + u64(1)])

# NIXL control: DESCRIBE, TOUCH, both, and an unknown opcode.
describe = b"\x01" + u64(2**63 + 7)
ntouch = b"\x02" + u64(2**63 + 7)
write("nixl_control", [describe, ntouch, describe + ntouch, b"\x05" + u64(1)])

# Remote-DRAM RPC: every request the node serves, with the sample record of the frame tests.
record = {
    "object_id": 2**63 + 42, "key": "k/1", "size": 5,
    "layout": {"slice_size": 262144, "slice_count": 1, "tail_size": 5}, "state": "Visible",
    "creator_client": "writer", "location": {
        "holder": "node-b", "segment_id": {"client_id": "node-b", "segment_index": 0},
        "tier": "Dram", "offset": 4096, "size": 5, "storage_ref": None},
    "created_at_ms": 1700000000000, "expire_at_ms": 1700000060000, "version": 1, "fingerprint": [1, 2, 3]}
meta_json = json.dumps(record, separators=(",", ":")).encode()


def header(op, object_id=2**63 + 42, segment=0, offset=4096, size=5):
    return bytes([op]) + u64(object_id) + u32(segment) + u64(offset) + u64(size)


def metadata(ttl=60000):
    return u64(ttl) + u64(len(meta_json)) + meta_json


source = u64(3) + b"md!" + u32(2) + b"\x00" + u64(0) + u64(0x7f0000001000) + u64(3) + \
    b"\x01" + u64(1) + u64(0x10000) + u64(2)
reserve = b"\x01" + u32(3) + b"k/1" + u64(5)
frames = [
    reserve,
    header(2) + b"hello",
    b"\x03" + u32(0) + u64(4096) + u64(5),
    header(4),
    header(5) + source,
    header(6) + metadata() + source,
    header(7) + metadata() + b"hello",
    header(8) + metadata(0),
    header(9),
    reserve + header(2) + b"hello" + header(9) + b"\x03" + u32(0) + u64(4096) + u64(5),
    reserve + header(7) + metadata() + b"hello" + b"\x03" + u32(0) + u64(4096) + u64(5),
    b"\x01" + u32(2**20) + b"k",
    header(5) + u64(0) + u32(1) + b"\x09" + u64(0) * 3,
]
write("remote_rpc_frames", frames)

# ---- the daemon's command lines from its tests: arguments joined by NUL bytes ----
cli_text = (ROOT / "tests/unit/daemon/cli_test.cpp").read_text()
lines = []
for m in re.finditer(r"(?:parsed\(\{|\{\{)((?:\s*\"(?:[^\"\\\n]|\\.)*\"\s*,?)+)\}", cli_text):
    args = [codecs.decode(a[1:-1], "unicode_escape").encode("latin-1")
            for a in re.findall(r'"(?:[^"\\\n]|\\.)*"', m.group(1))]
    lines.append(b"\0".join(args))
lines += [b"-h", b"--help", b"--client-id\0n\0--\0--capacity"]
write("cli_args", lines)
