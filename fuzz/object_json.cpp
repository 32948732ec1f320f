// The record reader: the same bytes read as each record type. A record that reads must be
// written back out by the writer and read again to the same record (what Redis stores is what
// later reads see), and a refusal must carry the reader's positioned error.

#include "fuzz_input.hpp"
#include "kestrum/model/json.hpp"

using namespace kestrum::model;
using kestrum::fuzz::expect;

namespace {

template <class T>
kestrum::Result<T> read_checked(std::string_view text) {
    auto parsed = deserialize<T>(text);
    if (!parsed) {
        const auto* cause = parsed.error().template cause_as<JsonError>();
        expect(cause != nullptr, "a refusal carries the reader's error");
        expect(cause->line >= 1 && parsed.error().message() == cause->display(), "a refusal says where");
    }
    return parsed;
}

// Records the writer can write back out.
template <class T>
void round_trip(std::string_view text) {
    auto parsed = read_checked<T>(text);
    if (!parsed) return;
    const auto written = to_json(*parsed);
    auto reread = deserialize<T>(written);
    expect(static_cast<bool>(reread), "a written record reads back");
    expect(*reread == *parsed, "a written record reads back unchanged");
    expect(to_json(*reread) == written, "writing is stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    round_trip<ObjectMetadata>(text);
    round_trip<ObjectLocation>(text);
    round_trip<SliceLayout>(text);
    round_trip<SegmentId>(text);
    round_trip<ClientMetadata>(text);
    round_trip<Tier>(text);
    round_trip<ObjectState>(text);
    (void)read_checked<PutConfig>(text);
    (void)read_checked<GetOptions>(text);
    return 0;
}
