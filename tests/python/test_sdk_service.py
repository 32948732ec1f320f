"""The SDK service wrapper over a Unix socket, driven with raw gRPC frames by python3-grpcio.

The server is kestrum_sdk_test_server (built under $KESTRUM_BUILD_DIR), the service wrapper in
front of a scripted implementation whose answers reveal what it was given (see its source).
Requests are encoded and responses decoded with python3-protobuf from the .proto, so every
round trip also cross-checks the hand-written codec.
"""
import json
import os
import pathlib
import subprocess
import time

import grpc
import pytest

from raw_h2 import h2_frame, hpack_literal
from sdk_stubs import generate_sdk_stubs

ROOT = pathlib.Path(__file__).resolve().parents[2]
SERVICE = "/kestrum.v1.ClientDaemonService/"
MIB = 1 << 20
NO_LIMIT = [("grpc.max_send_message_length", -1), ("grpc.max_receive_message_length", -1)]


def build_dir():
    d = pathlib.Path(os.environ.get("KESTRUM_BUILD_DIR", "build"))
    return d if d.is_absolute() else ROOT / d


@pytest.fixture(scope="session")
def pb(tmp_path_factory):
    return generate_sdk_stubs(tmp_path_factory.mktemp("pb"))


class Server:
    """One test server process on a socket in a temp dir; stopped by closing its stdin."""

    def __init__(self, tmp, *args):
        exe = build_dir() / "tests" / "unit" / "daemon" / "kestrum_sdk_test_server"
        assert exe.exists(), f"build kestrum_sdk_test_server first ({exe})"
        self.socket = str(tmp / "sdk.sock")
        self.proc = subprocess.Popen([str(exe), "--socket", self.socket, *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"
        self.channel = grpc.insecure_channel("unix:" + self.socket, options=NO_LIMIT)

    def raw(self, method, body, timeout=60, **kwargs):
        """One unary call with raw bytes; returns the response bytes."""
        call = self.channel.unary_unary(method if method.startswith("/") else SERVICE + method)
        return call(body, timeout=timeout, **kwargs)

    def frames(self, method, frames, timeout=60):
        """A call whose body carries any number of request frames."""
        call = self.channel.stream_unary(SERVICE + method)
        return call(iter(frames), timeout=timeout)

    def stats(self, pb):
        response = pb.StatsResponse.FromString(self.raw("Stats", b""))
        return json.loads(response.json)

    def stop(self):
        self.channel.close()
        self.proc.stdin.close()
        assert self.proc.wait(timeout=60) == 0


@pytest.fixture
def server(tmp_path):
    s = Server(tmp_path)
    yield s
    s.stop()


def refused(fn):
    with pytest.raises(grpc.RpcError) as info:
        fn()
    return info.value.code(), info.value.details()


@pytest.mark.parametrize("path", [
    SERVICE + "Delete",
    SERVICE + "get",
    SERVICE + "PutBatch/",
    "/other.Service/Put",
    "/kestrum.v1.ClientDaemonService",
])
def test_paths_that_name_no_method_are_unimplemented_without_a_message(server, pb, path):
    calls = server.stats(pb)["calls"]
    code, details = refused(lambda: server.raw(path, b"\x0a\x01a"))
    assert code == grpc.StatusCode.UNIMPLEMENTED
    assert not details
    assert server.stats(pb)["calls"] == calls + 1  # only the Stats call itself


def test_query_is_dropped_before_routing(server, pb):
    body = server.raw("Get?x=1", pb.SdkGetRequest(key="k").SerializeToString())
    assert pb.SdkGetResponse.FromString(body).payload == b"k|true|true|true|30000"


def test_every_method_round_trips_through_protobuf(server, pb):
    put = pb.SdkPutResponse.FromString(server.raw("Put", pb.SdkPutRequest(
        key="k", payload=b"x" * 300, config_json='[60000,"SharedFs",false]').SerializeToString()))
    assert (put.object_id, put.version) == (2**63 + 300, 60000)

    get = pb.SdkGetResponse.FromString(server.raw("Get", pb.SdkGetRequest(
        key="kl\u00fc", options_json='{"prefer_local":false,"allow_remote":true,"timeout_ms":5}').SerializeToString()))
    assert get.payload == "kl\u00fc|false|true|true|5".encode()

    exists = pb.SdkExistsResponse.FromString(server.raw("Exists", pb.SdkExistsRequest(
        keys=["a", "missing", "err", "a"]).SerializeToString()))
    assert [(r.ok, r.exists, r.error) for r in exists.results] == [
        (True, True, ""), (True, False, ""), (False, False, "metadata lookup failed: redis down"), (True, True, "")]

    assert server.raw("Remove", pb.SdkRemoveRequest(key="gone").SerializeToString()) == b""
    assert server.raw("Remove", pb.SdkRemoveRequest(key="present").SerializeToString()) == b"\x08\x01"

    batch = pb.SdkPutBatchResponse.FromString(server.raw("PutBatch", pb.SdkPutBatchRequest(items=[
        pb.SdkPutItem(key="a", payload=b"12"), pb.SdkPutItem(key="fail"), pb.SdkPutItem()]).SerializeToString()))
    assert [(r.ok, r.object_id, r.version, r.error) for r in batch.results] == [
        (True, 2**63, 2, ""), (False, 0, 0, "boom"), (True, 2**63 + 2, 0, "")]

    gets = pb.SdkGetBatchResponse.FromString(server.raw("GetBatch", pb.SdkGetBatchRequest(
        keys=["a", "miss", ""]).SerializeToString()))
    assert [(r.ok, r.payload, r.error) for r in gets.results] == [
        (True, b"a", ""), (False, b"", "cache miss: miss"), (True, b"", "")]

    # Empty result lists stay empty.
    assert server.raw("Exists", b"") == b""


def test_a_large_response_passes_with_the_default_limits(server, pb):
    body = server.raw("Get", pb.SdkGetRequest(key=f"big:{8 * MIB}").SerializeToString())
    assert pb.SdkGetResponse.FromString(body).payload == b"\x5a" * (8 * MIB)


def test_stats_ignores_fields_it_does_not_define_and_metadata_flows_both_ways(server, pb):
    call = server.channel.unary_unary(SERVICE + "Stats")
    body, rpc = call.with_call(b"\x0a\x03abc\x10\x01\x1d\x00\x00\x00\x00", metadata=[("x-kestrum-echo", "hi")],
                               timeout=60)
    assert "calls" in json.loads(pb.StatsResponse.FromString(body).json)
    assert ("x-kestrum-echo", "hi") in rpc.initial_metadata()


def test_empty_body_is_a_missing_request(server):
    assert refused(lambda: server.frames("Remove", [])) == (grpc.StatusCode.INTERNAL, "Missing request message.")


def test_an_empty_frame_is_a_request_of_defaults(server, pb):
    assert server.raw("Remove", b"") == b""
    assert pb.SdkGetResponse.FromString(server.raw("Get", b"")).payload == b"|true|true|true|30000"


def test_undecodable_request_ends_with_the_decode_error(server, pb):
    calls = server.stats(pb)["calls"]
    assert refused(lambda: server.raw("Get", b"\x0a\x02\xc3\x28")) == (
        grpc.StatusCode.INTERNAL,
        "failed to decode Protobuf message: SdkGetRequest.key: invalid string value: data is not UTF-8 encoded")
    assert refused(lambda: server.raw("PutBatch", b"\x0a\x05\x0a\x01a")) == (
        grpc.StatusCode.INTERNAL, "failed to decode Protobuf message: SdkPutBatchRequest.items: buffer underflow")
    assert server.stats(pb)["calls"] == calls + 1


def test_only_the_first_of_several_frames_is_the_request(server, pb):
    first = pb.SdkGetRequest(key="first").SerializeToString()
    second = pb.SdkGetRequest(key="second").SerializeToString()
    assert pb.SdkGetResponse.FromString(server.frames("Get", [first, second])).payload.startswith(b"first|")
    # A later frame is still decoded: a bad one ends the call.
    assert refused(lambda: server.frames("Get", [first, b"\x00"])) == (
        grpc.StatusCode.INTERNAL, "failed to decode Protobuf message: invalid tag value: 0")


def test_option_errors_reach_the_caller_word_for_word(server, pb):
    cases = [
        ("Put", pb.SdkPutRequest(key="k", config_json="{}"), "missing field `ttl_ms` at line 1 column 2"),
        ("Put", pb.SdkPutRequest(key="k", config_json='{"ttl_ms":1,"preferred_tier":"D\u00e9"}'),
         "unknown variant `D\u00e9`, expected one of `Dram`, `LocalSsd`, `Gds`, `SharedFs`, `RemoteObject` "
         "at line 1 column 34"),
        ("Get", pb.SdkGetRequest(key="k", options_json="[true,true]"),
         "invalid length 3, expected struct GetOptions with 4 elements at line 1 column 11"),
        ("PutBatch", pb.SdkPutBatchRequest(items=[pb.SdkPutItem(key="a"), pb.SdkPutItem(key="b", config_json="x")]),
         "expected value at line 1 column 1"),
    ]
    for method, request, message in cases:
        assert refused(lambda: server.raw(method, request.SerializeToString())) == (
            grpc.StatusCode.INVALID_ARGUMENT, message), method


def test_operation_statuses_and_failures(server, pb):
    assert refused(lambda: server.raw("Put", pb.SdkPutRequest(key="fail").SerializeToString())) == (
        grpc.StatusCode.INTERNAL, "put failed: boom")
    assert refused(lambda: server.raw("Get", pb.SdkGetRequest(key="throw").SerializeToString())) == (
        grpc.StatusCode.INTERNAL, "get exploded")


def test_a_call_the_client_abandons_cancels_its_operation(server, pb):
    code, _ = refused(lambda: server.raw("Get", pb.SdkGetRequest(key="sleep").SerializeToString(), timeout=0.5))
    assert code == grpc.StatusCode.DEADLINE_EXCEEDED
    for _ in range(600):
        if server.stats(pb)["cancelled"] == 1:
            break
        time.sleep(0.05)
    assert server.stats(pb)["cancelled"] == 1


def test_compressed_requests_are_refused_before_the_operation(server, pb):
    calls = server.stats(pb)["calls"]
    request = pb.SdkGetRequest(key="k").SerializeToString()
    code, details = refused(lambda: server.raw("Get", request, compression=grpc.Compression.Gzip))
    # gRPC core answers this itself, with its own text.
    assert code == grpc.StatusCode.UNIMPLEMENTED, details
    assert server.stats(pb)["calls"] == calls + 1
    assert server.raw("Get", request, compression=grpc.Compression.NoCompression).startswith(b"\x0a")


def test_size_limits_with_small_limits(tmp_path, pb):
    s = Server(tmp_path, "--max-decode", "1000", "--max-encode", "1000")
    try:
        def put_frame(size):  # an SdkPutRequest of exactly `size` bytes: field 2, two-byte length
            return b"\x12" + bytes([((size - 3) & 0x7F) | 0x80, (size - 3) >> 7]) + b"p" * (size - 3)

        assert pb.SdkPutResponse.FromString(s.raw("Put", put_frame(1000))).object_id == 2**63 + 997
        assert refused(lambda: s.raw("Put", put_frame(1001))) == (
            grpc.StatusCode.OUT_OF_RANGE,
            "Error, decoded message length too large: found 1001 bytes, the limit is: 1000 bytes")
        # Beyond our limit + 1, gRPC core refuses the frame itself.
        assert refused(lambda: s.raw("Put", put_frame(1002)))[0] == grpc.StatusCode.RESOURCE_EXHAUSTED

        # A GetResponse of 997 payload bytes encodes to exactly 1000.
        assert len(s.raw("Get", pb.SdkGetRequest(key="big:997").SerializeToString())) == 1000
        assert refused(lambda: s.raw("Get", pb.SdkGetRequest(key="big:998").SerializeToString())) == (
            grpc.StatusCode.OUT_OF_RANGE,
            "Error, encoded message length too large: found 1001 bytes, the limit is: 1000 bytes")
    finally:
        s.stop()


def test_256_mib_request_is_accepted_and_one_byte_more_is_out_of_range(server, pb):
    limit = 256 * MIB
    # Field 2 with a four-byte length: 5 bytes of header, then the payload.
    def frame(size):
        n = size - 5
        return b"\x12" + bytes([(n & 0x7F) | 0x80, ((n >> 7) & 0x7F) | 0x80, ((n >> 14) & 0x7F) | 0x80, n >> 21]) + \
            bytes(n)

    body = frame(limit)
    response = server.raw("Put", body)
    del body
    assert pb.SdkPutResponse.FromString(response).object_id == 2**63 + limit - 5
    body = frame(limit + 1)
    assert refused(lambda: server.raw("Put", body)) == (
        grpc.StatusCode.OUT_OF_RANGE,
        f"Error, decoded message length too large: found {limit + 1} bytes, the limit is: {limit} bytes")


# ---- raw HTTP/2: what goes over the wire for answers grpcio cannot show or cannot provoke ----

def hpack_decode(block):
    """The few HPACK forms that gRPC core uses in these answers: the indexed ":status: 200" and
    literals with a new name, without Huffman coding."""
    fields, i = [], 0
    while i < len(block):
        b = block[i]
        if b == 0x88:
            fields.append((":status", "200"))
            i += 1
            continue
        assert b in (0x00, 0x10, 0x40), f"unexpected HPACK form {b:#x}"
        i += 1
        strings = []
        for _ in range(2):
            n = block[i]
            assert n < 0x7F, "Huffman-coded or long string"
            strings.append(block[i + 1:i + 1 + n].decode())
            i += 1 + n
        fields.append(tuple(strings))
    return fields


def raw_call(socket_path, path, body, headers=()):
    """One request on a fresh HTTP/2 connection; returns the header blocks (decoded) and the
    DATA payloads of stream 1, in order, up to its end."""
    import socket
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(30)
    s.connect(socket_path)
    request = [(":method", "POST"), (":scheme", "http"), (":path", path), (":authority", "localhost"),
               ("content-type", "application/grpc"), ("te", "trailers"), *headers]
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, b"") +
              h2_frame(1, 0x4, 1, b"".join(hpack_literal(n, v) for n, v in request)) +
              h2_frame(0, 0x1, 1, body))
    buf, events = b"", []
    try:
        while True:
            chunk = s.recv(65536)
            assert chunk, "connection closed before the stream ended"
            buf += chunk
            while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
                n = int.from_bytes(buf[:3], "big")
                kind, flags, stream, payload = buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF, buf[9:9 + n]
                buf = buf[9 + n:]
                if kind == 4 and not flags & 1:
                    s.sendall(h2_frame(4, 1, 0, b""))
                if stream != 1:
                    continue
                if kind == 1:
                    events.append(("headers", hpack_decode(payload)))
                elif kind == 0:
                    events.append(("data", payload))
                if kind == 3 or (kind in (0, 1) and flags & 1):
                    return events
    finally:
        s.close()


