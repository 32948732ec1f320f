// The strict JSON reader of the records, built on the token cursor of json_cursor.hpp.

#include <rapidjson/allocators.h>
#include <rapidjson/reader.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include <locale.h>

#include "kestrum/error/kestrum_error.hpp"
#include "kestrum/model/json.hpp"
#include "kestrum/model/json_cursor.hpp"
#include "kestrum/model/json_fast_reader.hpp"

namespace kestrum::model {

std::string JsonError::display() const { return fmt::format("{} at line {} column {}", message, line, column); }

namespace json {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Line and column of the point after `index` bytes of `text`.
JsonError error_at(std::string_view text, std::string message, std::size_t index) {
    index = std::min(index, text.size());
    std::size_t start_of_line = 0;
    std::size_t line = 1;
    for (std::size_t i = 0; i < index; ++i) {
        if (text[i] == '\n') {
            ++line;
            start_of_line = i + 1;
        }
    }
    return JsonError{std::move(message), line, index - start_of_line};
}

// RapidJSON's in-place stream over the working copy. As its own type it has RapidJSON's
// default stream traits, so the parser advances this very stream rather than a local copy
// written back afterwards, and Tell() in a handler callback is the position just reached.
struct WorkStream : rapidjson::InsituStringStream {
    using rapidjson::InsituStringStream::InsituStringStream;
};

// SAX handler that records every event as a token.
class Collector : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Collector> {
public:
    Collector(std::string_view text, WorkStream& is, std::vector<Token>& out)
        : text_(text), is_(is), out_(out) {}

    bool Null() { return push(Tok::Null); }
    bool Bool(bool b) { return push(b ? Tok::True : Tok::False); }
    // A number has no escapes, so its raw text is the `n` bytes of the text just taken (the
    // in-place parser does not hand back a usable pointer for it).
    bool RawNumber(const char*, rapidjson::SizeType n, bool) {
        return push(Tok::Number, text_.data() + is_.Tell() - n, n);
    }
    bool String(const char* s, rapidjson::SizeType n, bool) { return push_text(Tok::String, s, n); }
    bool Key(const char* s, rapidjson::SizeType n, bool) { return push_text(Tok::Key, s, n); }
    // The iterative parser reports brackets before taking them from the stream.
    bool StartObject() { return push(Tok::StartObject, nullptr, 0, 1); }
    bool EndObject(rapidjson::SizeType) { return push(Tok::EndObject, nullptr, 0, 1); }
    bool StartArray() { return push(Tok::StartArray, nullptr, 0, 1); }
    bool EndArray(rapidjson::SizeType) { return push(Tok::EndArray, nullptr, 0, 1); }
    // Numbers arrive as raw text (kParseNumbersAsStringsFlag); these are never called.
    bool Default() { return true; }

    // A failure the handler found itself (the parse then ends as "terminated").
    const std::optional<JsonError>& error() const { return error_; }

private:
    bool push(Tok kind, const char* s = nullptr, std::size_t n = 0, std::size_t pending = 0) {
        out_.push_back(Token{kind, is_.Tell() + pending, s ? std::string_view(s, n) : std::string_view()});
        return true;
    }

    // RapidJSON pairs a leading surrogate escape with the trailing one it needs, but lets a
    // lone trailing surrogate (\uDC00-\uDFFF) through, encoded as three bytes that are not
    // UTF-8. The writer would store them unchanged and the next read would fail, so such a
    // string is refused here, at the escape's last hex digit.
    bool push_text(Tok kind, const char* s, std::size_t n) {
        for (std::size_t i = 0; i + 1 < n; ++i) {
            // Raw input is validated as UTF-8, so ED A0..BF can only come from an escape.
            if (static_cast<unsigned char>(s[i]) == 0xED && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0) {
                error_ = error_at(text_, "lone leading surrogate in hex escape", lone_surrogate_escape() + 6);
                return false;
            }
        }
        return push(kind, s, n);
    }

    // Offset of the first unpaired surrogate escape in the string that ends at the stream's
    // position. Only separators lie between the previous token and the string's opening quote.
    std::size_t lone_surrogate_escape() const {
        const std::size_t end = is_.Tell();
        std::size_t i = text_.find('"', out_.empty() ? 0 : out_.back().end) + 1;
        while (i < end) {
            if (text_[i] != '\\') {
                ++i;
            } else if (text_[i + 1] != 'u') {
                i += 2;
            } else {
                unsigned cp = 0;
                std::from_chars(text_.data() + i + 2, text_.data() + i + 6, cp, 16);
                if (cp >= 0xDC00 && cp <= 0xDFFF) return i;
                i += (cp >= 0xD800 && cp <= 0xDBFF) ? 12 : 6;  // a pair takes both escapes
            }
        }
        return end;
    }

