// The NIXL control server's requests: a stream of opcode-and-id requests, read the way the
// server reads a connection.

#include "fuzz_input.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/transport/nixl/control_wire.hpp"
#include "kestrum/transport/tcp/wire.hpp"

using namespace kestrum::transport;
using kestrum::fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrum::fuzz::Input in(data, size);
    while (!in.empty()) {
        const std::uint8_t opcode = *in.take_fixed<1>().value().data();
        auto id = in.take_fixed<8>();
        if (!id) return 0;  // the peer closed mid-request
        try {
            const auto request = nixl::decode_control_request(opcode, *id);
            expect(request.opcode == nixl::kOpDescribe || request.opcode == nixl::kOpTouch, "only known opcodes pass");
            expect(tcp::encode_u64(request.object_id) == tcp::U64Be{(*id)[0], (*id)[1], (*id)[2], (*id)[3], (*id)[4],
                                                                    (*id)[5], (*id)[6], (*id)[7]},
                   "object id round trip");
        } catch (const kestrum::Error& e) {
            expect(opcode != nixl::kOpDescribe && opcode != nixl::kOpTouch, "known opcodes are served");
            return 0;  // the server ends the connection
        }
    }
    return 0;
}
