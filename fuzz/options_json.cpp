// The readers of the per-request option texts (put config and get options). A text that reads
// must read the same again, and an error must say where it stopped.

#include "daemon/options.hpp"
#include "fuzz_input.hpp"

using namespace kestrum::daemon;
using kestrum::fuzz::expect;

namespace {

template <class Parse>
void check(std::string_view text, Parse parse) {
    auto first = parse(text);
    auto second = parse(text);
    expect(static_cast<bool>(first) == static_cast<bool>(second), "the same text reads the same way twice");
    if (first) {
        expect(*first == *second, "the same text reads the same way twice");
    } else {
        expect(!first.error().message().empty(), "a refusal says why");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check(text, parse_put_config);
    check(text, parse_get_options);
    return 0;
}