    std::string_view text_;
    WorkStream& is_;
    std::vector<Token>& out_;
    std::optional<JsonError> error_;
};

constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";

// The message and position of a RapidJSON syntax error.
JsonError syntax_error(std::string_view text, rapidjson::ParseErrorCode code, std::size_t offset) {
    const bool eof = offset >= text.size();
    const char at = eof ? '\0' : text[offset];
    std::string_view message;
    switch (code) {
        case rapidjson::kParseErrorDocumentEmpty:
        case rapidjson::kParseErrorValueInvalid: {
            if (eof) {
                message = "EOF while parsing a value";
                break;
            }
            std::size_t j = offset;
            while (j > 0 && is_ws(text[j - 1])) --j;
            bool after_comma = j > 0 && text[j - 1] == ',';
            // A misspelt literal (nul, tru, fals...) fails after its first letters.
            bool in_literal = offset > 0 && text[offset - 1] >= 'a' && text[offset - 1] <= 'z';
            message = (after_comma && at == ']') ? "trailing comma"
                      : in_literal               ? "expected ident"
                                                 : "expected value";
            break;
        }
        case rapidjson::kParseErrorObjectMissName: {
            // After a comma a member is due: running out there is running out of a value.
            std::size_t j = offset;
            while (j > 0 && is_ws(text[j - 1])) --j;
            const bool after_comma = j > 0 && text[j - 1] == ',';
            message = eof ? (after_comma ? "EOF while parsing a value" : "EOF while parsing an object")
                      : at == '}' ? "trailing comma"
                                  : "key must be a string";
            break;
        }
        case rapidjson::kParseErrorObjectMissColon:
            message = eof ? "EOF while parsing an object" : "expected `:`";
            break;
        case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
            message = eof ? "EOF while parsing an object" : "expected `,` or `}`";
            break;
        case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
            message = eof ? "EOF while parsing a list" : "expected `,` or `]`";
            break;
        case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
        case rapidjson::kParseErrorStringEscapeInvalid:
            // RapidJSON reports a raw control character inside a string (other than NUL) as an
            // invalid escape, at the character itself; a real bad escape is reported at its
            // backslash.
            if (eof) {
                message = "EOF while parsing a string";
            } else if (static_cast<unsigned char>(at) < 0x20) {
                message = kControlCharacter;
            } else {
                message = "invalid escape";
            }
            break;
        case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
            message = "lone leading surrogate in hex escape";
            break;
        case rapidjson::kParseErrorStringMissQuotationMark:
        case rapidjson::kParseErrorStringInvalidEncoding:
            if (eof) {
                message = "EOF while parsing a string";
            } else if (static_cast<unsigned char>(at) < 0x20) {
                message = kControlCharacter;
            } else {
                message = "invalid unicode code point";
            }
            break;
        case rapidjson::kParseErrorNumberTooBig: {
            // Reported at the start of the number; the position is the number's end.
            std::size_t end = offset;
            while (end < text.size() && std::string_view("+-0123456789.eE").find(text[end]) != std::string_view::npos) {
                ++end;
            }
            return error_at(text, "number out of range", end);
        }
        case rapidjson::kParseErrorNumberMissFraction:
        case rapidjson::kParseErrorNumberMissExponent:
            message = eof ? "EOF while parsing a value" : "invalid number";
            break;
        default:
            message = eof ? "EOF while parsing a value" : "expected value";
            break;
    }
    return error_at(text, std::string(message), offset + 1);
}

// A floating-point value in the shortest text that reads back to it, in the style of the
// "floating point `...`" descriptions: 1.5, 100.0, 1e20, 1.8446744073709552e19, 0.0001.
std::string float_text(double v) {
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string out;
    if (s.front() == '-') {
        out.push_back('-');
        s.remove_prefix(1);
    }
    auto epos = s.find('e');
    std::string digits;
    for (char ch : s.substr(0, epos)) {
        if (ch != '.') digits.push_back(ch);
    }
    std::string_view exp_text = s.substr(epos + 1);
    bool exp_neg = exp_text.front() == '-';
    if (exp_text.front() == '-' || exp_text.front() == '+') exp_text.remove_prefix(1);
    int exp = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
    if (exp_neg) exp = -exp;
    const int n = static_cast<int>(digits.size());
    const int kk = exp + 1;  // 10^(kk-1) <= |v| < 10^kk
    const int k = kk - n;    // |v| = digits * 10^k
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

double parse_double(std::string_view text) {
    // Locale-independent: the process locale may use another decimal point.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const std::string terminated(text);
    return strtod_l(terminated.c_str(), nullptr, c_locale);
}

}  // namespace

const Token& Cursor::next() {
    const Token& t = peek();
    ++pos_;
    return t;
}

const Token& Cursor::peek() {
    if (pos_ == tokens_.size()) {
        if (syntax_) throw *syntax_;
        throw error_at(text_, "EOF while parsing a value", text_.size());
    }
    return tokens_[pos_];
}

void Cursor::fail(std::string message, std::size_t index) const { throw error_at(text_, std::move(message), index); }

std::size_t Cursor::skip_ws(std::size_t index) const {
    while (index < text_.size() && is_ws(text_[index])) ++index;
    return index;
}

Number Cursor::number(const Token& t) const {
    const std::string_view s = t.text;
    if (s.find_first_of(".eE") == std::string_view::npos) {
        const bool neg = s.front() == '-';
        std::uint64_t mag = 0;
        auto [p, ec] = std::from_chars(s.data() + (neg ? 1 : 0), s.data() + s.size(), mag);
        if (ec == std::errc()) {
            if (!neg) return Number{Number::Unsigned, mag};
            if (mag == 0) return Number{Number::Float, 0, 0, -0.0};
            if (mag <= (std::uint64_t{1} << 63)) {
                return Number{Number::Signed, 0, static_cast<std::int64_t>(std::uint64_t{0} - mag)};
            }
            return Number{Number::Float, 0, 0, -static_cast<double>(mag)};
        }
    }
    double d = parse_double(s);
    if (std::isinf(d)) fail("number out of range", t.end);
    return Number{Number::Float, 0, 0, d};
}

std::string Cursor::describe(const Token& t) const {
    switch (t.kind) {
        case Tok::Null: return "null";
        case Tok::True: return "boolean `true`";
        case Tok::False: return "boolean `false`";
        case Tok::String: return "string " + debug_quote(t.text);
        case Tok::StartObject: return "map";
        case Tok::StartArray: return "sequence";
        case Tok::Number: {
            Number n = number(t);
            if (n.kind == Number::Unsigned) return fmt::format("integer `{}`", n.u);
            if (n.kind == Number::Signed) return fmt::format("integer `{}`", n.i);
            return fmt::format("floating point `{}`", float_text(n.f));
        }
        default: return "value";
    }
}

void Cursor::invalid_type(const Token& t, std::string_view expected) const {
    std::string what = describe(t);
    fail(fmt::format("invalid type: {}, expected {}", what, expected), index_of(t));
}

void Cursor::skip_value() {
    const Token& t = next();
    if (t.kind != Tok::StartObject && t.kind != Tok::StartArray) return;
    std::size_t depth = 1;
    while (depth > 0) {
        const Token& u = next();
        if (u.kind == Tok::StartObject || u.kind == Tok::StartArray) ++depth;
        if (u.kind == Tok::EndObject || u.kind == Tok::EndArray) --depth;
    }
}

void Cursor::finish() {
    std::size_t j = skip_ws(consumed());
    if (j < text_.size()) fail("trailing characters", j + 1);
}

// ---- scalar readers -------------------------------------------------------------------

std::uint64_t as_uint(Cursor& c, const Token& t, std::uint64_t max, std::string_view expected) {
    if (t.kind != Tok::Number) c.invalid_type(t, expected);
    Number n = c.number(t);
    switch (n.kind) {
        case Number::Unsigned:
            if (n.u > max) c.fail(fmt::format("invalid value: integer `{}`, expected {}", n.u, expected), t.end);
            return n.u;
        case Number::Signed:
            c.fail(fmt::format("invalid value: integer `{}`, expected {}", n.i, expected), t.end);
        case Number::Float:
            break;
    }
    c.invalid_type(t, expected);
}

std::uint64_t read_u64(Cursor& c) { return as_uint(c, c.next(), std::numeric_limits<std::uint64_t>::max(), "u64"); }

bool read_bool(Cursor& c) {
    const Token& t = c.next();
    if (t.kind == Tok::True) return true;
    if (t.kind == Tok::False) return false;
    c.invalid_type(t, "a boolean");
}

Result<void> read_document(std::string_view json, const std::function<void(Cursor&)>& read) {
    // RapidJSON decodes strings in place in a working copy of the text, so tokens can view
    // them there instead of each owning a copy. The copy ends in kPadding zero bytes: the
    // in-place stream takes a byte past the end where the sized one would not (the UTF-8
    // check reads every continuation byte a lead byte calls for), and there it reads zeros
    // exactly as the sized stream reports at its end. Records fit the stack buffers, so a
    // record read allocates only the token list.
    constexpr std::size_t kPadding = 4;
    constexpr std::size_t kSmallText = 1024;
    char small_text[kSmallText];
    std::string large_text;
    char* work = small_text;
    if (json.size() + kPadding > kSmallText) {
        large_text.resize(json.size() + kPadding);
        work = large_text.data();
    }
    std::memcpy(work, json.data(), json.size());
    std::memset(work + json.size(), 0, kPadding);

    std::vector<Token> tokens;
    tokens.reserve(json.size() / 8 + 8);
    WorkStream is(work);
    Collector collector(json, is, tokens);
    // The parser's state stack lives in a stack buffer too (it only spills for deep nesting).
    alignas(std::max_align_t) char stack_space[1024];
    rapidjson::MemoryPoolAllocator<> stack_allocator(stack_space, sizeof stack_space);
    rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>> reader(
        &stack_allocator);
    constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                                rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag |
                                rapidjson::kParseInsituFlag;
    rapidjson::ParseResult parsed = reader.Parse<kFlags>(is, collector);
    std::optional<JsonError> syntax;
    if (collector.error()) {
        syntax = collector.error();
    } else if (parsed.IsError()) {
        syntax = syntax_error(json, parsed.Code(), parsed.Offset());
    }
    try {
        Cursor c(json, tokens, std::move(syntax));
        read(c);
        c.finish();
        return {};
    } catch (JsonError& e) {
        std::string text = e.display();
        return Error::with_cause(std::move(text), std::move(e));
    }
}

}  // namespace json

namespace {

using namespace json;

std::uint32_t read_u32(Cursor& c) {
    return static_cast<std::uint32_t>(as_uint(c, c.next(), std::numeric_limits<std::uint32_t>::max(), "u32"));
}

std::optional<std::uint64_t> read_opt_u64(Cursor& c) {
    const Token& t = c.next();
    if (t.kind == Tok::Null) return std::nullopt;
    return as_uint(c, t, std::numeric_limits<std::uint64_t>::max(), "u64");
}

std::string as_string(Cursor& c, const Token& t) {
    if (t.kind != Tok::String) c.invalid_type(t, "a string");
    return std::string(t.text);
}
std::string read_string(Cursor& c) { return as_string(c, c.next()); }
std::optional<std::string> read_opt_string(Cursor& c) {
    const Token& t = c.next();
    if (t.kind == Tok::Null) return std::nullopt;
    return as_string(c, t);
}

std::vector<std::uint8_t> read_bytes(Cursor& c) {
    const Token& open = c.next();
    if (open.kind != Tok::StartArray) c.invalid_type(open, "a sequence");
    std::vector<std::uint8_t> out;
    for (;;) {
        const Token& t = c.next();
        if (t.kind == Tok::EndArray) return out;
        out.push_back(static_cast<std::uint8_t>(as_uint(c, t, 255, "u8")));
    }
}

// An enumeration: a JSON string equal to one of the variant names.
template <class E, std::size_t N>
E read_enum(Cursor& c, const std::array<E, N>& variants) {
    const Token& t = c.next();
    if (t.kind != Tok::String) c.invalid_type(t, "variant identifier");
    for (E v : variants) {
        if (to_string(v) == t.text) return v;
    }
    std::string expected;
    if constexpr (N == 1) {
        expected = fmt::format("`{}`", to_string(variants[0]));
    } else if constexpr (N == 2) {
        expected = fmt::format("`{}` or `{}`", to_string(variants[0]), to_string(variants[1]));
    } else {
        expected = "one of ";
        for (std::size_t i = 0; i < N; ++i) {
            if (i != 0) expected += ", ";
            expected += fmt::format("`{}`", to_string(variants[i]));
        }
    }
    c.fail(fmt::format("unknown variant `{}`, expected {}", t.text, expected), t.end);
}

constexpr std::array kTiers{Tier::Dram, Tier::LocalSsd, Tier::Gds, Tier::SharedFs, Tier::RemoteObject};
constexpr std::array kObjectStates{ObjectState::Pending, ObjectState::Visible, ObjectState::Deleting,
                                   ObjectState::Expired};

Tier read_as(Cursor& c, std::type_identity<Tier>) { return read_enum(c, kTiers); }
ObjectState read_as(Cursor& c, std::type_identity<ObjectState>) { return read_enum(c, kObjectStates); }

// ---- records ---------------------------------------------------------------------------

// Reads one JSON object as the record `expected` ("struct X") with the declared member
// `names`: `on_member(i)` reads the value of member i; undeclared members are skipped; a
// repeated member fails; afterwards every member in `required` (a bit per index) that did not
// occur fails, the first in declaration order.
template <std::size_t N, class OnMember>
void read_record(Cursor& c, std::string_view expected, const std::array<std::string_view, N>& names,
                 std::uint32_t required, OnMember&& on_member) {
    static_assert(N <= 32);
    const Token& open = c.next();
    if (open.kind != Tok::StartObject) c.invalid_type(open, expected);
    std::uint32_t seen = 0;
    for (;;) {
        const Token& key = c.next();
        if (key.kind == Tok::EndObject) {
            for (std::size_t i = 0; i < N; ++i) {
                if ((required & (1u << i)) && !(seen & (1u << i))) {
                    c.fail(fmt::format("missing field `{}`", names[i]), key.end);
                }
            }
            return;
        }
        std::size_t i = 0;
        while (i < N && names[i] != key.text) ++i;
        if (i == N) {
            c.skip_value();
            continue;
        }
        if (seen & (1u << i)) c.fail(fmt::format("duplicate field `{}`", names[i]), c.skip_ws(key.end));
        seen |= 1u << i;
        on_member(i);
    }
}

constexpr std::uint32_t all_of(std::size_t n) { return n >= 32 ? ~0u : (1u << n) - 1; }

SegmentId read_as(Cursor& c, std::type_identity<SegmentId>) {
    static constexpr std::array<std::string_view, 2> names{"client_id", "segment_index"};
    SegmentId v;
    read_record(c, "struct SegmentId", names, all_of(2), [&](std::size_t i) {
        if (i == 0) v.client_id = read_string(c);
        else v.segment_index = read_u32(c);
    });
    return v;
}

SliceLayout read_as(Cursor& c, std::type_identity<SliceLayout>) {
    static constexpr std::array<std::string_view, 3> names{"slice_size", "slice_count", "tail_size"};
    SliceLayout v;
    read_record(c, "struct SliceLayout", names, all_of(3), [&](std::size_t i) {
        std::uint32_t n = read_u32(c);
        if (i == 0) v.slice_size = n;
        else if (i == 1) v.slice_count = n;
        else v.tail_size = n;
    });
    return v;
}

ObjectLocation read_as(Cursor& c, std::type_identity<ObjectLocation>) {
    static constexpr std::array<std::string_view, 6> names{"holder", "segment_id", "tier",
                                                           "offset", "size",       "storage_ref"};
    ObjectLocation v;
    read_record(c, "struct ObjectLocation", names, all_of(5), [&](std::size_t i) {
        switch (i) {
            case 0: v.holder = read_string(c); break;
            case 1: v.segment_id = read_as(c, std::type_identity<SegmentId>{}); break;
            case 2: v.tier = read_as(c, std::type_identity<Tier>{}); break;
            case 3: v.offset = read_u64(c); break;
            case 4: v.size = read_u64(c); break;
            default: v.storage_ref = read_opt_string(c); break;
        }
    });
    return v;
}

ObjectMetadata read_as(Cursor& c, std::type_identity<ObjectMetadata>) {
    static constexpr std::array<std::string_view, 11> names{
        "object_id", "key",           "size",         "layout",  "state",      "creator_client",
        "location",  "created_at_ms", "expire_at_ms", "version", "fingerprint"};
    ObjectMetadata v;
    read_record(c, "struct ObjectMetadata", names, all_of(10), [&](std::size_t i) {
        switch (i) {
            case 0: v.object_id = read_u64(c); break;
            case 1: v.key = read_string(c); break;
            case 2: v.size = read_u64(c); break;
            case 3: v.layout = read_as(c, std::type_identity<SliceLayout>{}); break;
            case 4: v.state = read_as(c, std::type_identity<ObjectState>{}); break;
            case 5: v.creator_client = read_string(c); break;
            case 6: v.location = read_as(c, std::type_identity<ObjectLocation>{}); break;
            case 7: v.created_at_ms = read_u64(c); break;
            case 8: v.expire_at_ms = read_u64(c); break;
            case 9: v.version = read_u64(c); break;
            default: v.fingerprint = read_bytes(c); break;
        }
    });
    return v;
}

ClientMetadata read_as(Cursor& c, std::type_identity<ClientMetadata>) {
    static constexpr std::array<std::string_view, 9> names{
        "client_id", "hostname",              "data_plane_addr", "free_dram", "last_seen_ms",
        "arena_ptr", "accepts_remote_writes", "remote_rpc_addr", "total_dram"};
    ClientMetadata v;
    read_record(c, "struct ClientMetadata", names, all_of(5), [&](std::size_t i) {
        switch (i) {
            case 0: v.client_id = read_string(c); break;
            case 1: v.hostname = read_string(c); break;
            case 2: v.data_plane_addr = read_string(c); break;
            case 3: v.free_dram = read_u64(c); break;
            case 4: v.last_seen_ms = read_u64(c); break;
            case 5: v.arena_ptr = read_opt_u64(c); break;
            case 6: v.accepts_remote_writes = read_bool(c); break;
            case 7: v.remote_rpc_addr = read_opt_string(c); break;
            default: v.total_dram = read_u64(c); break;
        }
    });
    return v;
}

PutConfig read_as(Cursor& c, std::type_identity<PutConfig>) {
    static constexpr std::array<std::string_view, 3> names{"ttl_ms", "preferred_tier", "allow_shared_fs"};
    PutConfig v;
    v.allow_shared_fs = true;
    read_record(c, "struct PutConfig", names, all_of(2), [&](std::size_t i) {
        if (i == 0) v.ttl_ms = read_u64(c);
        else if (i == 1) v.preferred_tier = read_as(c, std::type_identity<Tier>{});
        else v.allow_shared_fs = read_bool(c);
    });
    return v;
}

GetOptions read_as(Cursor& c, std::type_identity<GetOptions>) {
    static constexpr std::array<std::string_view, 4> names{"prefer_local", "allow_remote", "allow_cold_tier",
                                                           "timeout_ms"};
    GetOptions v;
    v.allow_cold_tier = true;
    // prefer_local, allow_remote and timeout_ms are required.
    read_record(c, "struct GetOptions", names, 0b1011u, [&](std::size_t i) {
        if (i == 0) v.prefer_local = read_bool(c);
        else if (i == 1) v.allow_remote = read_bool(c);
        else if (i == 2) v.allow_cold_tier = read_bool(c);
        else v.timeout_ms = read_u64(c);
    });
    return v;
}

}  // namespace

namespace {

template <class T>
Result<T> read_strict(std::string_view json) {
    std::optional<T> value;
    auto read = read_document(json, [&value](Cursor& c) { value = read_as(c, std::type_identity<T>{}); });
    if (!read) return read.error();
    return std::move(*value);
}

}  // namespace

template <class T>
Result<T> deserialize(std::string_view json) {
    return read_strict<T>(json);
}

Result<ObjectMetadata> read_object_strict(std::string_view json) { return read_strict<ObjectMetadata>(json); }

// Object records are read on every lookup; nearly all are in the writer's own form.
template <>
Result<ObjectMetadata> deserialize<ObjectMetadata>(std::string_view json) {
    ObjectMetadata written;
    if (read_written_object(json, written)) return written;
    return read_strict<ObjectMetadata>(json);
}

Result<void> deserialize_into(std::string_view json, ObjectMetadata& out) {
    if (read_written_object(json, out)) return {};
    auto strict = read_strict<ObjectMetadata>(json);
    if (!strict) return strict.error();
    out = std::move(strict).value();
    return {};
}

template Result<ObjectLocation> deserialize<ObjectLocation>(std::string_view);
template Result<SliceLayout> deserialize<SliceLayout>(std::string_view);
template Result<SegmentId> deserialize<SegmentId>(std::string_view);
template Result<ClientMetadata> deserialize<ClientMetadata>(std::string_view);
template Result<Tier> deserialize<Tier>(std::string_view);
template Result<ObjectState> deserialize<ObjectState>(std::string_view);
template Result<PutConfig> deserialize<PutConfig>(std::string_view);
template Result<GetOptions> deserialize<GetOptions>(std::string_view);

}  // namespace kestrum::model
