"""HTTP/2 spoken by hand, for clients that grpcio cannot be made to be: frames, and header fields
as HPACK literals (no indexing, no Huffman coding)."""

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def h2_frame(kind, flags, stream, payload):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def hpack_literal(name, value):
    """A header field as a literal without indexing, new name, no Huffman coding."""
    return b"\x00" + bytes([len(name)]) + name.encode() + bytes([len(value)]) + value.encode()


def grpc_request(stream, path, message):
    """The HEADERS and DATA frames of one unary gRPC call on `stream`."""
    fields = [(":method", "POST"), (":scheme", "http"), (":path", path), (":authority", "localhost"),
              ("content-type", "application/grpc"), ("te", "trailers")]
    body = b"\x00" + len(message).to_bytes(4, "big") + message
    return (h2_frame(1, 0x4, stream, b"".join(hpack_literal(n, v) for n, v in fields)) +
            h2_frame(0, 0x1, stream, body))
