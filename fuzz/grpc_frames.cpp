// What the SDK service does with one gRPC call before a handler runs: the request path picks
// the method, the frame's payload is decoded as that method's request, and the JSON option
// texts it carries are read. Input: one length byte, that many bytes of path, then the frame.

#include <variant>
#include <vector>

#include "daemon/options.hpp"
#include "daemon/requests.hpp"
#include "daemon/routes.hpp"
#include "fuzz_input.hpp"

using namespace kestrum::daemon;
using kestrum::fuzz::expect;

namespace {

void read_config(const std::string& json) {
    if (!json.empty()) (void)parse_put_config(json);
}

void read_options(const std::string& json) {
    if (!json.empty()) (void)parse_get_options(json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrum::fuzz::Input in(data, size);
    auto path_len = in.take_fixed<1>();
    if (!path_len) return 0;
    auto path = in.take((*path_len)[0]);
    if (!path) return 0;
    const auto method = route(kestrum::fuzz::as_text(*path));
    if (!method) return 0;  // answered UNIMPLEMENTED
    expect(kestrum::fuzz::as_text(*path).starts_with("/kestrum.v1.ClientDaemonService/"), "routes are service paths");
    // The frame as received in three pieces, as gRPC hands over a message that arrived in parts.
    const auto frame = in.rest();
    const std::size_t cut1 = frame.size() / 3, cut2 = 2 * frame.size() / 3;
    std::vector<Piece> pieces{frame.subspan(0, cut1), frame.subspan(cut1, cut2 - cut1), frame.subspan(cut2)};
    auto decoded = decode_request(*method, std::move(pieces), nullptr);
    if (!decoded) return 0;  // answered INTERNAL with the decoder's text
    if (auto* put = std::get_if<SdkPutRequest>(&*decoded)) read_config(put->config_json);
    if (auto* batch = std::get_if<SdkPutBatchRequest>(&*decoded)) {
        for (const auto& item : batch->items) read_config(item.config_json);
    }
    if (auto* get = std::get_if<SdkGetRequest>(&*decoded)) read_options(get->options_json);
    if (auto* get_batch = std::get_if<SdkGetBatchRequest>(&*decoded)) read_options(get_batch->options_json);
    return 0;
}
