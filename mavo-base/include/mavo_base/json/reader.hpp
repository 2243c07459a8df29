#pragma once
// The JSON text reader: a cursor over one text that record readers pull
// tokens from, with positions, the nesting bound and syntax errors in its
// own words; plus the value descriptions and error texts shared by all
// readers.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "mavo_base/json/value.hpp"

namespace mavo_base::json {

// A number token: an integer in range of uint64 (non-negative) or int64
// (negative), else a double ("-0" and integers beyond both ranges too).
struct Number {
    enum Kind : unsigned char { U64, I64, F64 } kind = U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
};

// Value descriptions used by error texts: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe(const Value& v);
std::string describe(const Number& n);
std::string describe_string(std::string_view s);

namespace err {
std::string invalid_type(std::string_view w, std::string_view e);
std::string invalid_value(std::string_view w, std::string_view e);
std::string invalid_length(std::size_t n, std::string_view e);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown variant `x`, expected one of `a`, `b`" ("there are no variants"
// when the list is empty).
std::string unknown_variant(std::string_view text, const std::string_view* names, std::size_t count);
// "struct Name with 3 elements" / "... with 1 element"
std::string struct_with(std::string_view struct_name, std::size_t count);
// "3 elements in sequence" / "1 element in sequence"
std::string elements_in_sequence(std::size_t count);
}  // namespace err

class TextReader {
public:
    static constexpr int kMaxDepth = 127;

    explicit TextReader(std::string_view text)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    TextReader(const TextReader&) = delete;
    TextReader& operator=(const TextReader&) = delete;

    // Skips white space and returns the next byte, or -1 at the end.
    int peek() {
        while (p_ < end_ && is_ws(*p_)) ++p_;
        return p_ < end_ ? static_cast<unsigned char>(*p_) : -1;
    }

    // Each of these expects the cursor on the value's first byte (after
    // peek()) and returns false with the error set on failure.
    bool read_string(std::string& out) { return scan_string<true>(&out); }
    bool skip_string() { return scan_string<false>(nullptr); }
    bool read_number(Number& n);
    // Reads an object key; `key` stays valid until the next token is read.
    bool read_key(std::string_view& key);
    bool skip_value();
    bool parse_value(Value& out);
    // Consumes the value and gives its description, for invalid-type errors.
    bool describe_value(std::string& w);
    // Reads the literal `word` (true, false, null) at the cursor.
    bool read_literal(const char* word, std::size_t len);

    // Objects and arrays. *_begin expects the cursor on the bracket and
    // consumes it; `more` tells whether an entry follows. object_key reads
    // the next key (the cursor may stand before white space), object_colon
    // the ':' after it; *_next consumes ',' or the closing bracket.
    bool object_begin(bool& more);
    bool object_key(std::string_view& key);
    bool object_colon();
    bool object_next(bool& more);
    bool array_begin(bool& more);
    bool array_next(bool& more);

    // After the one value: only white space may follow.
    bool finish();

    // Errors. fail_consumed places the error on the last byte read,
    // fail_peeked on the byte under the cursor (or the end of the text).
    bool fail_consumed(std::string msg);
    bool fail_peeked(std::string msg);
    bool failed() const { return failed_; }
    Error error() const;
    const std::string& error_message() const { return err_; }

    struct Mark {
        const char* p;
        int depth;
    };
    Mark mark() const { return {p_, depth_}; }
    void rewind(Mark m) {
        p_ = m.p;
        depth_ = m.depth;
        failed_ = false;
        err_.clear();
    }
    const char* cursor() const { return p_; }
    int depth() const { return depth_; }

private:
    static bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
    template <bool Keep>
    bool scan_string(std::string* out);
    template <bool Keep>
    bool scan_string_careful(std::string* out);
    bool read_escape(std::string* out);
    bool enter();

    const char* begin_;
    const char* p_;
    const char* end_;
    int depth_ = 0;
    bool failed_ = false;
    std::string err_;
    std::size_t err_off_ = 0;
    std::string scratch_;
};

// Parses a whole text (one value, white space around it) into a Value;
// repeated keys keep the last occurrence.
Result<Value> parse(std::string_view text);

// JSON text with each lone UTF-16 half written as an escape ("\\ud83d": a
// script's string cut in the middle of a pair, which a script engine's JSON
// writer escapes that way) turned into "\\ufffd", so one odd character does
// not make the whole text unreadable; everything else is kept byte for byte.
std::string mend_lone_surrogates(std::string_view text);

}  // namespace mavo_base::json