GET = SERVICE + "Get"
KEY_A = b"\x0a\x01a"
SERVED = b"\x00\x00\x00\x00\x18\x0a\x16a|true|true|true|30000"


def frame_of(message, flag=0):
    return bytes([flag]) + len(message).to_bytes(4, "big") + message


def trailers_only(status, message=None):
    fields = [(":status", "200"), ("content-type", "application/grpc"), ("grpc-status", str(status))]
    return [("headers", fields + ([("grpc-message", message)] if message else []))]


def served(payload):
    return [("headers", [(":status", "200"), ("content-type", "application/grpc"),
                         ("grpc-accept-encoding", "identity")]),
            ("data", payload), ("headers", [("grpc-status", "0")])]


@pytest.mark.parametrize("name,path,body,headers,expected", [
    ("no such method: headers only, no message", SERVICE + "Delete", frame_of(KEY_A), (), trailers_only(12)),
    ("wrong case", SERVICE + "get", frame_of(KEY_A), (), trailers_only(12)),
    ("query dropped", GET + "?x=1", frame_of(KEY_A), (), served(SERVED)),
    ("identity encoding is served", GET, frame_of(KEY_A), (("grpc-encoding", "identity"),), served(SERVED)),
    ("no frame", GET, b"", (), trailers_only(13, "Missing request message.")),
    # gRPC core's own answers, where they differ from what this layer would say:
    ("gzip: refused by core with its text", GET, frame_of(KEY_A), (("grpc-encoding", "gzip"),),
     trailers_only(12, "Compression algorithm 'gzip' is disabled.")),
    ("first frame cut off: core drops it", GET, frame_of(KEY_A)[:6], (),
     trailers_only(13, "Missing request message.")),
    ("later frame cut off: core drops it", GET, frame_of(KEY_A) + frame_of(KEY_A)[:6], (), served(SERVED)),
    ("compressed flag without encoding: core reads it as is", GET, frame_of(KEY_A, 1), (), served(SERVED)),
    ("compression flag 2: core hands on an empty message", GET, frame_of(KEY_A, 2), (),
     served(b"\x00\x00\x00\x00\x17\x0a\x15|true|true|true|30000")),
])
def test_raw_http2_answers(server, name, path, body, headers, expected):
    assert raw_call(server.socket, path, body, headers) == expected, name
