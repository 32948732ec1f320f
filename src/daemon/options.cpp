/*
 * Turns a request's JSON options text into a typed record or an error. Each parser passes
 * read_options a reader that runs on the document's cursor. The reader calls read_record, which
 * handles the object and array forms and calls back with a field's index, so the index order in
 * the shape, the callbacks and the array form must agree. Every failure goes through the cursor
 * with a text offset, which is why the helpers take care where they stand in the text before they
 * consume a token.
 */
#include "daemon/options.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "kestrum/model/json_cursor.hpp"

namespace kestrum::daemon {

namespace {

using model::json::Cursor;
using model::json::Tok;
using model::json::Token;

// Arrays and objects may nest this deep, the options record itself included; only an ignored
// member can go deeper.
constexpr std::size_t kMaxDepth = 128;

bool opens(const Token& t) { return t.kind == Tok::StartObject || t.kind == Tok::StartArray; }
bool closes(const Token& t) { return t.kind == Tok::EndObject || t.kind == Tok::EndArray; }

// Consumes the value of an ignored member that sits `depth` levels deep.
void skip_value(Cursor& c, std::size_t depth) {
    // Counts the containers not yet closed. A scalar leaves it at 0, so the loop ends after one
    // token; {"a":[1]} takes it through 1, 2, 1, 0.
    std::size_t open = 0;
    do {
        const Token& t = c.next();
        if (opens(t)) {
            // The level about to open is depth + open + 1. For a member of the record (depth 1),
            // 127 nested containers pass and the next one fails, as 1 + 127 + 1 = 129.
            if (depth + open + 1 > kMaxDepth) c.fail("recursion limit exceeded", t.end);
            ++open;
        } else if (closes(t)) {
            --open;
        }
    } while (open > 0);
}

// Offset where the next value starts: past whitespace and the ':' or ',' before it.
std::size_t next_value_start(const Cursor& c) {
    // Must run before the value's token is taken, because it works from what the cursor has
    // consumed so far.
    std::size_t j = c.skip_ws(c.consumed());
    if (j < c.text().size() && (c.text()[j] == ':' || c.text()[j] == ',')) j = c.skip_ws(j + 1);
    return j;
}

constexpr std::array kTiers{model::Tier::Dram, model::Tier::LocalSsd, model::Tier::Gds, model::Tier::SharedFs,
                            model::Tier::RemoteObject};

model::Tier tier_named(Cursor& c, const Token& name) {
    for (model::Tier t : kTiers) {
        if (model::to_string(t) == name.text) return t;
    }
    // The function has no return after this call, so it relies on fail not coming back.
    c.fail(fmt::format("unknown variant `{}`, expected one of `Dram`, `LocalSsd`, `Gds`, `SharedFs`, `RemoteObject`",
                       name.text),
           name.end);
}

// A tier: "Gds", or {"Gds": null}.
model::Tier read_tier(Cursor& c) {
    // Noted before next() so that a value of the wrong kind is reported at its first character,
    // not at the end of its token.
    const std::size_t start = next_value_start(c);
    const Token& t = c.next();
    if (t.kind == Tok::String) return tier_named(c, t);
    if (t.kind != Tok::StartObject) c.fail("expected value", start + 1);
    const Token& name = c.next();
    if (name.kind != Tok::Key) c.fail("expected value", name.end);
    const model::Tier tier = tier_named(c, name);
    const Token& unit = c.next();
    if (unit.kind != Tok::Null) c.invalid_type(unit, "unit");
    // Looks at the raw text instead of taking a token, so that a cut-off object and a second
    // member get separate errors: {"Gds": null, "x": 1} fails at the comma. The closing brace is
    // consumed only once it is known to be there.
    const std::size_t j = c.skip_ws(unit.end);
    if (j == c.text().size()) c.fail("EOF while parsing an object", j);
    if (c.text()[j] != '}') c.fail("expected value", j);
    c.next();
    return tier;
}

// The fields of one options record, in order.
template <std::size_t N>
struct Shape {
    std::string_view name;           // "struct PutConfig"
    std::string_view sequence_name;  // "struct PutConfig with 3 elements"
    std::array<std::string_view, N> fields;
    std::array<bool, N> has_default;  // the field becomes true when absent
};

// Reads the record in object or array form; `read_field(i)` reads the value of field i and
// `default_field(i)` applies the default of an absent field that has one.
template <std::size_t N, class ReadField, class DefaultField>
void read_record(Cursor& c, const Shape<N>& shape, ReadField read_field, DefaultField default_field) {
    const Token& open = c.next();
    if (open.kind == Tok::StartObject) {
        // Tracks known fields only; an ignored member may appear more than once without being
        // refused here.
        std::array<bool, N> seen{};
        for (;;) {
            const Token& key = c.next();
            if (key.kind == Tok::EndObject) break;
            std::size_t i = 0;
            while (i < N && shape.fields[i] != key.text) ++i;
            if (i == N) {
                // Depth 1 because the record's own object is the one level open around the member.
                skip_value(c, 1);
                continue;
            }
            // Checked before the value is read, so a repeated field is refused whatever its second
            // value holds.
            if (seen[i]) c.fail(fmt::format("duplicate field `{}`", shape.fields[i]), c.skip_ws(key.end));
            seen[i] = true;
            read_field(i);
        }
        // Runs in shape order, so when several required fields are absent the error names the
        // first of them in the shape, whatever order the text used.
        for (std::size_t i = 0; i < N; ++i) {
            if (seen[i]) continue;
            if (!shape.has_default[i]) c.fail(fmt::format("missing field `{}`", shape.fields[i]), c.consumed());
            default_field(i);
        }
        return;
    }
    if (open.kind != Tok::StartArray) c.invalid_type(open, shape.name);
    const std::string_view text = c.text();
    // Peeks for the ']' without consuming it, so that several absent trailing fields can each see
    // it. For PutConfig, [5, "Gds"] gives allow_shared_fs its default at i = 2 and the check after
    // the loop then takes the ']'.
    for (std::size_t i = 0; i < N; ++i) {
        const std::size_t j = c.skip_ws(c.consumed());
        const bool ended = j < text.size() && text[j] == ']';
        if (!ended) {
            read_field(i);
            continue;
        }
        if (shape.has_default[i]) {
            default_field(i);
            continue;
        }
        // Takes the ']' first so that the error's position lies after it. The length reported is
        // the index of the field that could not be filled.
        c.next();
        c.fail(fmt::format("invalid length {}, expected {}", i, shape.sequence_name), c.consumed());
    }
    const std::size_t j = c.skip_ws(c.consumed());
    if (j < text.size() && text[j] == ']') {
        c.next();
        return;
    }
    // All fields are read but the array has not closed. After three PutConfig values, a comma and
    // ']' is a trailing comma, while a comma and a fourth value is trailing characters.
    if (j == text.size()) c.fail("EOF while parsing a list", j);
    if (text[j] == ',') {
        const std::size_t k = c.skip_ws(j + 1);
        if (k < text.size() && text[k] == ']') c.fail("trailing comma", k + 1);
        c.fail("trailing characters", k + 1);
    }
    c.fail("trailing characters", j + 1);
}

// The value is held in an optional because the reader fills it from inside the callback. It is
// dereferenced only after the error check, when the reader has run to its end.
template <class T>
Result<T> read_options(std::string_view json, const std::function<T(Cursor&)>& read) {
    std::optional<T> value;
    auto done = model::json::read_document(json, [&](Cursor& c) { value = read(c); });
    if (!done) return done.error();
    return std::move(*value);
}

}  // namespace

Result<model::PutConfig> parse_put_config(std::string_view json) {
    static const Shape<3> shape{"struct PutConfig",
                                "struct PutConfig with 3 elements",
                                {"ttl_ms", "preferred_tier", "allow_shared_fs"},
                                {false, false, true}};
    return read_options<model::PutConfig>(json, [](Cursor& c) {
        model::PutConfig v;
        read_record(
            c, shape,
            [&](std::size_t i) {
                // The indexes are positions in shape.fields, and the last branch takes whatever
                // index is left; a new field needs a branch here as well as an entry in the shape.
                if (i == 0) v.ttl_ms = model::json::read_u64(c);
                else if (i == 1) v.preferred_tier = read_tier(c);
                else v.allow_shared_fs = model::json::read_bool(c);
            },
            [&](std::size_t) { v.allow_shared_fs = true; });
        return v;
    });
}

// Works like parse_put_config, but the field with a default is followed by a required one. An
// array must therefore hold all four values: [true, false] gets the default at index 2 and then
// fails at index 3 with "invalid length 3". Only the object form can leave allow_cold_tier out.
Result<model::GetOptions> parse_get_options(std::string_view json) {
    static const Shape<4> shape{"struct GetOptions",
                                "struct GetOptions with 4 elements",
                                {"prefer_local", "allow_remote", "allow_cold_tier", "timeout_ms"},
                                {false, false, true, false}};
    return read_options<model::GetOptions>(json, [](Cursor& c) {
        model::GetOptions v;
        read_record(
            c, shape,
            [&](std::size_t i) {
                if (i == 0) v.prefer_local = model::json::read_bool(c);
                else if (i == 1) v.allow_remote = model::json::read_bool(c);
                else if (i == 2) v.allow_cold_tier = model::json::read_bool(c);
                else v.timeout_ms = model::json::read_u64(c);
            },
            [&](std::size_t) { v.allow_cold_tier = true; });
        return v;
    });
}

}  // namespace kestrum::daemon
