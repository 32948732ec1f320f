// The TCP data-plane server's request headers: a stream of READ, TOUCH and WRITE_AT requests
// read the way the server reads a connection, each WRITE_AT range checked against an arena
// before its payload would be taken.

#include <algorithm>
#include <array>

#include "fuzz_input.hpp"
#include "kestrum/transport/tcp/request.hpp"

using namespace kestrum::transport::tcp;
using kestrum::fuzz::expect;

namespace {
// The arena a fuzzed WRITE_AT must fit in; small, so that in-range payloads occur.
constexpr std::uint64_t kArenaCapacity = 4096;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrum::fuzz::Input in(data, size);
    while (!in.empty()) {
        const std::uint8_t opcode = in.rest()[0];
        const std::size_t need = request_len(opcode);
        if (need == 0) return 0;  // unknown opcode: the server ends the connection
        auto bytes = in.take(need);
        if (!bytes) return 0;  // the peer closed mid-request
        std::array<std::uint8_t, kWriteAtHeaderLen> head{};
        std::copy(bytes->begin(), bytes->end(), head.begin());
        const auto request = decode_request(head);
        expect(request.opcode == opcode, "the decoded opcode is the one read");
        if (opcode == kOpWriteAt) {
            const auto again = encode_write_at_header(request.first, request.len);
            expect(std::equal(again.begin(), again.end(), bytes->begin()), "WRITE_AT header round trip");
            const auto refusal =
                request.len == 0 ? std::nullopt : arena_range_refusal(request.first, request.len, kArenaCapacity);
            if (refusal) {
                expect(!refusal->message().empty(), "a refusal says why");
                return 0;  // refused without reading the payload: the connection ends
            }
            // An empty write is passed on to the store, which refuses it without ending the
            // connection; any other accepted range must lie inside the arena.
            expect(request.len == 0 ||
                       (request.first <= kArenaCapacity && request.len <= kArenaCapacity - request.first),
                   "an accepted range lies inside the arena");
            if (in.remaining() < request.len) return 0;
            in.skip(request.len);
        } else {
            expect(request.len == 0, "READ and TOUCH carry no length");
            const auto again = encode_id_request(opcode, request.first);
            expect(std::equal(again.begin(), again.end(), bytes->begin()), "id request round trip");
        }
    }
    return 0;
}
