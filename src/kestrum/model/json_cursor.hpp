#pragma once
// The token-level side of the strict JSON reader, for readers that map JSON onto their own
// records (the record readers of json.hpp are built on it).
//
// RapidJSON's SAX reader tokenizes the whole text first (grammar, escapes, UTF-8 validation;
// numbers stay raw text). A Cursor then walks the tokens; a syntax error is raised only when
// the walk reaches the point where tokenizing stopped, so a type error in an early member wins
// over a syntax error further on. Every failure is thrown as a JsonError and `read_document`
// turns it into an Error whose message is the JsonError's display text.
//
// Positions: line is 1-based; column counts the bytes of that line consumed when the failure
// was found: past the offending scalar, before an offending '{' or '[', past the closing '}'
// for a missing member. Syntax errors point at the offending byte (its 1-based column).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/error/error.hpp"
#include "kestrum/model/json.hpp"

namespace kestrum::model::json {

enum class Tok : std::uint8_t { Null, True, False, Number, String, Key, StartObject, EndObject, StartArray, EndArray };

// `text` views the decoded string or key in the reader's working copy of the text, or the raw
// number in the text itself; it lives as long as the read_document call that made it.
struct Token {
    Tok kind;
    std::size_t end;        // offset just past the token
    std::string_view text;  // decoded string, key, or the raw number text
};

// A JSON number as the reader sees it: an unsigned or negative integer, or a float (any
// fraction or exponent, and integers beyond the 64-bit ranges).
struct Number {
    enum Kind { Unsigned, Signed, Float } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

// Walks the token list of one text; every failure is thrown as a JsonError.
class Cursor {
public:
    Cursor(std::string_view text, const std::vector<Token>& tokens, std::optional<JsonError> syntax)
        : text_(text), tokens_(tokens), syntax_(std::move(syntax)) {}

    // The next token; at the end of the tokens, the syntax error that ended them (or EOF).
    const Token& next();
    // The next token without taking it.
    const Token& peek();

    std::string_view text() const { return text_; }
    // Offset just past the last token taken (0 before the first).
    std::size_t consumed() const { return pos_ == 0 ? 0 : tokens_[pos_ - 1].end; }

    // Fails with `message` at the point after `index` bytes of the text.
    [[noreturn]] void fail(std::string message, std::size_t index) const;

    // Where a failure about token `t` is reported: before an opening bracket, else after it.
    static std::size_t index_of(const Token& t) {
        return (t.kind == Tok::StartObject || t.kind == Tok::StartArray) ? t.end - 1 : t.end;
    }
    // The first offset at or after `index` that is no JSON whitespace.
    std::size_t skip_ws(std::size_t index) const;

    Number number(const Token& t) const;
    // How a value is described in a type error: "integer `5`", "map", "string \"x\"", ...
    std::string describe(const Token& t) const;
    // "invalid type: {describe(t)}, expected {expected}" at t.
    [[noreturn]] void invalid_type(const Token& t, std::string_view expected) const;

    // Consumes one value whatever it holds.
    void skip_value();
    // After the root value only whitespace may follow ("trailing characters").
    void finish();

private:
    std::string_view text_;
    const std::vector<Token>& tokens_;
    std::optional<JsonError> syntax_;
    std::size_t pos_ = 0;
};

// The integer in `t` when it lies in [0, max]; else "invalid value: integer `n`, expected
// {expected}" for an out-of-range integer and "invalid type: ..." for anything else.
std::uint64_t as_uint(Cursor& c, const Token& t, std::uint64_t max, std::string_view expected);
std::uint64_t read_u64(Cursor& c);
// `true` or `false`, else "invalid type: ..., expected a boolean".
bool read_bool(Cursor& c);

// Tokenizes `json`, runs `read` over it (which reads one value), checks that only whitespace
// follows, and reports the first failure as an Error (message = the JsonError's display text,
// typed cause = the JsonError).
Result<void> read_document(std::string_view json, const std::function<void(Cursor&)>& read);

}  // namespace kestrum::model::json
