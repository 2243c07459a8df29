#pragma once
// Text output: the number layout, string escapes and the compact / pretty
// writer that records and values are written through.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mavo_base/json/value.hpp"

namespace mavo_base::json {

// Shortest round-trip digits; plain notation for a decimal exponent in
// [-5, 15], scientific ("1e+16", "1.5e-7") otherwise; whole values end in
// ".0"; a non-finite value is written as null.
void append_f64(std::string& out, double d);
// The same for a 32-bit float, plain notation for an exponent in [-6, 12].
void append_f32(std::string& out, float f);
void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);
// `s` as a JSON string in double quotes: \" \\ \b \t \n \f \r, other
// characters below U+0020 as \u00xx, everything else unchanged.
void append_quoted(std::string& out, std::string_view s);

std::string format_f64(double d);
std::string format_f32(float f);

// Streams JSON text into a string. Callers announce every object entry with
// key() and every array element with item(); the writer places commas, line
// breaks and indentation (pretty: two spaces per level, ": " after keys,
// "{}" / "[]" when empty, no final line feed).
class Writer {
public:
    Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view k) {
        separate();
        append_quoted(out_, k);
        if (pretty_) out_ += ": ";
        else out_ += ':';
    }
    void item() { separate(); }

    void null() { out_ += "null"; }
    void boolean(bool b) { out_ += b ? "true" : "false"; }
    void i64(std::int64_t v) { append_i64(out_, v); }
    void u64(std::uint64_t v) { append_u64(out_, v); }
    void f64(double d) { append_f64(out_, d); }
    void f32(float f) { append_f32(out_, f); }
    void string(std::string_view s) { append_quoted(out_, s); }
    void value(const Value& v);

    std::string& out() { return out_; }
    bool pretty() const { return pretty_; }

    // From now on, whenever the text holds `at` bytes or more at the start
    // of an entry or element, hands it to `drain` and empties it, so that a
    // long text is never whole in memory. drain() hands over the rest.
    void drain_into(std::function<void(std::string_view)> drain, std::size_t at) {
        drain_ = std::move(drain);
        drain_at_ = at;
    }
    void drain() {
        if (drain_ && !out_.empty()) drain_(out_);
        out_.clear();
    }

private:
    void open(char c) {
        out_ += c;
        first_.push_back(true);
    }
    void close(char c) {
        bool empty = first_.back();
        first_.pop_back();
        if (pretty_ && !empty) newline();
        out_ += c;
    }
    void separate() {
        if (drain_ && out_.size() >= drain_at_) drain();
        if (!first_.back()) out_ += ',';
        first_.back() = false;
        if (pretty_) newline();
    }
    void newline() {
        out_ += '\n';
        out_.append(first_.size() * 2, ' ');
    }

    std::string& out_;
    bool pretty_;
    std::vector<bool> first_;
    std::function<void(std::string_view)> drain_;
    std::size_t drain_at_ = 0;
};

// A JSON value as text, with the number layout above (f64 for floats).
std::string write_compact(const Value& v);
std::string write_pretty(const Value& v);

}  // namespace mavo_base::json
