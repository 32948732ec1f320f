// The object record's two readers on the same bytes: the fixed-layout reader may take a text
// only when the strict reader reads it to the same record, deserialize and its in-place form
// must answer exactly as the strict reader does (value, or error text and position), and every
// record the strict reader accepts must, once written, be taken by the fixed-layout reader
// unless a string in it needed an escape.

#include "fuzz_input.hpp"
#include "kestrum/model/json.hpp"
#include "kestrum/model/json_fast_reader.hpp"

using namespace kestrum::model;
using kestrum::fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto strict = read_object_strict(text);
    const auto fast = read_written_object(text);
    const auto both = deserialize<ObjectMetadata>(text);
    ObjectMetadata in_place;
    const auto into = deserialize_into(text, in_place);
    expect(both.ok() == strict.ok(), "deserialize accepts what the strict reader accepts");
    expect(into.ok() == strict.ok(), "deserialize_into accepts what the strict reader accepts");
    if (fast) {
        expect(strict.ok(), "the fixed-layout reader takes only what the strict reader reads");
        expect(*fast == *strict, "both readers read the same record");
    }
    if (!strict.ok()) {
        const auto* want = strict.error().cause_as<JsonError>();
        const auto* got = both.error().cause_as<JsonError>();
        expect(want != nullptr && got != nullptr && *got == *want, "the same error at the same place");
        expect(both.error().message() == strict.error().message(), "the same error text");
        const auto* in_place_error = into.error().cause_as<JsonError>();
        expect(in_place_error != nullptr && *in_place_error == *want, "in place: the same error at the same place");
        expect(into.error().message() == strict.error().message(), "in place: the same error text");
        return 0;
    }
    expect(*both == *strict, "deserialize reads the strict reader's record");
    expect(in_place == *strict, "deserialize_into reads the strict reader's record");
    const auto written = to_json(*strict);
    const auto again = read_written_object(written);
    if (written.find('\\') == std::string::npos) {
        expect(again.has_value() && *again == *strict, "the writer's form is taken by the fixed-layout reader");
    }
    return 0;
}
